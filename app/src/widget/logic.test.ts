import { describe, expect, it } from "vitest";
import type { PersonaStatus } from "../status/statusTable";
import type { PermissionRequest, Phase, TranscriptItem, WidgetMode } from "../types/records";
import { KIRO_CONN } from "../demo/scenes";
import {
  NO_AUTO_EXPAND,
  chooseState,
  currentWork,
  evaluateAutoExpand,
  karaokeShift,
  litWords,
  wordAlignedShift,
  micIconFor,
  pickAnswerOptions,
  pickWidgetLine,
  stopActionFor,
  transformOrigin,
  type AutoExpandInput,
  type AutoExpandState,
  type LineInput,
} from "./logic";

const status = (over: Partial<PersonaStatus> = {}): PersonaStatus => ({ emotion: "listening", tone: "mint", label: "Listening", sub: null, row: 5, ...over });
const base: LineInput = {
  phase: "listening",
  mic: "live",
  youCaption: null,
  wispCaption: null,
  permission: null,
  conn: KIRO_CONN,
  settings: {},
  transcript: [],
};
const req = (over: Partial<PermissionRequest> = {}): PermissionRequest => ({ requestId: "r1", title: "Run npm test", why: "Runs the tests", cwd: "/p", options: [], ...over });
const work = (over: object = {}): TranscriptItem => ({ t: "work", id: "w", turnId: "t", title: "Kiro is working", state: "run", steps: [], startedAt: 1000, ...over }) as TranscriptItem;
const step = (title: string, status: string, now: string | null = null) => ({ id: title, kind: "read", title, status, now }) as never;

