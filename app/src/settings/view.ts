// The settings as the pages show them: the application's last published record laid over the page's
// copy of the defaults. The page keeps no saved setting of its own.
import type { CmdError, Settings } from "../types/records";
import { isCmdError } from "../bridge/types";
import { Texts } from "../texts/texts";

export type Section = Record<string, unknown>;

export interface SettingsView {
  engine: { mode: string; order: string[]; autoSwitch: boolean };
  deepgram: { region: string; keyterms: boolean; mipOptOut: boolean };
  tts: { engine: string; voice: string; speed: number; offlineEngine: string; offlineVoice: string | null };
  speak: {
    sayOnly: boolean;
    permissions: boolean;
    floorLength: number;
    replyLength: string;
    sayStart: string;
    typedWantsSay: boolean;
    lexicon: unknown[];
  };
  cost: { meter: boolean; sttPerMin: number; fluxTtsPer1kChars: number | null; auraTtsPer1kChars: number | null };
  input: { mode: string; pttKey: string | null; pttToggle: boolean; pttReleaseMic: boolean };
  turn: { detection: string; patience: number };
  bargeIn: { enabled: boolean; minWords: number };
  commands: { stopWords: boolean; extraStopWords: string[] };
  mic: {
    device: string | null;
    outputDevice: string | null;
    noiseSuppression: boolean;
    echoCancellation: boolean;
    headphones: boolean;
    autoPauseOnCall: boolean;
  };
  narration: { verbosity: string };
  sound: { turnChime: boolean };
  followups: { whileBusy: string };
  permissions: { riskyNeedsClick: boolean };
  agents: {
    kiro: {
      native: boolean;
      engine: string;
      wrapper: boolean;
      clickToType: boolean;
      ideVoice: boolean;
      ideChat: string | null;
      voiceRule: boolean;
      editWithoutAsking: boolean;
      agent: string | null;
      model: string | null;
      effort: string | null;
      path: string | null;
    };
    opencode: {
      native: boolean;
      attach: boolean;
      voiceRule: boolean;
      companionPlugin: boolean;
      model: string | null;
      path: string | null;
    };
  };
  ui: { theme: string; style: string; scanlines: boolean; activityFeed: boolean; keycapHint: boolean };
  widget: { position: string; alwaysOnTop: boolean; autoExpand: boolean; showOnConnect: boolean; progress: boolean };
  wisp: { motion: string; inTranscript: boolean };
  a11y: { screenReaderSpeaks: boolean };
  shortcuts: { toggleWidget: string; toggleMode: string; muteMic: string };
  privacy: { retention: string; diagAudio: boolean };
  startup: { launchAtSignIn: boolean; minimized: boolean; warmAgent: boolean; mrmOnPath: boolean };
  advanced: { logLevel: string };
  onboarding: { completedRev: number };
}

