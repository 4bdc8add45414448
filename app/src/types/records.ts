// The application's wire records, from `src/bindings.ts` alone: re-exported here, with the item shapes
// picked out by their tag and the looser form a demo scenario writes events in.

import type { TranscriptItem, UiEvent } from "../bindings";

export type {
  SessionSnapshot,
  Settings,
  Toast,
  TranscriptItem,
  UiEvent,
  AgentBrand,
  AgentProgramState,
  AgentPrograms,
  AgentConfigKind,
  AgentConfigOption,
  AgentConfigValue,
  Banner,
  BannerAction,
  CaptionCut,
  ConnDot,
  ConnHow,
  ConnInfo,
  ConnectTarget,
  ConnectWay,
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
  // Command arguments and results
  AppInfo,
  AttachRequest,
  AttachableSession,
  AudioDevice,
  AudioDevices,
  CmdError,
  CmdErrorKind,
  ConnectRequest,
  DiagnosticsExport,
  KeyStatus,
  KeyTestOutcome,
  KeyTestResult,
  KiroChatRow,
  PackInfo,
  PackState,
  PackStatus,
  PathLink,
  PathStatus,
  PreviewTurn,
  Reach,
  ReachRemedy,
  RecentSession,
  RecordedKey,
  RegionProbeResult,
  RegionSample,
  SessionPreview,
  VoiceRuleResult,
} from "../bindings";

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