describe("the widget's line", () => {
  it.each<[string, Partial<LineInput>, Partial<PersonaStatus>, object]>([
    ["the user's words while heard", { phase: "hearing", youCaption: { text: "add a", stableChars: 3, final: false }, wispCaption: { utteranceId: "u", text: "Hi", cut: null } }, {}, { kind: "you", text: "add a", stableChars: 3 }],
    ["Wisp's words win over a stale caption", { youCaption: { text: "old", stableChars: 3, final: true }, wispCaption: { utteranceId: "u", text: "Hi there", cut: { atWord: 1 } } }, {}, { kind: "karaoke", utteranceId: "u", cutAt: 1 }],
    ["never the user's words while speaking", { phase: "speaking", youCaption: { text: "old", stableChars: 3, final: true } }, { emotion: "speaking" }, { kind: "muted", text: "Kiro CLI" }],
    ["the request's reason", { permission: req() }, { emotion: "asking" }, { kind: "text", text: "Runs the tests" }],
    ["the request's title without a reason", { permission: req({ why: "" }) }, { emotion: "asking" }, { kind: "text", text: "Run npm test" }],
    ["not connected at home", { phase: "home", conn: null }, { emotion: "idle" }, { kind: "muted", text: "Not connected" }],
    ["listening", {}, {}, { kind: "muted", text: "Go ahead — I’m listening" }],
    // There is no local voice to name: an amber listening row is listening all the same.
    ["listening in amber", {}, { tone: "amber" }, { kind: "muted", text: "Go ahead — I’m listening" }],
    // The widget has no banner: a speech service that does not answer is said in its line.
    ["listening, the speech service not answering", { banner: { title: "Deepgram isn't answering", text: "Still trying.", actions: [], key: "voice.degraded" } }, {}, { kind: "muted", text: "Deepgram isn't answering" }],
    ["listening, only the replies unspoken", { banner: { title: "Spoken replies are off for now", text: "x", actions: [], key: "voice.replies" } }, {}, { kind: "muted", text: "Listening · replies may not be spoken" }],
    ["listening under another banner", { banner: { title: "Kiro CLI stopped", text: "x", actions: [], key: null } }, {}, { kind: "muted", text: "Go ahead — I’m listening" }],
    ["a failed connect's reason", { phase: "connecting" }, { emotion: "sad", sub: "kiro-cli was not found" }, { kind: "muted", text: "kiro-cli was not found" }],
    ["push-to-talk at rest, default key", { mic: "ptt-idle" }, { emotion: "resting", row: 12 }, { kind: "muted", text: "Hold Right Alt to talk" }],
    ["push-to-talk at rest, chosen key", { mic: "ptt-idle", settings: { input: { pttKey: "F9" } } }, { emotion: "resting", row: 12 }, { kind: "muted", text: "Hold F9 to talk" }],
    ["push-to-talk at rest, a named key", { mic: "ptt-idle", settings: { input: { pttKey: "CapsLock" } } }, { emotion: "resting", row: 12 }, { kind: "muted", text: "Hold Caps Lock to talk" }],
    ["resting otherwise", { mic: "paused" }, { emotion: "resting", row: 9 }, { kind: "muted", text: "Voice paused while you type" }],
    ["paused for another app", { mic: "paused" }, { emotion: "reading", row: 11, sub: "another app is using the microphone" }, { kind: "muted", text: "another app is using the microphone" }],
    // While the agent works the line is the step's, except when another app holds the microphone.
    ["paused for another app while the agent works", { phase: "working", mic: "paused" }, { emotion: "reading", row: 9, sub: "another app is using the microphone" }, { kind: "muted", text: "another app is using the microphone" }],
    ["paused while typing while the agent works", { phase: "working", mic: "paused" }, { emotion: "reading", row: 9, sub: "Editing b" }, { kind: "muted", text: "Voice paused while you type" }],
    ["connected with nothing listening (no key)", { mic: "off" }, { emotion: "resting", row: 12 }, { kind: "muted", text: "Voice off: type in murmel" }],
    // Why voice is off, as the application's notice said, after its toast faded; over the phase's own line.
    ...(
      [
        ["no key", "toast.deepgramKey", "Add a Deepgram key", "Voice is off: add a Deepgram key in murmel’s Settings"],
        ["no microphone", "toast.audioMic", "murmel can't hear you (x).", "Voice is off: no microphone works. Type in murmel"],
        ["the keyring's wait", "toast.keyringWait", "murmel keeps your Deepgram key in the keyring.", "Voice waits for the keyring: unlock it and voice starts"],
        ["its start failed", "toast.deepgramKey", "no input device.", "Voice could not start (no input device). Type in murmel"],
      ] as const
    ).map(([what, key, text, why]): [string, Partial<LineInput>, Partial<PersonaStatus>, object] => [
      `voice off, ${what}`,
      { phase: "idle", mic: "off", voiceOffWhy: { id: "n", key, text } },
      { emotion: "resting", row: 12, sub: "typing only" },
      { kind: "muted", text: "Voice off: type in murmel", why },
    ]),
    ["mic off, not connected", { mic: "off", conn: null }, { emotion: "resting", row: 12 }, { kind: "muted", text: "Voice paused while you type" }],
    ["muted", { mic: "muted" }, { emotion: "muted" }, { kind: "muted", text: "Mic muted" }],
    ["thinking, no connection", { phase: "thinking", conn: null }, { emotion: "thinking" }, { kind: "muted", text: "Sent to the agent" }],
    ["working: the running step", { phase: "working", transcript: [work({ steps: [step("Read a", "completed"), step("Edit b", "in_progress", "Editing b")] })] }, { emotion: "working", sub: "sub" }, { kind: "muted", text: "Editing b" }],
    ["working without work: the status line", { phase: "working" }, { emotion: "working", sub: "Reading" }, { kind: "muted", text: "Reading" }],
    ["offline", { phase: "offline" }, { emotion: "sad" }, { kind: "muted", text: "Say “restart” or open murmel" }],
    // The table's own second lines name the main window's button: the widget says how to get there.
    ["offline, the table's line", { phase: "offline" }, { emotion: "sad", sub: "say “restart”" }, { kind: "muted", text: "Say “restart” or open murmel" }],
    ["offline with nothing listening", { phase: "offline", mic: "off" }, { emotion: "sad", sub: "click Restart" }, { kind: "muted", text: "Open murmel to restart it" }],
    ["offline with the agent's reason", { phase: "offline" }, { emotion: "sad", sub: "Kiro CLI stopped" }, { kind: "muted", text: "Kiro CLI stopped" }],
    ["anything else without a connection", { phase: "splash", conn: null }, { emotion: "idle" }, { kind: "muted", text: "murmel" }],
  ])("%s", (_name, over, st, want) => {
    expect(pickWidgetLine({ ...base, ...over }, status(st))).toMatchObject(want);
  });
});

