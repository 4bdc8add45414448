// Sequence rules for a window's ordered events. The application numbers with an unsigned 32-bit
// counter that skips 0, so 4294967295 is followed by 1; comparisons here are on that ring.
import type { UiEvent } from "../types/records";
import { reduceEvent, type Batch, type SessionState } from "../store/session";

export const SEQ_MAX = 0xffffffff;
const RING = SEQ_MAX; // values 1..SEQ_MAX

export function nextSeq(seq: number): number {
  return seq >= SEQ_MAX ? 1 : seq + 1;
}

/** True when `a` comes after `b` on the ring (within half of it). */
export function seqAfter(a: number, b: number): boolean {
  if (b === 0) return a !== 0;
  const d = (((a - b) % RING) + RING) % RING;
  return d !== 0 && d < RING / 2;
}

export type SequenceResult =
  | { kind: "applied"; state: SessionState }
  | { kind: "stale"; state: SessionState }
  | { kind: "gap"; state: SessionState; expected: number; got: number };

export function sequenceEvent(state: SessionState, event: UiEvent, now: number, batch?: Batch): SequenceResult {
  if (event.type === "snapshot") return { kind: "applied", state: reduceEvent(state, event, now, batch) };
  const expected = nextSeq(state.seq);
  if (!state.synced) return { kind: "gap", state, expected, got: event.seq };
  if (event.seq === expected) return { kind: "applied", state: reduceEvent(state, event, now, batch) };
  if (!seqAfter(event.seq, state.seq)) return { kind: "stale", state };
  return { kind: "gap", state, expected, got: event.seq };
}
