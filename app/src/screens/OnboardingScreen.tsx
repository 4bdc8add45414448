// First-run setup in five steps; every choice is saved at once.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useBridge } from "../bridge/context";
import { command } from "../bridge/commands";
import { AgentBadge, Icon } from "../icons/Icon";
import type { IconName } from "../icons/glyphs";
import { KeyPanel, type KeyPanelState } from "../panels/KeyPanel";
import { RegionBadge } from "../panels/RegionBadge";
import { VoicePackCard } from "../panels/VoicePackCard";
import { pttKeyLabel, voiceDisplayName, voicesOf } from "../panels/catalogue";
import { MicLevelMeter, useHeardDetector, useHearing } from "../panels/mic";
import { PersonaView, type AudioSource } from "../persona/PersonaView";
import { useSettings, useSettingsPatch, type Patch } from "../settings/hooks";
import { errorText } from "../settings/view";
import { sessionStore, useSession } from "../store/session";
import { ONBOARDING_LAST_STEP, useView, viewActions } from "../store/view";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { AgentProgramState, AgentPrograms, AudioDevices, PackStatus, WispEmotion } from "../types/records";
import type { Bridge } from "../bridge/types";
import { cn } from "../util/cn";
import { demoParam } from "../util/demoParam";
import { useFreeEnter } from "../util/freeEnter";
import { Badge, Card, FeatureHeader, OptionCards, Section, Select, StatusLine, Switch, SwitchRow } from "../controls/controls";
import { deviceOptions } from "./settings/tabs";

const O = Texts.onboarding;
export const STEP_COUNT = 5;
export const CELEBRATE_MS = 1600;
export const PREVIEW_MARK_MS = 2600;
export const MIC_RECHECK_MS = 2000;

interface StepProps {
  step: number;
  next: () => void;
  back?: () => void;
  finish: () => Promise<void>;
}

/** The step named by the application's "step:{digit}" sub, or none. */
export function stepFromSub(phase: string, sub: string | null): number | null {
  if (phase !== "onboarding" || !sub) return null;
  const m = /^step:(\d)$/.exec(sub);
  return m ? Math.min(ONBOARDING_LAST_STEP, Number(m[1])) : null;
}

export function StepProgress({ current, count = STEP_COUNT }: { current: number; count?: number }) {
  const text = O.stepsLabel(current + 1, count);
  return (
    <div role="progressbar" aria-valuemin={1} aria-valuemax={count} aria-valuenow={current + 1} aria-valuetext={text} aria-label={text} className="flex gap-1.5">
      {Array.from({ length: count }, (_, i) => (
        <span key={i} className={cn("h-0.5 flex-1", i === current ? "bg-red" : i < current ? "bg-blue" : "bg-line-2")} />
      ))}
    </div>
  );
}

function OnboardingFrame({
  step,
  emotion,
  audio = "none",
  say,
  eyebrow,
  title,
  lead,
  children,
  cta,
  onBack,
  skip,
}: {
  step: number;
  emotion: WispEmotion;
  audio?: AudioSource;
  say: string;
  eyebrow: string;
  title: string;
  lead: string;
  children?: ReactNode;
  cta: { label: string; onClick: () => void; disabled?: boolean; busy?: boolean };
  onBack?: () => void;
  skip?: { label: string; onClick: () => void };
}) {
  return (
    <div className="flex h-full">
      <div className="ink-field flex w-[44%] shrink-0 flex-col items-center justify-center gap-5 border-r border-line-2 px-6">
        <PersonaView emotion={emotion} tone="brand" audio={audio} size={300} />
        <p aria-live="polite" className="chamfer max-w-[340px] bg-ink px-5 py-3 text-center text-[17px] leading-[1.45] font-semibold text-paper">
          <span className="sr-only">{O.saying}: </span>
          {say}
        </p>
      </div>
      {/* The step scrolls; its buttons stay in view at every window size. */}
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="flex min-h-0 flex-1 flex-col overflow-y-auto px-[60px] pt-[52px] pb-4 [@media(max-height:760px)]:pt-8">
          <StepProgress current={step} />
          <div className="eyebrow mt-8 [@media(max-height:760px)]:mt-5">{eyebrow}</div>
          <h1 tabIndex={-1} className="mt-3 text-[46px] leading-[0.98] outline-none [@media(max-height:760px)]:text-[38px]">
            {title}
          </h1>
          <p className="mt-4 max-w-[520px] text-[16px] font-medium text-muted-foreground">{lead}</p>
          <div className="mt-7 flex flex-col gap-4 [@media(max-height:760px)]:mt-5">{children}</div>
        </div>
        <div data-step-actions="" className="flex flex-none flex-wrap items-center justify-end gap-2 border-t border-line px-[60px] py-4 [@media(max-width:1000px)]:px-8">
          {onBack && (
            <Button variant="ink-ghost" size="ink-md" onClick={onBack}>
              {O.back}
            </Button>
          )}
          <span className="flex-1" />
          {skip && (
            <Button variant="ink-ghost" size="ink-md" onClick={skip.onClick}>
              {skip.label}
            </Button>
          )}
          <Button variant="primary" size="ink-lg" disabled={cta.disabled || cta.busy} onClick={cta.onClick}>
            {cta.label}
            <Icon name="send" size="s" />
          </Button>
        </div>
      </div>
    </div>
  );
}

