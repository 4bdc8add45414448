import type { CmdError, HotFrame, UiEvent } from "../types/records";

export type EventCallback = (event: UiEvent) => void;
export type FrameCallback = (frame: HotFrame) => void;

/** The page's link to the application. */
export interface Bridge {
  /** "fake" for the demo bridge. */
  readonly kind: string;
  subscribe(onEvent: EventCallback, onFrame: FrameCallback): Promise<() => void>;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
}

/** The application's error record: both members present. A shell refusal is plain text instead. */
export function isCmdError(value: unknown): value is CmdError {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as CmdError).kind === "string" &&
    typeof (value as CmdError).message === "string"
  );
}

/** A failure as text for the console. */
export function describeFailure(err: unknown): string {
  if (isCmdError(err)) return `${err.kind}: ${err.message}`;
  if (err instanceof Error) return err.message;
  return String(err);
}
