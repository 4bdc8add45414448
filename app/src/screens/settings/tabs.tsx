// The eight tab panels of the settings screen.
import { useEffect, useId, useState } from "react";
import { useBridge } from "../../bridge/context";
import { Icon } from "../../icons/Icon";
import type { IconName } from "../../icons/glyphs";
import { KEY_CHANGE_TOAST, KeyPanel, keyringWaits } from "../../panels/KeyPanel";
import { PttKeyRecorder } from "../../panels/PttKeyRecorder";
import { VoicePackCard } from "../../panels/VoicePackCard";
import { offersPacks, usePackStatus } from "../../panels/packs";
import { offlineVoicesOf, pttKeyLabel, voicesOf } from "../../panels/catalogue";
import { errorText, modelSuggestions, optionsOf, type Option } from "../../settings/view";
import { sessionStore, useSession } from "../../store/session";
import { viewActions } from "../../store/view";
import { Texts } from "../../texts/texts";
import { Button } from "../../theme/Button";
import type { AudioDevices, KeyStatus, PackStatus, PathLink, PathStatus } from "../../types/records";
import {
  Badge,
  KeyCombo,
  OptionCards,
  Section,
  Segmented,
  Select,
  SelectRow,
  SettingRow,
  SliderRow,
  StatusLine,
  SwitchRow,
  type BadgeTone,
} from "../../controls/controls";
import { TabHeader, useTabMessage, type TabProps } from "./common";

const S = Texts.settings;

/** "1.0×", "1.25×", "0.5×": two decimals with one trailing zero dropped. */
export function speedText(v: number): string {
  const t = v.toFixed(2);
  return `${t.endsWith("0") ? t.slice(0, -1) : t}×`;
}

// ---- voice ----

const ENGINE_ICONS: Record<string, IconName> = { deepgram: "cloud", localPack: "cpu", windows: "shield" };

/** The key's status, or "waiting" while the keyring's prompt holds the read (read again at its end). */
function useEngineStatus() {
  const bridge = useBridge();
  const [key, setKey] = useState<KeyStatus | "waiting" | null>(null);
  const pack = usePackStatus();
  // The application's notice that a read (or change) the keyring held has ended.
  const ended = useSession((st) => st.toasts.find((t) => t.key === KEY_CHANGE_TOAST && t.tone !== "amber") ?? null);
  useEffect(() => {
    let alive = true;
    bridge.invoke<KeyStatus>("deepgram_key_status").then(
      (k) => alive && setKey(k),
      (e) => alive && keyringWaits(e) !== null && setKey("waiting"),
    );
    return () => {
      alive = false;
    };
  }, [bridge, ended]);
  return { key, pack };
}

export function engineBadge(
  id: string,
  key: KeyStatus | "waiting" | null,
  pack: PackStatus | null,
  latencyMs: number | null,
): { tone: BadgeTone; text: string; icon?: IconName } {
  const O = S.voice.order;
  if (id === "deepgram") {
    if (key === "waiting") return { tone: "amber", text: O.keyringWaits };
    return key?.present ? { tone: "mint", text: O.connected(latencyMs), icon: "check" } : { tone: "amber", text: O.noKey };
  }
  if (id === "localPack") {
    if (!offersPacks(pack)) return { tone: "default", text: O.unavailable };
    const p = pack?.packs[0];
    if (p?.state === "installed") return { tone: "default", text: O.installed(p.sizeMb) };
    if (p?.state === "downloading") return { tone: "brand", text: O.downloading(Math.round((p.progress ?? 0) * 100)) };
    return { tone: "default", text: O.notInstalled };
  }
  // The system's own voices are not reachable from this build.
  return { tone: "default", text: O.unavailable };
}

/** An engine's name and detail; the local pack's detail says when this build has none. */
export function engineInfo(id: string, pack: PackStatus | null): { name: string; detail: string } {
  const O = S.voice.order;
  if (id === "localPack") return { name: O.localPack.name, detail: offersPacks(pack) ? O.localPack.detail : O.localPack.noPackDetail };
  return (O as unknown as Record<string, { name: string; detail: string }>)[id] ?? { name: id, detail: "" };
}