describe("current work", () => {
  it.each<[string, TranscriptItem[], object | null]>([
    ["none", [], null],
    ["finished work", [work({ state: "done" })], null],
    ["the last live step's present tense", [work({ steps: [step("A", "in_progress", "Doing A"), step("B", "completed")] })], { text: "Doing A", startedAt: 1000 }],
    ["the last step when none is live", [work({ steps: [step("A", "completed"), step("B", "failed")] })], { text: "B" }],
    ["the work's title without steps", [work()], { text: "Kiro is working" }],
    ["only the last work item counts", [work(), work({ id: "w2", state: "cancelled" })], null],
    // Being replayed from a resumed session's history (no start time): nothing runs now.
    ["a replayed card still being replayed", [work({ startedAt: 0, steps: [step("A", "in_progress", "Doing A")] })], null],
  ])("%s", (_n, transcript, want) => {
    const got = currentWork(transcript);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});

describe("buttons", () => {
  it("stop: by phase", () => {
    const phases: [Phase, string | null][] = [
      ["speaking", "stop_speaking"],
      ["sent", "cancel_turn"],
      ["thinking", "cancel_turn"],
      ["working", "cancel_turn"],
      ["asking", "cancel_turn"],
      ["listening", null],
      ["idle", null],
      ["hearing", null],
    ];
    for (const [p, want] of phases) expect([p, stopActionFor(p)]).toEqual([p, want]);
  });

  it("microphone icon and liveness by state", () => {
    expect(["live", "hearing", "muted", "off", "paused", "ptt-idle", "ptt-hold"].map((m) => micIconFor(m as never))).toEqual([
      { icon: "mic", live: true },
      { icon: "mic", live: true },
      { icon: "micoff", live: false },
      { icon: "micoff", live: false },
      { icon: "micoff", live: false },
      { icon: "hand", live: false },
      { icon: "hand", live: true },
    ]);
  });

  const opt = (kind: string) => ({ optionId: kind, name: kind, kind }) as never;
  it.each<[string, string[], string | null, boolean, string | null, boolean]>([
    ["once kinds first", ["allow_always", "allow_once", "reject_always", "reject_once"], "allow_once", false, "reject_once", false],
    ["only the lasting kinds: the buttons say so", ["allow_always", "reject_always"], "allow_always", true, "reject_always", true],
    ["nothing to send", [], null, false, null, false],
  ])("answer options: %s", (_n, kinds, allow, allowAlways, deny, denyAlways) => {
    const got = pickAnswerOptions(req({ options: kinds.map(opt) }));
    expect([got.allow?.option.kind ?? null, got.allow?.always ?? false, got.deny?.option.kind ?? null, got.deny?.always ?? false]).toEqual([allow, allowAlways, deny, denyAlways]);
  });
});

describe("growing to the card by itself", () => {
  type Step = [input: Partial<AutoExpandInput>, request: WidgetMode | null, recheck?: number | null];
  const input = (over: Partial<AutoExpandInput>): AutoExpandInput => ({ mode: "pill", request: null, phase: "listening", autoExpand: true, reacting: false, now: 0, ...over });
  function run(steps: Step[], start: AutoExpandState = NO_AUTO_EXPAND): AutoExpandState {
    let st = start;
    steps.forEach(([over, want, recheck], i) => {
      const r = evaluateAutoExpand(st, input(over));
      expect([i, r.request]).toEqual([i, want]);
      if (recheck !== undefined) expect([i, r.recheckIn]).toEqual([i, recheck]);
      st = r.state;
    });
    return st;
  }
  const r1 = req();

  it("grows once for a request, then back to the pill at once when the phase is listening", () => {
    run([
      [{ request: r1, phase: "asking" }, "card"],
      [{ request: r1, phase: "asking" }, null], // still waiting for the card
      [{ mode: "card", request: r1, phase: "asking" }, null],
      [{ mode: "card", phase: "working", now: 10 }, null],
      [{ mode: "card", phase: "working", reacting: true, now: 20 }, null],
      [{ mode: "card", phase: "listening", now: 30 }, "pill"],
    ]);
  });

  it("idle waits out the collapse delay from when the request went away", () => {
    run([
      [{ request: r1 }, "card"],
      [{ mode: "card", request: r1 }, null],
      [{ mode: "card", phase: "idle", now: 1000 }, null, 2510],
      [{ mode: "card", phase: "idle", now: 3000 }, null, 510],
      [{ mode: "card", phase: "idle", now: 3500 }, "pill"],
    ]);
  });

  it("from mini returns to mini; a move away from the card forgets where it came from", () => {
    run([
      [{ mode: "mini", request: r1 }, "card"],
      [{ mode: "card", request: r1 }, null],
      [{ mode: "card", phase: "speaking" }, "mini"],
    ]);
    const st = run([
      [{ request: r1 }, "card"],
      [{ mode: "card", request: r1 }, null],
    ]);
    expect(evaluateAutoExpand({ ...st, pending: null }, input({ mode: "mini" })).state.from).toBeNull();
  });

  it("a card the user left does not grow again for that request, but does for the next", () => {
    let st = run([
      [{ request: r1 }, "card"],
      [{ mode: "card", request: r1 }, null],
    ]);
    st = chooseState(st, "pill", r1);
    expect(st.dismissed).toBe("r1");
    st = run([
      [{ mode: "card", request: r1 }, null],
      [{ request: r1 }, null],
      [{ request: req({ requestId: "r2" }) }, "card"],
    ], st);
  });

  it("never grows with the setting off, and forgets a dismissal once no request is pending", () => {
    run([[{ request: r1, autoExpand: false }, null]]);
    const st = evaluateAutoExpand({ ...NO_AUTO_EXPAND, dismissed: "r1" }, input({})).state;
    expect(st.dismissed).toBeNull();
  });
});

describe("small rules", () => {
  it("transform origin by position", () => {
    expect(["topLeft", "topRight", "bottomLeft", "bottomRight", "mini", undefined].map(transformOrigin)).toEqual(["0% 0%", "100% 0%", "0% 100%", "100% 100%", "100% 100%", "100% 100%"]);
  });

  it("lit words: fixed at the cut, kept for another utterance, else counted", () => {
    const count = () => 4;
    expect(litWords({ utteranceId: "u", cutAt: 10 }, 20, null, 0, 3, count)).toBe(10);
    expect(litWords({ utteranceId: "u", cutAt: null }, 20, { utteranceId: "x", wordStartsMs: null }, 0, 3, count)).toBe(3);
    expect(litWords({ utteranceId: "u", cutAt: null }, 20, null, 0, 0, count)).toBe(0);
    expect(litWords({ utteranceId: "u", cutAt: null }, 20, { utteranceId: "u", wordStartsMs: null }, 500, 3, count)).toBe(4);
  });

  it("the slide starts the line on a whole word", () => {
    const starts = [0, 40, 95, 150];
    expect(wordAlignedShift(0, starts)).toBe(0);
    expect(wordAlignedShift(60, starts)).toBe(95);
    expect(wordAlignedShift(95, starts)).toBe(95);
    expect(wordAlignedShift(170, starts)).toBe(170);
  });

  it("the pill's spoken line slides only as far as its text goes", () => {
    expect(karaokeShift(100, 200, 600)).toBe(0);
    expect(karaokeShift(300, 200, 600)).toBe(160);
    expect(karaokeShift(900, 200, 600)).toBe(400);
  });
});
