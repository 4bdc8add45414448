// Interim record types of the application's wire format. The generated `src/bindings.ts` replaces
// this file; keep the shapes exactly as the application writes them (camelCase keys, tags).

export type Phase =
  | "splash" | "onboarding" | "home" | "connecting" | "idle" | "listening" | "hearing" | "recording"
  | "sent" | "thinking" | "working" | "asking" | "speaking" | "offline" | "restarting" | "ended";
export type Screen = "splash" | "onboarding" | "home" | "attach" | "connecting" | "session" | "ended" | "settings";
export type MicState = "live" | "hearing" | "paused" | "muted" | "ptt-idle" | "ptt-hold" | "off";
export type InputMode = "handsfree" | "ptt";
export type WidgetMode = "pill" | "card" | "mini";
export type AgentBrand = "kiro" | "opencode" | "claude" | "cursor";
export type ConnDot = "ok" | "err" | "off" | "connecting";
export type ConnHow = "native-acp" | "mrm-wrapper" | "click-to-type" | "server-api" | "ide-hook";
export type EngineKind = "deepgram" | "local" | "windows";
export type WispEmotion =
  | "idle" | "listening" | "hearing" | "recording" | "thinking" | "working" | "asking" | "speaking"
  | "happy" | "surprised" | "nervous" | "sad" | "reading" | "resting" | "muted" | "waving"
  | "connecting" | "sleepy";
export type ReactionEmotion = "happy" | "surprised" | "nervous" | "waving";
export type Tone = "brand" | "mint" | "coral" | "violet" | "amber" | "red" | "gray";
export type ToastTone = "brand" | "amber" | "mint" | "red";

export interface ConnInfo {
  agent: AgentBrand;
  agentLabel: string;
  folder: string;
  how: ConnHow;
  dot: ConnDot;
  sessionId?: string | null;
  title?: string | null;
}

export type ReachRemedy = "restartWithMrm" | "busyElsewhere" | "openCodeServiceDown";
export type Reach =
  | { kind: "attached" }
  | { kind: "ready"; via: ConnHow }
  | { kind: "needsSetup"; remedy: ReachRemedy }
  | { kind: "dormant" };

export interface EngineInfo {
  kind: EngineKind;
  stt: string;
  tts: string;
  latencyMs?: number | null;
  voice?: string | null;
}

export interface YouCaption {
  text: string;
  stableChars: number;
  final: boolean;
}
export interface CaptionCut {
  atWord: number;
}
export interface WispCaption {
  utteranceId: string;
  text: string;
  cut: CaptionCut | null;
}

export interface Toast {
  id: string;
  tone: ToastTone;
  icon: string | null;
  title: string;
  text: string;
  ttlMs?: number | null;
  key?: string | null;
}
export interface BannerAction {
  id: string;
  label: string;
}
export interface Banner {
  title: string;
  text: string;
  actions: BannerAction[];
  key?: string | null;
}

export type AgentConfigKind = "model" | "effort" | "mode";
export interface AgentConfigValue {
  value: string;
  name: string;
  group?: string | null;
}
export interface AgentConfigOption {
  id: string;
  kind: AgentConfigKind;
  name: string;
  current?: string | null;
  values: AgentConfigValue[];
}

// Transcript records

export type SysIcon = "link" | "cpu" | "cloud" | "alert" | "refresh" | "check";
export type YouVia = "voice" | "typed";
export type SayOrigin = "say-tag" | "floor" | "local";
export type WorkState = "run" | "done" | "cancel" | "error";
export type PermState = "waiting" | "approved" | "denied" | "always";
export type PermVia = "voice" | "click" | "widget" | "keyboard" | "other";

export type StepKind =
  | "read" | "edit" | "delete" | "move" | "search" | "execute" | "think" | "fetch" | "switch_mode" | "other";