function EngineOrderList({ order, onChange, status }: { order: string[]; onChange: (o: string[]) => void; status: ReturnType<typeof useEngineStatus> }) {
  const { key, pack } = status;
  const engine = useSession((s) => s.engine);
  const latency = engine.kind === "deepgram" ? engine.latencyMs : null;
  const O = S.voice.order;
  const swap = (i: number, j: number) => {
    const next = order.slice();
    [next[i], next[j]] = [next[j], next[i]];
    onChange(next);
  };
  return (
    <ol aria-label={O.label} className="flex flex-col gap-1.5 border-b border-line px-4 py-3">
      {order.map((id, i) => {
        const info = engineInfo(id, pack);
        const badge = engineBadge(id, key, pack, latency ?? null);
        return (
          <li key={id} data-engine={id} className="flex min-h-10 items-center gap-3 border border-line-2 bg-ink-2 px-3 py-1">
            <span className="w-4 font-mono text-[12px] text-faint">{i + 1}</span>
            <Icon name={ENGINE_ICONS[id] ?? "cpu"} size="s" className="text-muted-foreground" />
            {/* What each engine is, and whether this build has it, wraps rather than being cut. */}
            <span className="min-w-0 flex-1 text-[13px] leading-snug">
              <b className="font-semibold">{info.name}</b>
              <span className="text-muted-foreground"> — {info.detail}</span>
            </span>
            <Badge tone={badge.tone} icon={badge.icon}>
              {badge.text}
            </Badge>
            <Button variant="ink-ghost" size="ink-sm" aria-label={O.moveUp(info.name)} disabled={i === 0} onClick={() => swap(i, i - 1)}>
              ↑
            </Button>
            <Button
              variant="ink-ghost"
              size="ink-sm"
              aria-label={O.moveDown(info.name)}
              disabled={i === order.length - 1}
              onClick={() => swap(i, i + 1)}
            >
              ↓
            </Button>
          </li>
        );
      })}
    </ol>
  );
}