function WelcomeStep({ step, next }: StepProps) {
  const W = O.welcome;
  // The screen shows with nothing focused: Enter starts, as its one main action.
  useFreeEnter(next);
  return (
    <OnboardingFrame step={step} emotion="waving" say={W.say} eyebrow={W.eyebrow} title={W.title} lead={W.lead} cta={{ label: W.cta, onClick: next }}>
      {W.features.map((f) => (
        <FeatureHeader key={f.title} icon={f.icon as IconName} title={f.title} text={f.text} />
      ))}
    </OnboardingFrame>
  );
}

function MicStep({ step, next, back }: StepProps) {
  const bridge = useBridge();
  const M = O.mic;
  const s = useSettings();
  const { patch } = useSettingsPatch();
  // Unknown until the list answers (a failed listing stays unknown: it proves no absence).
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [heard, setHeard] = useState(false);
  const hearing = useHearing();
  useHeardDetector(() => setHeard(true));
  useEffect(() => {
    let alive = true;
    // Asked again while the step is shown: a microphone plugged in meanwhile is taken up by the
    // check by itself, and the step must stop saying there is none.
    const list = () =>
      bridge.invoke<AudioDevices>("audio_devices").then(
        (d) => alive && setDevices({ inputs: d?.inputs ?? [], outputs: d?.outputs ?? [] }),
        () => {},
      );
    void list();
    const timer = setInterval(() => void list(), MIC_RECHECK_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [bridge]);
  // The check listens only while the step can be seen: a window closed (minimised) or hidden
  // mid-setup does not keep the microphone open.
  const hidden = useView((v) => v.hidden);
  useEffect(() => {
    if (hidden) return;
    void bridge.invoke("audio_test_mic", { on: true }).catch(() => {});
    return () => void bridge.invoke("audio_test_mic", { on: false }).catch(() => {});
  }, [bridge, hidden]);
  // With no microphone at all the check would wait for ever: the step says so instead.
  const noMic = devices !== null && devices.inputs.length === 0;
  const captionId = useId();
  return (
    <OnboardingFrame
      step={step}
      emotion={heard ? "happy" : noMic ? "idle" : hearing ? "hearing" : "listening"}
      audio="mic"
      say={heard ? M.sayHeard : noMic ? M.sayNoMic : M.sayWaiting}
      eyebrow={M.eyebrow}
      title={M.title}
      lead={M.lead}
      onBack={back}
      cta={{ label: O.continue, onClick: next }}
    >
      <div className="flex flex-col gap-1.5">
        <span id={captionId} className="eyebrow">
          {M.device}
        </span>
        <Select
          labelledBy={captionId}
          value={s.mic.device ?? ""}
          options={deviceOptions(devices?.inputs ?? [], M.followDefault)}
          onChange={(v) => {
            const id = v === "" ? null : v;
            void bridge.invoke("audio_select", { direction: "input", id }).catch(() => {});
            void patch({ mic: { device: id } });
          }}
        />
      </div>
      <Card className="flex items-center gap-4">
        <MicLevelMeter label={M.meter} />
        <span className="flex-1" />
        <span role="status">
          {heard ? (
            <Badge tone="mint" icon="check">
              {M.heard}
            </Badge>
          ) : noMic ? (
            <Badge tone="amber">{M.noMic}</Badge>
          ) : (
            <Badge>{M.listening}</Badge>
          )}
        </span>
      </Card>
      <Section title={M.device} className="mb-0 [&>h2]:sr-only">
        <SwitchRow title={M.echo.title} desc={M.echo.desc} checked={s.mic.echoCancellation} onChange={(v) => void patch({ mic: { echoCancellation: v } })} />
        <SwitchRow title={M.noise.title} desc={M.noise.desc} checked={s.mic.noiseSuppression} onChange={(v) => void patch({ mic: { noiseSuppression: v } })} />
      </Section>
      <p className="text-[12px] text-faint">{M.privacyNote}</p>
    </OnboardingFrame>
  );
}

/** Whether going on without Deepgram can use on-device voice: some pack is installed. */
export async function skipDeepgram(bridge: Bridge): Promise<boolean> {
  try {
    const st = await bridge.invoke<PackStatus>("pack_status");
    return Array.isArray(st?.packs) && st.packs.some((p) => p.state === "installed");
  } catch {
    return false;
  }
}

function EngineStep({ step, next, back }: StepProps) {
  const E = O.engine;
  const bridge = useBridge();
  const s = useSettings();
  const { patch } = useSettingsPatch();
  const [state, setState] = useState<KeyPanelState>("loading");
  const [celebrate, setCelebrate] = useState(false);
  const prev = useRef<KeyPanelState>("loading");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const onChange = (st: KeyPanelState) => {
    if (st === "verified" && prev.current !== "verified") {
      setCelebrate(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCelebrate(false), CELEBRATE_MS);
    }
    prev.current = st;
    setState(st);
  };
  const verified = state === "verified";
  // A build without on-device voice promises none.
  const [packs, setPacks] = useState<number | null>(null);
  useEffect(() => {
    let alive = true;
    bridge.invoke<PackStatus>("pack_status").then(
      (st) => alive && setPacks(Array.isArray(st?.packs) ? st.packs.length : 0),
      () => alive && setPacks(null),
    );
    return () => {
      alive = false;
    };
  }, [bridge]);
  // Only a build that lists a pack may speak of on-device models; an unknown status promises none.
  const T = packs ? E : { ...E, ...E.noPack };
  return (
    <OnboardingFrame
      step={step}
      emotion={state === "testing" ? "thinking" : verified && celebrate ? "happy" : "idle"}
      say={verified ? T.sayVerified : E.sayWaiting}
      eyebrow={E.eyebrow}
      title={T.title}
      lead={T.lead}
      onBack={back}
      skip={
        verified
          ? undefined
          : {
              label: E.withoutDeepgram,
              onClick: () => {
                // On-device voice needs an installed pack; without one the mode stays as it is,
                // so a key added later brings the voice back by itself.
                void skipDeepgram(bridge).then((on) => on && patch({ engine: { mode: "onDevice" } }));
                next();
              },
            }
      }
      cta={{
        label: O.continue,
        disabled: !verified,
        onClick: () => {
          if (s.engine.mode === "onDevice") void patch({ engine: { mode: "auto" } });
          next();
        },
      }}
    >
      <KeyPanel autoTest onChange={onChange} />
      <div>
        <RegionBadge />
      </div>
      <VoicePackCard />
      {!verified && <p className="text-[12.5px] text-muted-foreground">{T.withoutDeepgramNote}</p>}
    </OnboardingFrame>
  );
}

/** What the step says of one agent's program: where it was found, or what to do about it. */
export function programText(p: AgentProgramState): string {
  const A = O.agents;
  if (p.path !== null) return A.foundAt(p.path);
  return p.configured ? A.notFoundAt(p.program) : A.notFound;
}

/** The step's heading: a count once the programs were looked for, else the plain ask. */
export function agentsTitle(found: AgentPrograms | null): string {
  const A = O.agents;
  if (!found) return A.title;
  const states = [found.kiro, found.opencode];
  return A.titleFound(states.filter((p) => p.path !== null).length, states.length);
}

function isAgentPrograms(v: unknown): v is AgentPrograms {
  const ok = (p: unknown) => typeof p === "object" && p !== null && typeof (p as AgentProgramState).program === "string";
  return typeof v === "object" && v !== null && ok((v as AgentPrograms).kiro) && ok((v as AgentPrograms).opencode);
}

function AgentRow({
  agent,
  name,
  sub,
  enabled,
  onToggle,
  soon,
  program,
}: {
  agent: "kiro" | "opencode" | "claude";
  name: string;
  sub: string;
  enabled?: boolean;
  onToggle?: (on: boolean) => void;
  soon?: boolean;
  program?: AgentProgramState;
}) {
  const A = O.agents;
  const descId = useId();
  return (
    <div className={cn("flex items-center gap-3 border border-line-2 bg-panel p-3", soon && "opacity-60")} data-agent-row={agent}>
      <AgentBadge agent={agent} size={40} />
      <div className="min-w-0 flex-1">
        <div className="text-[14.5px] font-bold">{name}</div>
        <div id={descId} className="text-[12.5px] text-muted-foreground">
          {sub}
          {program && (
            <span className={cn("block break-words", program.path !== null ? "text-mint" : "text-amber")} data-agent-program={program.path !== null ? "found" : "missing"}>
              {programText(program)}
            </span>
          )}
        </div>
      </div>
      {soon ? (
        <Badge>{A.soon}</Badge>
      ) : (
        <>
          {enabled ? (
            <Badge tone="mint" icon="check">
              {A.enabled}
            </Badge>
          ) : (
            <Badge>{A.disabled}</Badge>
          )}
          <Switch checked={!!enabled} onChange={(on) => onToggle?.(on)} label={A.toggleAgent(name)} describedBy={descId} />
        </>
      )}
    </div>
  );
}

type RuleAgent = "kiro" | "opencode";

/**
 * Installs the rule for each agent given and saves each agent's rule setting on only when its own
 * install worked; an agent left out (its program is not on this computer) is saved off, so its
 * prompts carry the spoken-line request themselves. With the rule off both settings are saved off
 * and nothing is installed or removed.
 */
export async function applyVoiceRule(
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>,
  patch: (p: Patch) => Promise<boolean>,
  agents: RuleAgent[],
  on: boolean,
  absent: RuleAgent[] = [],
): Promise<{ failed: string[] }> {
  if (!on) {
    await patch({ agents: { kiro: { voiceRule: false }, opencode: { voiceRule: false } } });
    return { failed: [] };
  }
  const results = await Promise.allSettled(agents.map((agent) => invoke("voice_rule_install", { agent })));
  const ok = agents.filter((_, i) => results[i].status === "fulfilled");
  const failed = agents.filter((_, i) => results[i].status === "rejected");
  const saved = [...ok.map((a) => [a, { voiceRule: true }] as const), ...absent.map((a) => [a, { voiceRule: false }] as const)];
  if (saved.length > 0) await patch({ agents: Object.fromEntries(saved) });
  return { failed };
}

/** The enabled agents whose rule is written, and those skipped as their program was not found.
 *  A lookup that did not answer proves no absence: every enabled agent is written then. */
export function ruleTargets(enabled: readonly RuleAgent[], programs: AgentPrograms | null): { write: RuleAgent[]; absent: RuleAgent[] } {
  const found = (a: RuleAgent) => programs === null || programs[a].path !== null;
  return { write: enabled.filter(found), absent: enabled.filter((a) => !found(a)) };
}

/** Wisp's mood and words on the agents step: glad only for agents it found. */
export function agentsMood(programs: AgentPrograms | null): { emotion: WispEmotion; say: string } {
  const A = O.agents;
  if (programs === null) return { emotion: "idle", say: A.say };
  const found = [programs.kiro, programs.opencode].some((p) => p.path !== null);
  return found ? { emotion: "happy", say: A.say } : { emotion: "idle", say: A.sayNone };
}

function AgentsStep({ step, next, back }: StepProps) {
  const bridge = useBridge();
  const A = O.agents;
  const s = useSettings();
  const { patch } = useSettingsPatch();
  const [rule, setRule] = useState(() => s.agents.kiro.voiceRule || s.agents.opencode.voiceRule);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string[] | null>(null);
  const titleId = useId();
  const descId = useId();
  const enabled = (["kiro", "opencode"] as const).filter((a) => s.agents[a].native);
  // Where each program is, looked up as connect would; until it answers (or when it cannot) the
  // step only asks, claiming nothing.
  const [programs, setPrograms] = useState<AgentPrograms | null>(null);
  // Continue waits for the lookup: no rule goes into the folder of a program not there.
  const lookup = useRef<Promise<AgentPrograms | null>>(Promise.resolve(null));
  useEffect(() => {
    let live = true;
    lookup.current = command(bridge, "agent_programs").then(
      (r) => (isAgentPrograms(r) ? r : null),
      () => null,
    );
    void lookup.current.then((r) => live && setPrograms(r));
    return () => void (live = false);
  }, [bridge]);
  const targets = ruleTargets(enabled, programs);
  const go = async () => {
    setBusy(true);
    const { write, absent } = ruleTargets(enabled, await lookup.current);
    const r = await applyVoiceRule((c, a) => bridge.invoke(c, a), patch, write, rule, absent);
    setBusy(false);
    if (r.failed.length > 0) setFailed(r.failed);
    else next();
  };
  const mood = agentsMood(programs);
  return (
    <OnboardingFrame
      step={step}
      emotion={mood.emotion}
      say={mood.say}
      eyebrow={A.eyebrow}
      title={agentsTitle(programs)}
      lead={A.lead}
      onBack={back}
      cta={{ label: O.continue, busy, onClick: () => (failed ? next() : void go()) }}
    >
      {(["kiro", "opencode"] as const).map((a) => (
        <AgentRow
          key={a}
          agent={a}
          name={A[a].name}
          sub={A[a].sub}
          program={programs?.[a]}
          enabled={s.agents[a].native}
          onToggle={(native) => void patch({ agents: a === "kiro" ? { kiro: { native } } : { opencode: { native } } })}
        />
      ))}
      <AgentRow agent="claude" name={`${A.claude.name} · ${A.cursor.name}`} sub={`${A.claude.sub} · ${A.cursor.sub}`} soon />
      <div className="flex items-start gap-4 border border-line-2 bg-panel p-4">
        <div className="min-w-0 flex-1">
          <div id={titleId} className="font-semibold">
            {A.voiceRule.title}
          </div>
          <p id={descId} className="mt-1 text-[12.5px] text-muted-foreground">
            {A.voiceRule.desc}
          </p>
          <ul className="mt-2 font-mono text-[11.5px] text-faint">
            {targets.write.map((a) => (
              <li key={a}>{a === "kiro" ? A.voiceRule.kiroPath : A.voiceRule.opencodePath}</li>
            ))}
            {targets.absent.map((a) => (
              <li key={a} data-rule-skipped="">
                {A.voiceRule.skipped(A[a].name)}
              </li>
            ))}
          </ul>
        </div>
        <Switch checked={rule} onChange={setRule} labelledBy={titleId} describedBy={descId} />
      </div>
      {failed && (
        <StatusLine tone="error">
          {A.voiceRule.failed} ({failed.map((a) => (a === "kiro" ? A.kiro.name : A.opencode.name)).join(", ")})
        </StatusLine>
      )}
    </OnboardingFrame>
  );
}

function VoiceCards({
  voices,
  value,
  playing,
  onChange,
  onPreview,
  labelledBy,
}: {
  voices: { id: string; name: string; desc: string }[];
  value: string;
  playing: string | null;
  onChange: (id: string) => void;
  onPreview: (id: string) => void;
  labelledBy: string;
}) {
  const group = useRef<HTMLDivElement>(null);
  const onKey = (e: KeyboardEvent) => {
    const steps: Record<string, number> = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 3, ArrowUp: -3 };
    const step = steps[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const n = voices.length;
    const i = Math.max(0, voices.findIndex((v) => v.id === value));
    const to = (i + step + n) % n;
    onChange(voices[to].id);
    group.current?.querySelectorAll<HTMLElement>("[role=radio]")[to]?.focus();
  };
  return (
    <div ref={group} role="radiogroup" aria-labelledby={labelledBy} onKeyDown={onKey} className="grid grid-cols-3 gap-2.5">
      {voices.map((v) => {
        const on = v.id === value;
        return (
          <div key={v.id} className={cn("relative border bg-panel", on ? "edge-t-blue border-blue" : "border-line-2")}>
            <button type="button" role="radio" aria-checked={on} tabIndex={on ? 0 : -1} onClick={() => onChange(v.id)} className="block w-full p-3 pr-10 text-left">
              <span className="block text-[14px] font-bold">{v.name}</span>
              <span className="block text-[12px] text-muted-foreground">{v.desc}</span>
            </button>
            <button
              type="button"
              aria-label={O.voice.preview(v.name)}
              onClick={() => onPreview(v.id)}
              className="absolute top-2 right-2 grid size-7 place-items-center rounded-full border border-line-2"
            >
              <Icon name={playing === v.id ? "wave" : "play"} size="s" className={playing === v.id ? "text-blue-text" : undefined} />
            </button>
          </div>
        );
      })}
    </div>
  );
}

function VoiceStep({ step, back, finish }: StepProps) {
  const bridge = useBridge();
  const V = O.voice;
  const s = useSettings();
  const { patch, error } = useSettingsPatch();
  const [playing, setPlaying] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const list = voicesOf(s.tts.engine);
  const current = list.some((v) => v.id === s.tts.voice) ? s.tts.voice : list[0].id;
  const labelId = useId();
  const [previewError, setPreviewError] = useState<string | null>(null);
  const preview = (id: string) => {
    setPlaying(id);
    setPreviewError(null);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setPlaying(null), PREVIEW_MARK_MS);
    // A preview that cannot play says why, and stops showing as playing.
    void bridge.invoke("voice_preview", { request: { engine: s.tts.engine, voice: id, speed: s.tts.speed, text: null } }).catch((e) => {
      if (timer.current) clearTimeout(timer.current);
      setPlaying(null);
      setPreviewError(V.previewFailed(errorText(e)));
    });
  };
  const key = pttKeyLabel(s.input.pttKey, Texts.common.defaultPttKey);
  return (
    <OnboardingFrame
      step={step}
      emotion="speaking"
      audio="tts"
      say={V.say(voiceDisplayName(s.tts.engine, current))}
      eyebrow={V.eyebrow}
      title={V.title}
      lead={V.lead}
      onBack={back}
      cta={{
        label: O.finish,
        busy,
        onClick: () => {
          setBusy(true);
          setFinishError(null);
          void finish()
            .catch((e) => setFinishError(errorText(e)))
            .finally(() => setBusy(false));
        },
      }}
    >
      <span id={labelId} className="sr-only">
        {V.voices}
      </span>
      <VoiceCards
        voices={list.map((v) => ({ id: v.id, name: v.name, desc: v.description }))}
        value={current}
        playing={playing}
        labelledBy={labelId}
        onPreview={preview}
        onChange={(id) => {
          void patch({ tts: { voice: id } });
          preview(id);
        }}
      />
      {previewError && <StatusLine tone="error">{previewError}</StatusLine>}
      <div className="grid grid-cols-2 gap-4">
        <div>
          <div className="eyebrow mb-2">{V.startIn}</div>
          <OptionCards
            flush
            label={V.startIn}
            value={s.input.mode === "ptt" ? "ptt" : "handsfree"}
            options={[
              { value: "handsfree", title: V.handsfree.title, desc: V.handsfree.desc },
              { value: "ptt", title: V.ptt.title, desc: V.ptt.desc(key) },
            ]}
            onChange={(mode) => void patch({ input: { mode } })}
          />
        </div>
        <div>
          <div className="eyebrow mb-2">{V.whileWorking}</div>
          <OptionCards
            flush
            label={V.whileWorking}
            value={s.narration.verbosity === "milestones" ? "milestones" : "quiet"}
            options={[
              { value: "quiet", title: V.quiet.title, desc: V.quiet.desc },
              { value: "milestones", title: V.milestones.title, desc: V.milestones.desc },
            ]}
            onChange={(verbosity) => void patch({ narration: { verbosity } })}
          />
        </div>
      </div>
      {(finishError ?? error) && (
        <StatusLine tone="error">
          {Texts.settings.saveFailed} {finishError ?? error}
        </StatusLine>
      )}
    </OnboardingFrame>
  );
}

const steps = [WelcomeStep, MicStep, EngineStep, AgentsStep, VoiceStep];

export function OnboardingScreen() {
  const bridge = useBridge();
  const step = useView((v) => v.onboardingStep);
  const phase = useSession((s) => s.phase);
  const sub = useSession((s) => s.sub);
  useEffect(() => {
    const asked = demoParam(bridge.kind, "step");
    if (asked !== null && asked !== "") viewActions.setOnboardingStep(Number(asked));
  }, [bridge]);
  useEffect(() => {
    const n = stepFromSub(phase, sub);
    if (n !== null) viewActions.setOnboardingStep(n);
  }, [phase, sub]);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    document.querySelector<HTMLElement>("main h1")?.focus({ preventScroll: true });
  }, [step]);
  const Step = steps[step] ?? WelcomeStep;
  // A failed save is shown by the last step; the flow leaves only when the completion was saved.
  const finish = async () => {
    await bridge.invoke("settings_set", { patch: { onboarding: { completedRev: 1 } } });
    viewActions.setOnboardingStep(0);
    viewActions.open("home", sessionStore.getState().navCount);
  };
  return (
    <Step
      key={step}
      step={step}
      next={() => viewActions.setOnboardingStep(step + 1)}
      back={step > 0 ? () => viewActions.setOnboardingStep(step - 1) : undefined}
      finish={finish}
    />
  );
}
