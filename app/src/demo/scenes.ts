// Snapshot bases and demo times shared by the scenarios.
import type { AgentItem, ConnInfo, EngineInfo, SessionSnapshot, Settings, SysItem } from "../types/records";

/** 29 September 2026 21:40:00, local time: the fixed demo conversation counts minutes from here. */
export const DEMO_ANCHOR = new Date(2026, 8, 29, 21, 40, 0).getTime();
export const minute = (n: number) => DEMO_ANCHOR + n * 60_000;

/** Wall-clock time at which the registry was loaded (story work items start from it). */
export const LOADED_AT = Date.now();

export const ENGINE: EngineInfo = { kind: "deepgram", stt: "Deepgram Flux", tts: "Flux TTS", latencyMs: 142, voice: "Kit" };

export const KIRO_CONN: ConnInfo = {
  agent: "kiro",
  agentLabel: "Kiro CLI",
  folder: "murmel",
  how: "native-acp",
  dot: "ok",
  sessionId: null,
  title: null,
};

export const SYS_CONN: SysItem = {
  t: "sys",
  id: "sys-conn",
  icon: "link",
  text: "Connected to Kiro CLI · native ACP · murmel",
  key: null,
  at: minute(0),
};
export const GREETING = "Hey Robin! I’m connected to Kiro in murmel. What are we building?";
export const GREET_ITEM: AgentItem = {
  t: "agent",
  id: "a-greet",
  say: GREETING,
  sayOrigin: "local",
  markdown: null,
  at: minute(0),
};

export const SESSION_SETTINGS: Settings = {
  schemaVersion: 1,
  agents: { kiro: { voiceRule: true } },
  ui: { theme: "dark", style: "ink", scanlines: true, keycapHint: true },
  input: { mode: "handsfree", pttKey: null },
  widget: { position: "bottomRight" },
};

export function sessionScene(over: Partial<SessionSnapshot> = {}): SessionSnapshot {
  return {
    phase: "listening",
    sub: null,
    mic: "live",
    mode: "handsfree",
    engine: ENGINE,
    conn: KIRO_CONN,
    youCaption: null,
    wispCaption: null,
    transcript: [SYS_CONN, GREET_ITEM],
    permission: null,
    settings: SESSION_SETTINGS,
    screen: "session",
    ...over,
  };
}

export function homeScene(over: Partial<SessionSnapshot> = {}): SessionSnapshot {
  return sessionScene({ phase: "home", mic: "off", conn: null, transcript: [], screen: "home", ...over });
}

export function onboardingScene(over: Partial<SessionSnapshot> = {}): SessionSnapshot {
  return {
    phase: "onboarding",
    sub: null,
    mic: "off",
    mode: "handsfree",
    engine: ENGINE,
    conn: null,
    youCaption: null,
    wispCaption: null,
    transcript: [],
    permission: null,
    settings: { schemaVersion: 1 },
    screen: "onboarding",
    ...over,
  };
}