export function VoiceTab({ s, patch }: TabProps) {
  const bridge = useBridge();
  const V = S.voice;
  const voices = voicesOf(s.tts.engine);
  const shownVoice = voices.some((v) => v.id === s.tts.voice) ? s.tts.voice : voices[0].id;
  const offline = offlineVoicesOf(s.tts.offlineEngine);
  const offlineLabel = `${V.offlineEngine.title} · ${V.voiceSel.title}`;
  const status = useEngineStatus();
  const [previewError, setPreviewError] = useState<string | null>(null);
  // Without a pack the on-device choices keep their saved values but say what they do here.
  const packs = offersPacks(status.pack);
  return (
    <>
      <TabHeader tab="voice" />
      <Section title={V.engineGroup}>
        <SettingRow title={V.engineMode.title} desc={packs ? V.engineMode.desc : V.engineMode.noPackDesc}>
          {({ titleId }) => (
            <Segmented
              labelledBy={titleId}
              value={s.engine.mode}
              options={optionsOf(V.engineMode.options)}
              onChange={(mode) => void patch({ engine: { mode } })}
            />
          )}
        </SettingRow>
        <EngineOrderList order={s.engine.order} status={status} onChange={(order) => void patch({ engine: { order } })} />
        <SwitchRow title={V.autoSwitch.title} desc={packs ? V.autoSwitch.desc : V.autoSwitch.noPackDesc} checked={s.engine.autoSwitch} onChange={(autoSwitch) => void patch({ engine: { autoSwitch } })} />
      </Section>
      <Section title={V.keyGroup}>
        <div className="border-b border-line px-4 py-4">
          <KeyPanel allowClear />
        </div>
        <SelectRow {...V.region} value={s.deepgram.region} options={optionsOf(V.region.options)} onChange={(region) => void patch({ deepgram: { region } })} />
        <SwitchRow {...V.keyterms} checked={s.deepgram.keyterms} onChange={(keyterms) => void patch({ deepgram: { keyterms } })} />
        <SwitchRow {...V.mip} checked={s.deepgram.mipOptOut} onChange={(mipOptOut) => void patch({ deepgram: { mipOptOut } })} />
      </Section>
      <Section title={V.wispGroup}>
        <SelectRow
          {...V.ttsEngine}
          value={s.tts.engine}
          options={optionsOf(V.ttsEngine.options)}
          onChange={(engine) => void patch({ tts: { engine, voice: voicesOf(engine)[0].id } })}
        />
        <SelectRow
          {...V.voiceSel}
          value={shownVoice}
          options={voices.map((v) => ({ value: v.id, label: `${v.name} — ${v.description.toLowerCase()}` }))}
          onChange={(voice) => void patch({ tts: { voice } })}
          after={
            <Button
              variant="ink"
              size="ink-sm"
              aria-label={V.preview}
              title={V.preview}
              onClick={() => {
                setPreviewError(null);
                // A preview that cannot play (no key, the service refusing) says why.
                void bridge
                  .invoke("voice_preview", { request: { engine: s.tts.engine, voice: shownVoice, speed: s.tts.speed, text: null } })
                  .catch((e) => setPreviewError(V.previewFailed(errorText(e))));
              }}
            >
              <Icon name="play" size="s" />
            </Button>
          }
        />
        {previewError && <StatusLine tone="error">{previewError}</StatusLine>}
        <SliderRow
          {...V.speed}
          value={s.tts.speed ?? 1}
          min={s.tts.engine === "aura2" ? 0.7 : 0.5}
          max={1.5}
          step={0.05}
          format={speedText}
          onCommit={(speed) => void patch({ tts: { speed } })}
        />
        <SettingRow title={V.offlineEngine.title} desc={packs ? V.offlineEngine.desc : V.offlineEngine.noPackDesc}>
          {({ titleId, descId }) => (
            <>
              <Select
                labelledBy={titleId}
                describedBy={descId}
                disabled={!packs}
                value={s.tts.offlineEngine}
                options={optionsOf(V.offlineEngine.options)}
                onChange={(offlineEngine) => void patch({ tts: { offlineEngine, offlineVoice: null } })}
              />
              <Select
                label={offlineLabel}
                describedBy={descId}
                disabled={!packs}
                value={s.tts.offlineVoice ?? ""}
                options={offline.map((v) => ({ value: v.id, label: v.description }))}
                onChange={(v) => void patch({ tts: { offlineVoice: v === "" ? null : v } })}
              />
            </>
          )}
        </SettingRow>
      </Section>
      <Section title={V.spokenGroup}>
        <SwitchRow {...V.sayOnly} checked disabled onChange={() => {}} />
        <SwitchRow {...V.readPerms} checked={s.speak.permissions} onChange={(permissions) => void patch({ speak: { permissions } })} />
        <SliderRow
          {...V.floor}
          value={s.speak.floorLength}
          min={1}
          max={5}
          step={1}
          format={V.floor.value}
          onCommit={(floorLength) => void patch({ speak: { floorLength } })}
        />
        <SelectRow
          {...V.replyLength}
          value={s.speak.replyLength}
          options={optionsOf(V.replyLength.options)}
          onChange={(replyLength) => void patch({ speak: { replyLength } })}
        />
        <SelectRow {...V.sayStart} value={s.speak.sayStart} options={optionsOf(V.sayStart.options)} onChange={(sayStart) => void patch({ speak: { sayStart } })} />
        <SwitchRow {...V.typedWantsSay} checked={s.speak.typedWantsSay} onChange={(typedWantsSay) => void patch({ speak: { typedWantsSay } })} />
      </Section>
      <Section title={V.packGroup}>
        <VoicePackCard className="border-0" />
      </Section>
    </>
  );
}

// ---- listening ----

