// The application's wire records. Those the bindings generator exports come from `src/bindings.ts`
// alone and are re-exported here, with the item shapes picked out by their tag and the looser form
// a demo scenario writes events in; the rest are hand-written: records of commands not generated yet.

import type { AgentBrand, ConnHow, TranscriptItem, UiEvent } from "../bindings";

export type {
  SessionSnapshot,
  Settings,
  Toast,
  TranscriptItem,
  UiEvent,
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

export type SysItem = Extract<TranscriptItem, { t: "sys" }>;
export type YouItem = Extract<TranscriptItem, { t: "you" }>;
export type AgentItem = Extract<TranscriptItem, { t: "agent" }>;
export type WorkItem = Extract<TranscriptItem, { t: "work" }>;
export type PermItem = Extract<TranscriptItem, { t: "perm" }>;

/** A record as a page or a demo scenario writes it: the fields the wire may send as null can be left out. */
export type Lenient<T> = T extends unknown
  ? { [K in keyof T as null extends T[K] ? never : K]: T[K] } & { [K in keyof T as null extends T[K] ? K : never]?: T[K] }
  : never;
type Body<E> = E extends { type: "youCaption" }
  ? Lenient<Omit<E, "seq">> & { utteranceId?: string | null } // scenarios name the utterance; the wire drops it
  : Lenient<Omit<E, "seq">>;
/** An event as a scenario writes it, before it is numbered. */
export type UiEventBody = Body<UiEvent>;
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
