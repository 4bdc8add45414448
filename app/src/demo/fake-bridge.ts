// The demo back end: plays a scripted scenario in place of the application and answers commands
// with canned results of the real commands' shapes. Nothing here reaches the application.
import type { Bridge, EventCallback, FrameCallback } from "../bridge/types";
import type {
  AudioDevices,
  AppInfo,
  HotFrame,
  KeyStatus,
  KeyTestResult,
  MicState,
  PackStatus,
  AgentPrograms,
  PathLink,
  PathStatus,
  RecordedKey,
  RegionProbeResult,
  SessionSnapshot,
  Settings,
  UiEvent,
  UiEventBody,
  VoiceRuleResult,
} from "../types/records";
import { initialSession, reduceEvent, type SessionState } from "../store/session";
import { RealClock, type Clock } from "./clock";
import type { Scenario, ScenarioControl } from "./scenario";

export const DEMO_KEY_LAST4 = "7f3a";

export interface FakeBridgeOptions {
  clock?: Clock;
  onCommand?: (cmd: string, args: Record<string, unknown>) => void;
}

export interface CallRecord {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

function isPlainRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function deepMerge(base: Record<string, unknown>, patch: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...base };
  for (const [key, value] of Object.entries(patch)) {
    out[key] = isPlainRecord(value) ? deepMerge(isPlainRecord(base[key]) ? base[key] : {}, value) : value;
  }
  return out;
}

/** The snapshot body of a mirror; the widget mode stays with the page. */
export function toSnapshot(s: SessionState): SessionSnapshot {
  return {
    phase: s.phase,
    sub: s.sub,
    mic: s.mic,
    mode: s.mode,
    engine: s.engine,
    conn: s.conn,
    youCaption: s.youCaption,
    wispCaption: s.wispCaption,
    transcript: s.transcript,
    permission: s.permission,
    settings: s.settings,
    screen: s.screen,
    agentConfig: s.agentConfig,
  };
}

const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

export class FakeBridge implements Bridge {
  readonly kind = "fake";
  readonly scenario: Scenario;
  readonly opts: FakeBridgeOptions;
  readonly clock: Clock;
  readonly calls: CallRecord[] = [];
  seq = 0;
  mirror: SessionState = initialSession();
  onEvent: EventCallback | null = null;
  onHot: FrameCallback | null = null;
  private cancels: (() => void)[] = [];
  idCounter = 0;

  constructor(scenario: Scenario, opts: FakeBridgeOptions = {}) {
    this.scenario = scenario;
    this.opts = opts;
    this.clock = opts.clock ?? new RealClock(1);
  }

  get lastSeq(): number {
    return this.seq;
  }
  get state(): SessionState {
    return this.mirror;
  }

  async subscribe(onEvent: EventCallback, onFrame: FrameCallback): Promise<() => void> {
    this.stop();
    this.onEvent = onEvent;
    this.onHot = onFrame;
    this.start();
    return () => {
      this.stop();
      if (this.onEvent === onEvent) this.onEvent = null;
      if (this.onHot === onFrame) this.onHot = null;
    };
  }