function useAudioDevices(): AudioDevices {
  const bridge = useBridge();
  const [d, setD] = useState<AudioDevices>({ inputs: [], outputs: [] });
  useEffect(() => {
    let alive = true;
    bridge.invoke<AudioDevices>("audio_devices").then(
      (r) => alive && setD({ inputs: r?.inputs ?? [], outputs: r?.outputs ?? [] }),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [bridge]);
  return d;
}

/** The default entry (empty value) first, then every device by name. */
export function deviceOptions(list: AudioDevices["inputs"], defaultText: string): Option[] {
  const def = list.find((d) => d.isDefault);
  return [{ value: "", label: def ? `${defaultText} · ${def.name}` : defaultText }, ...list.map((d) => ({ value: d.id, label: d.name }))];
}

export function ListenTab({ s, patch }: TabProps) {
  const bridge = useBridge();
  const L = S.listen;
  const devices = useAudioDevices();
  const pick = (direction: "input" | "output", member: "device" | "outputDevice") => (v: string) => {
    const id = v === "" ? null : v;
    void bridge.invoke("audio_select", { direction, id }).catch(() => {});
    void patch({ mic: { [member]: id } });
  };
  return (
    <>
      <TabHeader tab="listen" />
      <Section title={L.modeGroup}>
        <SettingRow title={L.mode.title} desc={L.mode.desc}>
          {({ titleId }) => (
            <Segmented
              labelledBy={titleId}
              value={s.input.mode}
              options={[
                { value: "handsfree", label: L.mode.handsfree, icon: "wave" },
                { value: "ptt", label: L.mode.ptt, icon: "hand" },
              ]}
              onChange={(mode) => {
                void patch({ input: { mode } });
                if (sessionStore.getState().conn) void bridge.invoke("set_mode", { mode }).catch(() => {});
              }}
            />
          )}
        </SettingRow>
        <SettingRow {...L.pttKey}>
          {({ titleId }) => <PttKeyRecorder saved={s.input.pttKey} labelledBy={titleId} onChange={(pttKey) => patch({ input: { pttKey } })} />}
        </SettingRow>
        <SwitchRow {...L.pttToggle} checked={s.input.pttToggle} onChange={(pttToggle) => void patch({ input: { pttToggle } })} />
        <SwitchRow {...L.pttRelease} checked={s.input.pttReleaseMic} onChange={(pttReleaseMic) => void patch({ input: { pttReleaseMic } })} />
      </Section>
      <Section title={L.turnGroup}>
        <SelectRow
          {...L.detection}
          desc={s.turn.detection === "manual" ? L.detection.manualDesc(pttKeyLabel(s.input.pttKey, Texts.common.defaultPttKey)) : L.detection.desc}
          value={s.turn.detection} options={optionsOf(L.detection.options)} onChange={(detection) => void patch({ turn: { detection } })} />
        <SliderRow
          {...L.patience}
          value={s.turn.patience ?? 0.7}
          min={0.6}
          max={0.9}
          step={0.05}
          format={L.patience.value}
          onCommit={(patience) => void patch({ turn: { patience } })}
        />
        <SwitchRow {...L.bargeIn} checked={s.bargeIn.enabled} onChange={(enabled) => void patch({ bargeIn: { enabled } })} />
        <SwitchRow {...L.stopWords} checked={s.commands.stopWords} onChange={(stopWords) => void patch({ commands: { stopWords } })} />
      </Section>
      <Section title={L.micGroup}>
        <SelectRow title={L.device.title} value={s.mic.device ?? ""} options={deviceOptions(devices.inputs, L.device.default)} onChange={pick("input", "device")} />
        <SelectRow
          {...L.output}
          value={s.mic.outputDevice ?? ""}
          options={deviceOptions(devices.outputs, L.output.default)}
          onChange={pick("output", "outputDevice")}
        />
        <SwitchRow {...L.noise} checked={s.mic.noiseSuppression} onChange={(noiseSuppression) => void patch({ mic: { noiseSuppression } })} />
        <SwitchRow {...L.echo} checked={s.mic.echoCancellation} onChange={(echoCancellation) => void patch({ mic: { echoCancellation } })} />
        <SwitchRow {...L.headphones} checked={s.mic.headphones} onChange={(headphones) => void patch({ mic: { headphones } })} />
        <SwitchRow {...L.autoPause} checked={s.mic.autoPauseOnCall} onChange={(autoPauseOnCall) => void patch({ mic: { autoPauseOnCall } })} />
      </Section>
    </>
  );
}

// ---- while working ----

export function WorkTab({ s, patch }: TabProps) {
  const W = S.work;
  const verbosity = s.narration.verbosity === "chatty" ? "milestones" : s.narration.verbosity;
  return (
    <>
      <TabHeader tab="work" />
      <Section title={W.speakingGroup}>
        <OptionCards
          label={W.verbosity.label}
          value={verbosity}
          options={(["quiet", "milestones", "silent"] as const).map((v) => ({ value: v, title: W.verbosity[v].title, desc: W.verbosity[v].desc }))}
          onChange={(v) => void patch({ narration: { verbosity: v } })}
        />
      </Section>
      <Section title={W.showingGroup}>
        <SwitchRow {...W.activityFeed} checked={s.ui.activityFeed} onChange={(activityFeed) => void patch({ ui: { activityFeed } })} />
        <SwitchRow {...W.widgetProgress} checked={s.widget.progress} onChange={(progress) => void patch({ widget: { progress } })} />
        <SwitchRow {...W.chime} checked={s.sound.turnChime} onChange={(turnChime) => void patch({ sound: { turnChime } })} />
      </Section>
      <Section title={W.followGroup}>
        <SelectRow {...W.whileBusy} value={s.followups.whileBusy} options={optionsOf(W.whileBusy.options)} onChange={(whileBusy) => void patch({ followups: { whileBusy } })} />
        <SwitchRow {...W.riskyClick} checked={s.permissions.riskyNeedsClick} onChange={(riskyNeedsClick) => void patch({ permissions: { riskyNeedsClick } })} />
      </Section>
    </>
  );
}

// ---- agents ----

function ModelField({
  agent,
  saved,
  title,
  desc,
  placeholder,
  patch,
}: {
  agent: "kiro" | "opencode";
  saved: string | null;
  title: string;
  desc: string;
  placeholder: string;
  patch: TabProps["patch"];
}) {
  const conn = useSession((st) => st.conn);
  const config = useSession((st) => st.agentConfig);
  const listId = useId();
  const fromAgent = conn?.agent === agent ? (config.find((o) => o.id === "model")?.values ?? []) : [];
  const seen = new Set<string>();
  const suggestions: { value: string; name: string }[] = [];
  for (const v of fromAgent) if (!seen.has(v.value)) (seen.add(v.value), suggestions.push({ value: v.value, name: v.name }));
  for (const v of modelSuggestions[agent]) if (!seen.has(v.value)) (seen.add(v.value), suggestions.push(v));
  return (
    <SettingRow title={title} desc={desc}>
      {({ titleId, descId }) => (
        <>
          <ModelInput
            key={saved ?? ""}
            saved={saved}
            listId={listId}
            labelledBy={titleId}
            describedBy={descId}
            placeholder={placeholder}
            onCommit={(model) => void patch({ agents: { [agent]: { model } } })}
          />
          <datalist id={listId}>
            {suggestions.map((v) => (
              <option key={v.value} value={v.value}>
                {v.name}
              </option>
            ))}
          </datalist>
          <ClearButton title={title} saved={saved} onClear={() => void patch({ agents: { [agent]: { model: null } } })} />
        </>
      )}
    </SettingRow>
  );
}

/** Clears an agent's text setting back to its default. */
function ClearButton({ title, saved, onClear }: { title: string; saved: string | null; onClear: () => void }) {
  return (
    <Button variant="ink-ghost" size="ink-sm" aria-label={S.agents.clearLabel(title)} disabled={saved === null || saved === ""} onClick={onClear}>
      {S.agents.clear}
    </Button>
  );
}

/** Where the agent's program is, when it is not found on PATH; cleared, it is looked up there again. */
function ProgramField({ agent, saved, title, desc, placeholder, patch }: { agent: "kiro" | "opencode"; saved: string | null; title: string; desc: string; placeholder: string; patch: TabProps["patch"] }) {
  return (
    <SettingRow title={title} desc={desc}>
      {({ titleId, descId }) => (
        <>
          <ModelInput key={saved ?? ""} saved={saved} labelledBy={titleId} describedBy={descId} placeholder={placeholder} onCommit={(path) => void patch({ agents: { [agent]: { path } } })} />
          <ClearButton title={title} saved={saved} onClear={() => void patch({ agents: { [agent]: { path: null } } })} />
        </>
      )}
    </SettingRow>
  );
}

function ModelInput({
  saved,
  listId,
  labelledBy,
  describedBy,
  placeholder,
  onCommit,
}: {
  saved: string | null;
  listId?: string;
  labelledBy: string;
  describedBy?: string;
  placeholder: string;
  onCommit: (model: string | null) => void;
}) {
  const [text, setText] = useState(saved ?? "");
  const commit = () => {
    const t = text.trim();
    const value = t === "" ? null : t;
    if (value !== (saved ?? null)) onCommit(value);
  };
  return (
    <input
      list={listId}
      value={text}
      spellCheck={false}
      placeholder={placeholder}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      onChange={(e) => setText(e.currentTarget.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
        }
      }}
      className="h-[34px] w-[220px] border border-input bg-ink-2 px-3 font-mono text-[12.5px] text-ellipsis text-foreground placeholder:text-faint focus-visible:border-blue"
    />
  );
}

export function AgentsTab({ s, patch }: TabProps) {
  const bridge = useBridge();
  const A = S.agents;
  const [msg, setMsg] = useTabMessage();
  // What the link is now (asked when the tab opens), or what the last flip of the switch made: a
  // link no terminal would find, a removed or foreign one. The row says so under the switch.
  const [pathNote, setPathNote] = useState<string | null>(null);
  const [flipped, setFlipped] = useState(false);
  useEffect(() => {
    if (flipped) return;
    let alive = true;
    bridge.invoke<PathStatus | null>("path_status").then(
      (st) => alive && setPathNote(st?.note ?? null),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [bridge, flipped]);
  const kiro = s.agents.kiro;
  const oc = s.agents.opencode;
  const pathSwitch = async (on: boolean) => {
    setMsg(null);
    setFlipped(true);
    try {
      if (on) {
        const made = await bridge.invoke<PathLink | null>("path_register");
        setPathNote(made?.hint ?? null);
      } else {
        await bridge.invoke("path_unregister");
        setPathNote(null);
      }
      void patch({ startup: { mrmOnPath: on } });
    } catch (e) {
      setMsg({ tone: "error", text: errorText(e) });
    }
  };
  const ruleSwitch = (agent: "kiro" | "opencode") => async (on: boolean) => {
    setMsg(null);
    try {
      await bridge.invoke(on ? "voice_rule_install" : "voice_rule_uninstall", { agent });
      void patch({ agents: { [agent]: { voiceRule: on } } });
    } catch (e) {
      setMsg({ tone: "error", text: `${A.ruleFailed} ${errorText(e)}` });
    }
  };
  const kiroSet = (member: string) => (v: unknown) => void patch({ agents: { kiro: { [member]: v } } });
  const ocSet = (member: string) => (v: unknown) => void patch({ agents: { opencode: { [member]: v } } });
  return (
    <>
      <TabHeader tab="agents" />
      {msg && (
        <StatusLine tone="error" className="mb-4">
          {msg.text}
        </StatusLine>
      )}
      <Section title={A.kiroGroup}>
        <SwitchRow {...A.kiroNative} code checked={kiro.native} onChange={kiroSet("native")} />
        <ProgramField agent="kiro" saved={kiro.path ?? null} title={A.kiroPath.title} desc={A.kiroPath.desc} placeholder={A.kiroPath.placeholder} patch={patch} />
        <SelectRow {...A.kiroEngine} value={kiro.engine} options={optionsOf(A.kiroEngine.options)} onChange={kiroSet("engine")} />
        <SwitchRow {...A.kiroWrapper} checked={kiro.wrapper} onChange={kiroSet("wrapper")} />
        <SwitchRow {...A.mrmPath} note={pathNote} checked={s.startup.mrmOnPath} onChange={(on) => void pathSwitch(on)} />
        <SwitchRow {...A.kiroClick} checked={kiro.clickToType} onChange={kiroSet("clickToType")} />
        <SwitchRow {...A.kiroIde} checked={kiro.ideVoice} onChange={kiroSet("ideVoice")} />
        <SwitchRow {...A.kiroRule} checked={kiro.voiceRule} onChange={(on) => void ruleSwitch("kiro")(on)} />
        <SwitchRow {...A.kiroEdit} checked={kiro.editWithoutAsking} onChange={kiroSet("editWithoutAsking")} />
        <ModelField agent="kiro" saved={kiro.model} title={A.kiroModel.title} desc={A.kiroModel.desc} placeholder={A.kiroModel.placeholder} patch={patch} />
      </Section>
      <Section title={A.opencodeGroup}>
        <SwitchRow {...A.ocNative} code checked={oc.native} onChange={ocSet("native")} />
        <ProgramField agent="opencode" saved={oc.path ?? null} title={A.ocPath.title} desc={A.ocPath.desc} placeholder={A.ocPath.placeholder} patch={patch} />
        <SwitchRow {...A.ocAttach} checked={oc.attach} onChange={ocSet("attach")} />
        <SwitchRow {...A.ocRule} checked={oc.voiceRule} onChange={(on) => void ruleSwitch("opencode")(on)} />
        <SwitchRow {...A.ocPlugin} checked={oc.companionPlugin} onChange={ocSet("companionPlugin")} />
        <ModelField agent="opencode" saved={oc.model} title={A.ocModel.title} desc={A.ocModel.desc} placeholder={A.ocModel.placeholder} patch={patch} />
      </Section>
      <Section title={A.laterGroup}>
        <SettingRow {...A.later}>{() => <Badge>{A.later.pill}</Badge>}</SettingRow>
      </Section>
    </>
  );
}

// ---- appearance ----

export function LookTab({ s, patch }: TabProps) {
  const L = S.look;
  const set = (section: string, member: string) => (v: unknown) => void patch({ [section]: { [member]: v } });
  return (
    <>
      <TabHeader tab="look" />
      <Section title={L.themeGroup}>
        <SettingRow title={L.theme.title} desc={L.theme.desc}>
          {({ titleId }) => (
            <Segmented
              labelledBy={titleId}
              value={s.ui.theme}
              options={[
                { value: "light", label: L.theme.light, icon: "sun" },
                { value: "dark", label: L.theme.dark, icon: "moon" },
                { value: "system", label: L.theme.system },
              ]}
              onChange={set("ui", "theme")}
            />
          )}
        </SettingRow>
        <SelectRow title={L.style.title} value={s.ui.style} options={optionsOf(L.style.options)} onChange={set("ui", "style")} />
        <SwitchRow {...L.scanlines} checked={s.ui.scanlines} onChange={set("ui", "scanlines")} />
      </Section>
      <Section title={L.widgetGroup}>
        <SelectRow {...L.widgetPos} value={s.widget.position} options={optionsOf(L.widgetPos.options)} onChange={set("widget", "position")} />
        <SwitchRow title={L.alwaysOnTop.title} checked={s.widget.alwaysOnTop} onChange={set("widget", "alwaysOnTop")} />
        <SwitchRow {...L.autoExpand} checked={s.widget.autoExpand} onChange={set("widget", "autoExpand")} />
        <SwitchRow title={L.showOnConnect.title} checked={s.widget.showOnConnect} onChange={set("widget", "showOnConnect")} />
      </Section>
      <Section title={L.wispGroup}>
        <SelectRow {...L.motion} value={s.wisp.motion} options={optionsOf(L.motion.options)} onChange={set("wisp", "motion")} />
        <SwitchRow title={L.inTranscript.title} checked={s.wisp.inTranscript} onChange={set("wisp", "inTranscript")} />
        <SwitchRow title={L.keycap.title} checked={s.ui.keycapHint} onChange={set("ui", "keycapHint")} />
        <SwitchRow {...L.screenReader} checked={s.a11y.screenReaderSpeaks} onChange={set("a11y", "screenReaderSpeaks")} />
      </Section>
    </>
  );
}

// ---- shortcuts ----

export function KeysTab({ s, patch }: TabProps) {
  const K = S.keys;
  const R = K.rows;
  const rows: [string, string, string][] = [
    [R.widget, s.shortcuts.toggleWidget, K.globalNote],
    [R.mode, s.shortcuts.toggleMode, K.globalNote],
    [R.mute, s.shortcuts.muteMic, K.globalNote],
    [R.stop, "Esc", K.localNote],
    [R.cancel, K.escEsc, K.localNote],
    [R.focus, "Ctrl+L", K.localNote],
    [R.palette, "Ctrl+K", K.localNote],
    [R.allow, "Alt+Y", `${K.localNote} · Alt+A · Alt+N`],
  ];
  return (
    <>
      <TabHeader tab="keys" />
      <Section title={K.group}>
        <SettingRow title={R.ptt} desc={K.globalNote}>
          {({ titleId }) => <PttKeyRecorder saved={s.input.pttKey} labelledBy={titleId} onChange={(pttKey) => patch({ input: { pttKey } })} />}
        </SettingRow>
        {rows.map(([title, combo, scope]) => (
          <SettingRow key={title} title={title} desc={scope}>
            {() => <KeyCombo combo={combo} label={`${title}: ${combo}`} />}
          </SettingRow>
        ))}
      </Section>
    </>
  );
}

// ---- privacy ----

export function PrivacyTab({ s, patch }: TabProps) {
  const P = S.privacy;
  const packs = offersPacks(usePackStatus());
  return (
    <>
      <TabHeader tab="privacy" />
      <Section title={P.group}>
        <SelectRow {...P.retention} value={s.privacy.retention} options={optionsOf(P.retention.options)} onChange={(retention) => void patch({ privacy: { retention } })} />
        <SwitchRow {...P.diagAudio} checked={s.privacy.diagAudio} onChange={(diagAudio) => void patch({ privacy: { diagAudio } })} />
      </Section>
      <Section title={P.sendGroup}>
        <p className="border-b border-line px-4 py-3 text-[13px] text-muted-foreground">{packs ? P.sendText : P.noPack.sendText}</p>
        <SwitchRow {...S.voice.mip} checked={s.deepgram.mipOptOut} onChange={(mipOptOut) => void patch({ deepgram: { mipOptOut } })} />
        <SwitchRow
          title={P.onDevice.title}
          desc={packs ? P.onDevice.desc : P.noPack.onDeviceDesc}
          checked={s.engine.mode === "onDevice"} onChange={(on) => void patch({ engine: { mode: on ? "onDevice" : "auto" } })} />
      </Section>
    </>
  );
}

// ---- startup ----

export function StartupTab({ s, patch }: TabProps) {
  const bridge = useBridge();
  const U = S.startup;
  const [msg, setMsg] = useTabMessage();
  const run = async (action: () => Promise<string | null>) => {
    setMsg(null);
    try {
      const ok = await action();
      if (ok) setMsg({ tone: "ok", text: ok });
    } catch (e) {
      // The export waits for the keyring's prompt: said as a wait, its notice names the folder later.
      const waits = keyringWaits(e);
      setMsg(waits !== null ? { tone: "muted", text: waits } : { tone: "error", text: errorText(e) });
    }
  };
  const rerun = async () => {
    await patch({ onboarding: { completedRev: 0 } });
    viewActions.setOnboardingStep(0);
    viewActions.open("onboarding", sessionStore.getState().navCount);
    return null;
  };
  return (
    <>
      <TabHeader tab="startup" />
      <Section title={U.group}>
        <SwitchRow
          {...U.launch}
          checked={s.startup.launchAtSignIn}
          onChange={(enabled) =>
            void run(async () => {
              await bridge.invoke("autostart_set", { enabled });
              void patch({ startup: { launchAtSignIn: enabled } });
              return null;
            })
          }
        />
        <SwitchRow {...U.minimized} checked={s.startup.minimized} onChange={(minimized) => void patch({ startup: { minimized } })} />
        <SwitchRow {...U.warm} checked={s.startup.warmAgent} onChange={(warmAgent) => void patch({ startup: { warmAgent } })} />
      </Section>
      <Section title={U.advancedGroup}>
        <SelectRow {...U.logLevel} value={s.advanced.logLevel} options={optionsOf(U.logLevel.options)} onChange={(logLevel) => void patch({ advanced: { logLevel } })} />
        <SettingRow title={U.rerun} desc={U.rerunDesc}>
          {() => (
            <Button variant="ink" size="ink-sm" onClick={() => void run(rerun)}>
              {U.rerun}
            </Button>
          )}
        </SettingRow>
        <div className="flex gap-2 px-4 py-3">
          <Button
            variant="ink"
            size="ink-sm"
            onClick={() =>
              void run(async () => {
                await bridge.invoke("open_log");
                return null;
              })
            }
          >
            <Icon name="folder" size="s" />
            {U.openLog}
          </Button>
          <Button
            variant="ink"
            size="ink-sm"
            onClick={() =>
              void run(async () => {
                const r = await bridge.invoke<{ path: string }>("export_diagnostics");
                return U.exported(r?.path ?? "");
              })
            }
          >
            <Icon name="download" size="s" />
            {U.exportDiag}
          </Button>
        </div>
      </Section>
      {msg && <StatusLine tone={msg.tone}>{msg.text}</StatusLine>}
    </>
  );
}
