// The application's wire records. Those the bindings generator exports are re-exported from
// `src/bindings.ts`; the rest are hand-written: records of commands not generated yet, and the few
// shapes the pages build more loosely than the application writes them (scenario events, partial
// settings, items without a time).

import type {
  AgentBrand,
  AgentConfigOption,
  Banner,
  CaptionCut,
  ConnHow,
  ConnInfo,
  EngineInfo,
  InputMode,
  MicState,
  PermState,
  PermVia,
  PermissionRequest,
  Phase,
  PlanEntry,
  ReactionEmotion,
  SayOrigin,
  Screen,
  SysIcon,
  ToastTone,
  TranscriptPatch,
  WidgetMode,
  WispCaption,
  WorkState,
  WorkStep,
  YouCaption,
  YouVia,
} from "../bindings";

export type {
  AgentBrand,
  AgentConfigKind,
  AgentConfigOption,
  AgentConfigValue,
  Banner,
  BannerAction,
  CaptionCut,
  ConnDot,
  ConnHow,
  ConnInfo,
  EngineInfo,
  EngineKind,
  HotFrame,
  HotTts,
  InputMode,
  MicState,
  PermChoice,
  PermOption,
  PermOptionKind,
  PermState,
  PermVia,
  PermissionRequest,
  Phase,
  PlanEntry,
  PlanStatus,
  ReactionEmotion,
  SayOrigin,
  Screen,
  StepDiff,
  StepKind,
  StepLocation,
  StepStatus,
  SysIcon,
  ToastTone,
  Tone,
  TranscriptPatch,
  WidgetMode,
  WispCaption,
  WispEmotion,
  WorkState,
  WorkStep,
  YouCaption,
  YouVia,
} from "../bindings";

export type ReachRemedy = "restartWithMrm" | "busyElsewhere" | "openCodeServiceDown";
export type Reach =
  | { kind: "attached" }
  | { kind: "ready"; via: ConnHow }
  | { kind: "needsSetup"; remedy: ReachRemedy }
  | { kind: "dormant" };

export interface Toast {
  id: string;
  tone: ToastTone;
  icon: string | null;
  title: string;
  text: string;
  ttlMs?: number | null;
  key?: string | null;
}

// Transcript records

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
