import { describe, expect, it } from "vitest";
import type { UiEvent } from "../types/records";
import { initialSession, type SessionState } from "../store/session";
import { nextSeq, SEQ_MAX, sequenceEvent } from "./sequence";

const mic = (seq: number): UiEvent => ({ type: "mic", seq, mic: "muted" });
const snap = (seq: number): UiEvent => ({
  type: "snapshot",
  seq,
  state: {
    phase: "idle",
    mic: "live",
    mode: "handsfree",
    engine: { kind: "deepgram", stt: "s", tts: "t" },
    transcript: [],
    settings: {},
  },
});
const mirror = (seq: number, synced = true): SessionState => ({ ...initialSession(), seq, synced });

describe("sequenceEvent", () => {
  it.each<[string, SessionState, UiEvent, string, number]>([
    ["the next number applies", mirror(10), mic(11), "applied", 11],
    ["a repeated number is stale", mirror(10), mic(10), "stale", 10],
    ["an older number is stale", mirror(10), mic(3), "stale", 10],
    ["a jump forward is a gap", mirror(10), mic(13), "gap", 10],
    ["before the first snapshot everything is a gap", mirror(0, false), mic(1), "gap", 0],
    ["a snapshot always applies, even with a lower number", mirror(10), snap(4), "applied", 4],
    ["a snapshot applies to an unsynced mirror", mirror(0, false), snap(7), "applied", 7],
    ["1 follows 4294967295", mirror(SEQ_MAX), mic(1), "applied", 1],
    ["2 after 4294967295 is a gap", mirror(SEQ_MAX), mic(2), "gap", SEQ_MAX],
    ["4294967295 after a wrap to 1 is stale", mirror(1), mic(SEQ_MAX), "stale", 1],
    ["numbers just before the wrap are stale after it", mirror(3), mic(SEQ_MAX - 5), "stale", 3],
    ["a jump across the wrap is a gap", mirror(SEQ_MAX - 1), mic(5), "gap", SEQ_MAX - 1],
  ])("%s", (_name, state, event, kind, seq) => {
    const r = sequenceEvent(state, event, 0);
    expect(r.kind).toBe(kind);
    expect(r.state.seq).toBe(seq);
    if (r.kind === "gap") expect([r.expected, r.got]).toEqual([nextSeq(state.seq), event.seq]);
    if (r.kind !== "applied") expect(r.state).toBe(state);
  });

  it("keeps applying events after the wrap", () => {
    let s = mirror(SEQ_MAX - 1);
    for (const seq of [SEQ_MAX, 1, 2, 3]) {
      const r = sequenceEvent(s, mic(seq), 0);
      expect(r.kind).toBe("applied");
      s = r.state;
    }
    expect(s.seq).toBe(3);
  });
});