export type StepStatus = "pending" | "in_progress" | "completed" | "failed" | "cancelled" | "waiting_permission";
export interface StepDiff {
  path: string;
  oldText: string | null;
  newText: string;
}
export interface StepLocation {
  path: string;
  line: number | null;
}
export interface WorkStep {
  id: string;
  kind: StepKind;
  title: string;
  status: StepStatus;
  now?: string | null;
  command?: string | null;
  output?: string | null;
  diffs?: StepDiff[];
  added?: number | null;
  removed?: number | null;
  durationMs?: number | null;
  locations?: StepLocation[];
  query?: string | null;
}
export type PlanStatus = "pending" | "in_progress" | "completed";
export interface PlanEntry {
  content: string;
  status: PlanStatus;
}

export interface SysItem {
  t: "sys";
  id: string;
  icon: SysIcon;
  text: string;
  key?: string | null;
  at?: number;
}
export interface YouItem {
  t: "you";
  id: string;
  text: string;
  via: YouVia;
  at: number;
}
export interface AgentItem {
  t: "agent";
  id: string;
  say: string;
  sayOrigin: SayOrigin;
  markdown?: string | null;
  words?: number | null;
  files?: number | null;
  tests?: string | null;
  cut?: boolean | null;
  streaming?: boolean | null;
  at?: number;
}
export interface WorkItem {
  t: "work";
  id: string;
  turnId: string;
  title: string;
  state: WorkState;
  steps: WorkStep[];
  plan?: PlanEntry[] | null;
  startedAt: number;
  endedAt?: number | null;
}
export interface PermItem {
  t: "perm";
  id: string;
  requestId: string;
  command: string;
  state: PermState;
  via?: PermVia | null;
  heard?: string | null;
  at?: number;
}
export type TranscriptItem = SysItem | YouItem | AgentItem | WorkItem | PermItem;

/** A partial update of one transcript item; every member but `t` may be missing or null. */
export type TranscriptPatch =
  | { t: "sys"; text?: string | null }
  | { t: "you"; text?: string | null }
  | {
      t: "agent";
      say?: string | null;
      sayOrigin?: SayOrigin | null;
      markdown?: string | null;
      markdownAppend?: string | null;
      words?: number | null;
      files?: number | null;
      tests?: string | null;
      cut?: boolean | null;
      streaming?: boolean | null;
    }
  | { t: "work"; title?: string | null; state?: WorkState | null; plan?: PlanEntry[] | null; endedAt?: number | null }
  | { t: "perm"; state?: PermState | null; via?: PermVia | null; heard?: string | null };

export type PermOptionKind = "allow_once" | "allow_always" | "reject_once" | "reject_always";
export interface PermOption {
  optionId: string;
  name: string;
  kind: PermOptionKind;
}
export interface PermissionRequest {
  requestId: string;
  toolCallId?: string | null;
  title: string;
  command?: string | null;
  why?: string | null;
  cwd: string;
  options: PermOption[];
  risky: boolean;
}
export type PermChoice = { kind: PermOptionKind } | { optionId: string };

/** The settings tree as the application sends it; the pages store it whole and never merge it. */
export type Settings = Record<string, unknown>;

export interface SessionSnapshot {
  phase: Phase;
  sub?: string | null;
  mic: MicState;
  mode: InputMode;
  engine: EngineInfo;
  conn?: ConnInfo | null;
  youCaption?: YouCaption | null;
  wispCaption?: WispCaption | null;
  transcript: TranscriptItem[];
  permission?: PermissionRequest | null;
  settings: Settings;
  screen?: Screen | null;
  widgetMode?: WidgetMode | null;
  agentConfig?: AgentConfigOption[] | null;
}