  async invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    const a = args ?? {};
    // The record of calls is page state anyone can read: a speech-service key is kept as its last four only.
    const kept = typeof a.key === "string" && cmd.startsWith("deepgram_key") ? { ...a, key: `…${a.key.slice(-4)}` } : a;
    this.calls.push({ cmd, args: kept, at: this.clock.now() });
    this.opts.onCommand?.(cmd, kept);
    const answer = this.scenario.onCommand?.(cmd, a, this.control());
    if (answer) return (await answer.result) as T;
    return this.defaultCommand(cmd, a) as T;
  }

  emit(event: UiEventBody): void {
    this.deliver(event);
  }

  /** Delivers an already numbered event as it is; later events continue from the larger number. */
  emitRaw(event: UiEvent): void {
    this.seq = Math.max(this.seq, event.seq);
    this.feed(event);
  }

  control(): ScenarioControl {
    return {
      emit: (e) => this.deliver(e),
      hot: (f) => this.onHot?.(f),
      now: () => this.clock.now(),
      later: (ms, fn) => this.later(ms, fn),
    };
  }

  private start(): void {
    const sc = this.scenario;
    this.mirror = initialSession();
    this.later(0, () => this.deliver({ type: "snapshot", state: sc.snapshot }));
    let end = 0;
    for (const cue of sc.cues) {
      if (cue.kind === "event") {
        this.later(cue.at, () => this.deliver(cue.event));
        end = Math.max(end, cue.at);
      } else if (cue.kind === "hot") {
        this.later(cue.at, () => this.onHot?.(cue.frame));
        end = Math.max(end, cue.at);
      } else {
        this.later(cue.at, () => this.stream(cue.at, cue.until, cue.everyMs, cue.gen, 0));
        end = Math.max(end, cue.until);
      }
    }
    if (sc.loopAfterMs !== undefined) this.later(end + sc.loopAfterMs, () => this.start());
  }

  private stream(at: number, until: number, everyMs: number, gen: (e: number) => HotFrame, e: number): void {
    this.onHot?.(gen(e));
    if (at + e + everyMs <= until) this.later(everyMs, () => this.stream(at, until, everyMs, gen, e + everyMs));
  }

  stop(): void {
    const cancels = this.cancels;
    this.cancels = [];
    for (const c of cancels) c();
  }

  private later(ms: number, fn: () => void): void {
    const cancel = this.clock.schedule(ms, () => {
      const i = this.cancels.indexOf(cancel);
      if (i >= 0) this.cancels.splice(i, 1);
      fn();
    });
    this.cancels.push(cancel);
  }

  private deliver(body: UiEventBody): void {
    this.seq += 1;
    this.feed({ ...body, seq: this.seq } as UiEvent);
  }

  private feed(event: UiEvent): void {
    this.mirror = reduceEvent(this.mirror, event);
    this.onEvent?.(event);
  }

  private defaultCommand(cmd: string, args: Record<string, unknown>): unknown {
    const m = this.mirror;
    const idleMic = (): MicState => (m.mode === "ptt" ? "ptt-idle" : "live");
    switch (cmd) {
      case "get_snapshot":
        return { type: "snapshot", seq: this.seq, state: toSnapshot(m) };
      case "settings_get":
        return m.settings;
      case "settings_set": {
        const patch = isPlainRecord(args.patch) ? args.patch : {};
        const merged = deepMerge(m.settings, patch) as Settings;
        this.deliver({ type: "settings", settings: merged });
        return merged;
      }
      case "list_recent_sessions":
      case "list_kiro_chats":
      case "list_attachable":
        return [];
      case "set_agent_config": {
        const id = text(args.configId);
        const value = text(args.value);
        const opt = m.agentConfig.find((o) => o.id === id);
        const known = opt !== undefined && opt.values.some((v) => v.value === value);
        const options = known ? m.agentConfig.map((o) => (o.id === id ? { ...o, current: value } : o)) : m.agentConfig;
        this.deliver({ type: "agentConfig", options });
        return null;
      }
      case "set_widget_mode":
        this.deliver({ type: "widgetMode", mode: args.mode as "pill" | "card" | "mini" });
        return args.mode;
      case "set_mute":
        this.deliver({ type: "mic", mic: args.muted === true ? "muted" : idleMic() });
        return null;
      case "set_mode": {
        const mode = args.mode === "ptt" ? "ptt" : "handsfree";
        this.deliver({ type: "mode", mode });
        this.deliver({ type: "mic", mic: mode === "ptt" ? "ptt-idle" : "live" });
        return null;
      }
      case "composer_focus":
        if (m.mic !== "muted") this.deliver({ type: "mic", mic: args.focused === true ? "paused" : idleMic() });
        return null;
      case "send_text":
        this.deliver({
          type: "transcriptAppend",
          item: { t: "you", id: `you-${this.idCounter++}`, text: text(args.text), via: "typed", at: Date.now() },
        });
        this.deliver({ type: "phase", phase: "thinking", sub: null });
        return null;
      case "stop_speaking":
        if (m.phase === "speaking") this.deliver({ type: "phase", phase: "listening", sub: null });
        return null;
      case "cancel_turn":
        this.deliver({ type: "reaction", emotion: "surprised", ttlMs: 1500 });
        this.deliver({ type: "phase", phase: "listening", sub: null });
        return null;
      case "answer_permission": {
        const wasPending = m.permission !== null;
        this.deliver({ type: "permission", request: null });
        this.deliver({ type: "reaction", emotion: "happy", ttlMs: 1600 });
        if (wasPending) this.deliver({ type: "phase", phase: "working", sub: null });
        return null;
      }
      case "disconnect":
        // A connect cancelled before its session opened ended nothing: Home follows, as the app does.
        if (m.phase === "connecting") {
          this.deliver({ type: "conn", conn: null });
          this.deliver({ type: "phase", phase: "home", sub: null });
          this.deliver({ type: "navigate", screen: "home" });
          return null;
        }
        this.deliver({ type: "phase", phase: "ended", sub: null });
        this.deliver({ type: "navigate", screen: "ended" });
        return null;
      case "audio_devices":
        return {
          inputs: [{ id: "mic-1", name: "Microphone Array (Realtek® Audio)", isDefault: true, bluetooth: false }],
          outputs: [{ id: "spk-1", name: "Speakers (Realtek® Audio)", isDefault: true, bluetooth: false }],
        } satisfies AudioDevices;
      case "deepgram_key_status":
        return { present: true, last4: DEMO_KEY_LAST4 } satisfies KeyStatus;
      case "deepgram_key_set": {
        const key = text(args.key);
        return { present: true, last4: key === "" ? null : key.slice(-4) } satisfies KeyStatus;
      }
      case "deepgram_key_clear":
        return { present: false, last4: null } satisfies KeyStatus;
      case "deepgram_key_test":
        return { outcome: "ok", status: 200, latencyMs: 142, message: null, last4: DEMO_KEY_LAST4 } satisfies KeyTestResult;
      case "region_probe":
        return {
          best: "in",
          samples: [
            { region: "in", connectMs: 38 },
            { region: "us", connectMs: 240 },
            { region: "eu", connectMs: 160 },
            { region: "au", connectMs: 190 },
          ],
        } satisfies RegionProbeResult;
      case "pack_status":
        return { packs: [], freeMb: 120000 } satisfies PackStatus;
      // As the application answers: this build has no local voice packs.
      case "pack_install":
      case "pack_remove":
        return Promise.reject({ kind: "invalid", message: "local voice packs are not installed in this build" });
      case "agent_programs":
        return {
          kiro: { program: "kiro-cli", configured: false, path: "/home/robin/.local/bin/kiro-cli" },
          opencode: { program: "opencode", configured: false, path: "/home/robin/.npm-global/bin/opencode" },
        } satisfies AgentPrograms;
      case "path_register":
        return { link: "/home/robin/.local/bin/mrm", onPath: true, hint: null } satisfies PathLink;
      case "path_status":
        return {
          link: "/home/robin/.local/bin/mrm",
          state: m.settings.startup?.mrmOnPath ? "ours" : "none",
          onPath: true,
          note: null,
        } satisfies PathStatus;
      case "voice_rule_install":
      case "voice_rule_uninstall":
        return { path: "~/.kiro/steering/murmel-voice.md", changed: true, diff: null } satisfies VoiceRuleResult;
      case "export_diagnostics":
        return { path: "", files: [] };
      case "ptt_record_key":
        return { name: "RightAlt", label: "Right Alt", vk: 165, scanCode: 56, extended: true } satisfies RecordedKey;
      case "app_info":
        return { version: "0.0.0", commit: "demo", builtAt: "", profile: "debug", exe: "" } satisfies AppInfo;
      default:
        return null;
    }
  }
}

/** What browser tests reach through `globalThis.__mrmDemo`; installed only for the demo bridge. */
export interface DemoHandle {
  scenario: string;
  calls(): CallRecord[];
  emit(event: UiEventBody): void;
  emitRaw(event: UiEvent): void;
  hot(frame: HotFrame): void;
  lastSeq(): number;
  /** The sequence number the page's mirror has applied (it applies what arrived once a frame). */
  applied(): number;
}

export function installDemoHandle(
  bridge: FakeBridge,
  target: Record<string, unknown> = globalThis as never,
  applied: () => number = () => bridge.lastSeq,
): void {
  const handle: DemoHandle = {
    scenario: bridge.scenario.id,
    calls: () => bridge.calls.map((c) => ({ ...c })),
    emit: (e) => bridge.emit(e),
    emitRaw: (e) => bridge.emitRaw(e),
    hot: (f) => bridge.onHot?.(f),
    lastSeq: () => bridge.lastSeq,
    applied,
  };
  target.__mrmDemo = handle;
}