/** The settings record's defaults, except the two text-to-speech prices, which the pages never show. */
export const settingsDefaults: SettingsView = {
  engine: { mode: "auto", order: ["deepgram", "localPack", "windows"], autoSwitch: true },
  deepgram: { region: "auto", keyterms: true, mipOptOut: false },
  tts: { engine: "flux", voice: "flux-kit-en", speed: 1, offlineEngine: "supertonic", offlineVoice: null },
  speak: {
    sayOnly: true,
    permissions: true,
    floorLength: 2,
    replyLength: "normal",
    sayStart: "eager",
    typedWantsSay: false,
    lexicon: [],
  },
  cost: { meter: true, sttPerMin: 0.0065, fluxTtsPer1kChars: null, auraTtsPer1kChars: null },
  input: { mode: "handsfree", pttKey: null, pttToggle: false, pttReleaseMic: false },
  turn: { detection: "smart", patience: 0.7 },
  bargeIn: { enabled: true, minWords: 2 },
  commands: { stopWords: true, extraStopWords: [] },
  mic: {
    device: null,
    outputDevice: null,
    noiseSuppression: true,
    echoCancellation: true,
    headphones: false,
    autoPauseOnCall: true,
  },
  narration: { verbosity: "quiet" },
  sound: { turnChime: false },
  followups: { whileBusy: "hold" },
  permissions: { riskyNeedsClick: true },
  agents: {
    kiro: {
      native: true,
      engine: "auto",
      wrapper: true,
      clickToType: true,
      ideVoice: false,
      ideChat: null,
      voiceRule: true,
      editWithoutAsking: false,
      agent: null,
      model: null,
      effort: null,
      path: null,
    },
    opencode: { native: true, attach: true, voiceRule: true, companionPlugin: false, model: null, path: null },
  },
  ui: { theme: "system", style: "ink", scanlines: true, activityFeed: true, keycapHint: true },
  widget: { position: "bottomRight", alwaysOnTop: true, autoExpand: true, showOnConnect: true, progress: true },
  wisp: { motion: "full", inTranscript: true },
  a11y: { screenReaderSpeaks: false },
  shortcuts: { toggleWidget: "Ctrl+Alt+Space", toggleMode: "Ctrl+Shift+Space", muteMic: "Ctrl+Shift+M" },
  privacy: { retention: "days90", diagAudio: false },
  startup: { launchAtSignIn: false, minimized: false, warmAgent: false, mrmOnPath: false },
  advanced: { logLevel: "info" },
  onboarding: { completedRev: 0 },
};

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function over(defaults: Section, mirrored: unknown): Section {
  const out: Section = { ...defaults };
  if (!isRecord(mirrored)) return out;
  for (const [k, v] of Object.entries(mirrored)) if (v !== undefined) out[k] = v;
  return out;
}

/** Every known section from the defaults, taking each mirrored member that is not undefined (null included). */
export function settingsView(mirrored: Settings | null | undefined): SettingsView {
  const m: Record<string, unknown> = isRecord(mirrored) ? mirrored : {};
  const out: Record<string, unknown> = {};
  for (const [name, defaults] of Object.entries(settingsDefaults)) {
    if (name === "agents") {
      const agents = isRecord(m.agents) ? m.agents : {};
      out.agents = {
        kiro: over(settingsDefaults.agents.kiro, agents.kiro),
        opencode: over(settingsDefaults.agents.opencode, agents.opencode),
      };
    } else {
      out[name] = over(defaults as Section, m[name]);
    }
  }
  return out as unknown as SettingsView;
}

/** The text shown for a failed command: "not wired" has its own text; a shell refusal arrives as text. */
export function errorText(e: unknown): string {
  if (isCmdError(e)) return (e as CmdError).kind === "notWired" ? Texts.settings.notWired : e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

export interface Option<T extends string = string> {
  value: T;
  label: string;
}

/** An options object of the texts (value → label) as choices, in its key order. */
export function optionsOf<T extends string>(options: Record<T, string>): Option<T>[] {
  return (Object.keys(options) as T[]).map((value) => ({ value, label: options[value] }));
}

export interface ModelSuggestion {
  value: string;
  name: string;
}

export const modelSuggestions: Record<"kiro" | "opencode", ModelSuggestion[]> = {
  kiro: [
    { value: "claude-3-7-sonnet", name: "Claude 3.7 Sonnet" },
    { value: "claude-3-5-sonnet", name: "Claude 3.5 Sonnet" },
    { value: "claude-3-5-haiku", name: "Claude 3.5 Haiku" },
    { value: "gpt-4o", name: "GPT-4o" },
    { value: "o3-mini", name: "o3-mini" },
  ],
  opencode: [
    { value: "anthropic/claude-3-7-sonnet", name: "Claude 3.7 Sonnet (Anthropic)" },
    { value: "anthropic/claude-3-5-sonnet", name: "Claude 3.5 Sonnet (Anthropic)" },
    { value: "openai/gpt-4o", name: "GPT-4o (OpenAI)" },
    { value: "openai/o3-mini", name: "o3-mini (OpenAI)" },
    { value: "google/gemini-2.5-pro", name: "Gemini 2.5 Pro (Google)" },
    { value: "google/gemini-2.5-flash", name: "Gemini 2.5 Flash (Google)" },
    { value: "deepseek/deepseek-chat", name: "DeepSeek V3" },
    { value: "deepseek/deepseek-reasoner", name: "DeepSeek R1" },
  ],
};