/** An event as a scenario writes it, before it is numbered. */
export type UiEventBody =
  | { type: "snapshot"; state: SessionSnapshot }
  | { type: "phase"; phase: Phase; sub?: string | null }
  | { type: "mic"; mic: MicState }
  | { type: "mode"; mode: InputMode }
  | { type: "engine"; engine: EngineInfo; reason?: string | null }
  | { type: "conn"; conn: ConnInfo | null }
  | { type: "youCaption"; text: string; stableChars: number; final: boolean; utteranceId?: string | null }
  | { type: "wispCaption"; utteranceId: string; text: string; cut: CaptionCut | null }
  | { type: "transcriptAppend"; item: TranscriptItem }
  | { type: "transcriptPatch"; id: string; patch: TranscriptPatch }
  | { type: "workStep"; workId: string; step: WorkStep }
  | { type: "workPlan"; workId: string; plan: PlanEntry[] }
  | { type: "permission"; request: PermissionRequest | null }
  | { type: "reaction"; emotion: ReactionEmotion; ttlMs: number }
  | { type: "toast"; toast: Toast }
  | { type: "banner"; banner: Banner | null }
  | { type: "settings"; settings: Settings }
  | { type: "navigate"; screen: Screen }
  | { type: "widgetMode"; mode: WidgetMode }
  | { type: "transcriptClear" }
  | { type: "agentConfig"; options: AgentConfigOption[] };
type Numbered<T> = T extends unknown ? T & { seq: number } : never;
/** One record of a window's ordered event channel, numbered by the application. */
export type UiEvent = Numbered<UiEventBody>;
export type SnapshotEvent = Extract<UiEvent, { type: "snapshot" }>;

export interface HotTts {
  utteranceId: string;
  playedMs: number;
  wordStartsMs: number[] | null;
}
export interface HotFrame {
  micLevel: number;
  ttsLevel: number;
  tts?: HotTts | null;
}

export type CmdErrorKind =
  | "notWired" | "invalid" | "forbidden" | "keyring" | "notConnected" | "busy" | "timeout" | "io" | "window" | "internal";
export interface CmdError {
  kind: CmdErrorKind;
  message: string;
}

// Command argument and result records the demo answers with

export interface AppInfo {
  version: string;
  commit: string;
  builtAt: string;
  profile: "release" | "debug";
  exe: string;
}
export interface KeyStatus {
  present: boolean;
  last4: string | null;
}
export type KeyTestOutcome =
  | "ok" | "invalid" | "forbidden" | "payment" | "rateLimited" | "server" | "badRequest" | "network" | "noKey";
export interface KeyTestResult {
  outcome: KeyTestOutcome;
  status: number | null;
  latencyMs: number | null;
  message: string | null;
  last4: string | null;
}
export interface AudioDevice {
  id: string;
  name: string;
  isDefault: boolean;
  bluetooth: boolean;
}
export interface AudioDevices {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}
export interface RecordedKey {
  name: string;
  label: string;
  vk: number;
  scanCode: number;
  extended: boolean;
}
export type PackState = "notInstalled" | "downloading" | "installed" | "corrupt";
export interface VoicePack {
  id: string;
  name: string;
  sizeMb: number;
  state: PackState;
  progress: number | null;
  license: string;
}
export interface PackStatus {
  packs: VoicePack[];
  freeMb: number | null;
}
export interface RegionProbeResult {
  best: string;
  samples: { region: string; connectMs: number }[];
}
export interface VoiceRuleResult {
  path: string;
  changed: boolean;
  diff: string | null;
}
export interface DiagnosticsExport {
  path: string;
  files: string[];
}
export interface ConnectRequest {
  agent: AgentBrand;
  folder: string;
  resumeSessionId?: string | null;
  continueChat?: boolean;
}
export interface AttachRequest {
  id: string;
  how: ConnHow;
  folder?: string | null;
}
export interface AttachableSession {
  id: string;
  agent: AgentBrand;
  how: ConnHow;
  reach: Reach;
  folder: string;
  title: string | null;
  live: boolean;
  busy: boolean;
  lastActiveMs: number | null;
  preview: string;
}
export interface RecentSession {
  agent: AgentBrand;
  folder: string;
  sessionId: string;
  title: string | null;
  lastUsedMs: number;
}
export interface KiroChatRow {
  sessionId: string;
  title: string;
  folder: string;
  lastActiveMs: number;
  busy: boolean;
  ownedByCli: boolean;
  model: string | null;
}
