import type { HotFrame, SessionSnapshot, UiEventBody } from "../types/records";

export type Cue =
  | { at: number; kind: "event"; event: UiEventBody }
  | { at: number; kind: "hot"; frame: HotFrame }
  | { at: number; kind: "hotStream"; until: number; everyMs: number; gen: (elapsedMs: number) => HotFrame };

export interface ScenarioControl {
  emit(event: UiEventBody): void;
  hot(frame: HotFrame): void;
  now(): number;
  later(ms: number, fn: () => void): void;
}

export type CommandAnswer = { result: unknown } | void | undefined;

export interface Scenario {
  id: string;
  title: string;
  description?: string;
  scene?: number;
  done?: boolean;
  page?: string;
  window?: "widget";
  snapshot: SessionSnapshot;
  cues: Cue[];
  loopAfterMs?: number;
  onCommand?: (cmd: string, args: Record<string, unknown>, ctl: ScenarioControl) => CommandAnswer;
}
