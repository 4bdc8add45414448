import { describe, expect, it } from "vitest";
import { initialSession } from "../store/session";
import type { TranscriptItem, WorkItem, WorkStep } from "../types/records";
import { filterConfigValues, groupConfigValues } from "./AgentConfig";
import { ariaShortcut, bannerCommand, captionModel, keycapFits, lastPermItem, lastWork, personaSize, personaTopUnder, sessionStats, shortcutOf, toastsThatFit, youAfterLastWork, type CaptionInput } from "./stage";
import { changedFileCount, hasToolDetails, lineDiff, stepDot, stepIcon, stepRightText, toolPartFor, workChipItem, workChipText, workElapsed } from "./work";

const base = (over: Partial<CaptionInput> = {}): CaptionInput => ({ ...initialSession(), phase: "listening", mic: "live", ...over });
const st = (row: number, sub: string | null = null) => ({ row, sub });
const step = (over: Partial<WorkStep> & Pick<WorkStep, "id" | "kind">): WorkStep => ({ title: over.id, status: "completed", ...over });
const work = (over: Partial<WorkItem> = {}): WorkItem => ({ t: "work", id: "w", turnId: "t", title: "", state: "run", steps: [], startedAt: 1000, ...over });
const KIRO = { agent: "kiro" as const, agentLabel: "Kiro CLI", folder: "/w", how: "native-acp" as const, dot: "ok" as const };
const LOG = { id: "openLog", label: "Open log" };
const RESTART_BANNER = { title: "Kiro CLI stopped unexpectedly", text: "y", actions: [{ id: "restart", label: "Restart Kiro CLI" }, LOG] };
const LOOP_BANNER = { title: "Kiro CLI stopped unexpectedly", text: "y", actions: [LOG] };
const REQ = { requestId: "r", title: "t", command: "rm -rf x", why: "", cwd: "/", options: [] };

describe("caption model", () => {
  it.each<[string, Partial<CaptionInput>, ReturnType<typeof st>, boolean, unknown]>([
    ["wisp wins over you", { wispCaption: { utteranceId: "u", text: "hi there", cut: { atWord: 1 } }, youCaption: { text: "yo", stableChars: 0, final: false } }, st(13), false, { kind: "wisp", utteranceId: "u", text: "hi there", cutAtWord: 1 }],
    ["you caption", { youCaption: { text: "open it", stableChars: 4, final: false } }, st(5), false, { kind: "you", text: "open it", stableChars: 4, final: false }],
    ["ended names the configured key", { settings: { shortcuts: { toggleWidget: "Ctrl+Alt+W" } } }, st(0), true, { kind: "hint", text: "Press Ctrl+Alt+W to call me back." }],
    ["ended default key", {}, st(0), true, { kind: "hint", text: "Press Ctrl+Alt+Space to call me back." }],
    ["offline without banner", { phase: "offline" }, st(1), false, { kind: "hint", text: "" }],
    ["offline with banner", { phase: "offline", banner: RESTART_BANNER }, st(1), false, { kind: "hint", text: "Say “restart” or click Restart Kiro CLI" }],
    ["offline with banner, nothing listening", { phase: "offline", mic: "off", conn: KIRO, banner: RESTART_BANNER }, st(1), false, { kind: "hint", text: "Voice is off: click Restart Kiro CLI" }],
    // It kept stopping: the banner has no Restart button, so no hint names one.
    ["offline after it kept stopping", { phase: "offline", banner: LOOP_BANNER }, st(1), false, { kind: "hint", text: "Say “restart” to start Kiro CLI again" }],
    ["offline after it kept stopping, nothing listening", { phase: "offline", mic: "off", conn: KIRO, banner: LOOP_BANNER }, st(1), false, { kind: "hint", text: "" }],
    ["risky needs a click", { permission: { ...REQ, risky: true } }, st(6), false, { kind: "hint", text: "Risky command: click a button to answer" }],
    ["risky by voice while speaking", { permission: { ...REQ, risky: true }, phase: "speaking", settings: { permissions: { riskyNeedsClick: false } } }, st(7), false, { kind: "hint", text: "" }],
    ["plain permission", { permission: { ...REQ, risky: false } }, st(6), false, { kind: "hint", text: "Say “yes” or “no”" }],
    [
      "a permission that can be allowed for good",
      { permission: { ...REQ, risky: false, options: [{ optionId: "a", name: "Always", kind: "allow_always" as const }] } },
      st(6),
      false,
      { kind: "hint", text: "Say “yes”, “no” or “always”" },
    ],
    ["working: the current step's now", { transcript: [work({ steps: [step({ id: "a", kind: "read", status: "in_progress", now: "Reading a.ts" })] })] }, st(9, "sub"), false, { kind: "hint", text: "Reading a.ts…" }],
    ["working: the status sub", { transcript: [] }, st(9, "Kiro is working"), false, { kind: "hint", text: "Kiro is working…" }],
    // Another app's hold on the microphone is the line then, not a step of the work.
    ["working, another app holding the mic", { mic: "paused", transcript: [] }, st(9, "another app is using the microphone"), false, { kind: "hint", text: "" }],
    ["paused while typing", { mic: "paused" }, st(11, "you’re typing"), false, { kind: "hint", text: "Voice is paused while you type. Enter sends." }],
    ["paused for another app", { mic: "paused" }, st(11, "another app is using the microphone"), false, { kind: "hint", text: "Another app is using the microphone. Listening resumes when it’s done; you can type meanwhile." }],
    ["ptt with the key unset", { mode: "ptt" }, st(12), false, { kind: "hint", text: "", keycap: "Right Alt" }],
    // The key by its label, as Settings and the tray name it, not by the setting's name.
    ["ptt with a key chosen", { mode: "ptt", settings: { input: { pttKey: "RightCtrl" } } }, st(12), false, { kind: "hint", text: "", keycap: "Right Ctrl" }],
    ["listening", {}, st(13), false, { kind: "hint", text: "Go ahead, I’m listening" }],
    // Under the banner of a speech service that does not answer, it does not claim to listen.
    ["listening, the speech service not answering", { banner: { title: "Deepgram isn't answering", text: "Still trying.", actions: [], key: "voice.degraded" } }, st(13), false, { kind: "hint", text: "" }],
    ["listening under another banner", { banner: { title: "x", text: "y", actions: [], key: "other" } }, st(13), false, { kind: "hint", text: "Go ahead, I’m listening" }],
    // Only the replies are not spoken: the user is still heard.
    ["listening, only the replies unspoken", { banner: { title: "Spoken replies are off for now", text: "replies are shown, not spoken", actions: [], key: "voice.replies" } }, st(13), false, { kind: "hint", text: "Go ahead, I’m listening" }],
    // Connected, nothing listens (no key): the hints ask for typing and clicks, never for words.
    ["voice off", { mic: "off", conn: KIRO }, st(12), false, { kind: "hint", text: "Voice is off. Type your message below." }],
    // Why, as the application's notice said, once its toast has faded.
    ["voice off without a key", { mic: "off", conn: KIRO, voiceOffWhy: { id: "voice-key", key: "toast.deepgramKey", text: "Add a Deepgram key" } }, st(12), false, { kind: "hint", text: "Voice is off: add a Deepgram key in Settings. Type your message below." }],
    ["voice off without a microphone", { mic: "off", conn: KIRO, voiceOffWhy: { id: "mic", key: "toast.audioMic", text: "murmel can't hear you (x)." } }, st(12), false, { kind: "hint", text: "Voice is off: no microphone works. Listening comes back by itself once one does; type your message below." }],
    ["voice off, its start failed", { mic: "off", conn: KIRO, voiceOffWhy: { id: "voice-key", key: "toast.deepgramKey", text: "no input device." } }, st(12), false, { kind: "hint", text: "Voice is off: it could not start (no input device). Type your message below." }],
    ["voice off, a permission", { mic: "off", conn: KIRO, permission: { ...REQ, risky: false } }, st(6), false, { kind: "hint", text: "Voice is off: click a button to answer" }],
    ["voice off, a prompt sent", { mic: "off", conn: KIRO, phase: "thinking" }, st(8), false, { kind: "hint", text: "Sent to Kiro CLI. Type more if you want, it’ll queue." }],
    ["a prompt sent", { phase: "thinking" }, st(8), false, { kind: "hint", text: "Sent to Kiro CLI. Keep talking if you want, it’ll queue." }],
    // Paused (typing, another app holding the microphone): more words would not be heard either.
    ["a prompt sent, the microphone paused", { phase: "thinking", mic: "paused", conn: KIRO }, st(8), false, { kind: "hint", text: "Sent to Kiro CLI. Type more if you want, it’ll queue." }],
    ["mic off before a connection", { mic: "off" }, st(12), false, { kind: "hint", text: "" }],
  ])("%s", (_, over, status, ended, want) => {
    expect(captionModel(base(over), status, ended, "Kiro CLI")).toEqual(want);
  });
});

describe("stage rules", () => {
  it("sizes Wisp from the stage's height", () => {
    expect(personaSize(600, false, true)).toBe(250);
    expect(personaSize(400, false, true)).toBe(140);
    expect(personaSize(0, true, true)).toBe(190);
    expect(personaSize(500, false, false)).toBe(250);
  });

  // With what stands under Wisp measured, Wisp takes only the room left, so a permission card never
  // reaches under the dock; beside a card in a short window Wisp steps aside.
  it.each([
    // stage height, card shown, dock, height under Wisp, size
    [666, true, true, 300, 174],
    [526, true, true, 300, 0],
    [526, true, true, 200, 134],
    [1000, true, true, 300, 190],
    [526, false, true, 150, 170],
    [400, false, true, 150, 140],
    [666, false, false, 320, 250],
    [526, false, false, 300, 144],
    [526, false, false, 400, 0],
  ] as const)("at %i px, card %s, dock %s, %i px under Wisp: %i", (height, perm, dock, below, want) => {
    expect(personaSize(height, perm, dock, below)).toBe(want);
  });

  // Under a problem banner Wisp stands below it and takes the room left, stepping aside when too
  // little is; a banner that ends above Wisp's margin changes nothing.
  it.each([
    // stage height, where the banner ends, height under Wisp, Wisp's top, size
    [526, 0, 150, 74, 170],
    [526, 40, 150, 74, 170],
    [526, 121, 150, 133, 111],
    [526, 121, 230, 133, 0],
    [926, 121, 150, 133, 250],
  ] as const)("at %i px, a banner ending at %i, %i px under Wisp: top %i, size %i", (height, bannerBottom, below, top, size) => {
    const at = personaTopUnder(false, bannerBottom);
    expect([at, personaSize(height, false, true, below, at)]).toEqual([top, size]);
  });

  // The push-to-talk key cap stands at the stage's lower left only where it is clear of Wisp, the
  // status and the caption above it.
  it.each([
    // stage height, card shown, Wisp's size, height under Wisp, shown
    [666, false, 250, 120, true],
    [526, false, 170, 150, false],
    [900, false, 250, 300, true],
    [666, true, 0, 420, false],
    [0, false, 250, 120, true],
  ] as const)("key cap at %i px, card %s, Wisp %i, %i px under it: %s", (height, perm, persona, below, want) => {
    expect(keycapFits(height, perm, persona, below)).toBe(want);
  });

  // Toasts above the dock: the cards from the top that end within the room show, the rest wait in
  // order (a later card never jumps a waiting one); one always shows, so the queue keeps moving,
  // unless what they would cover is a card waiting for the user.
  it.each([
    // room, bottom edges of the cards, keep one, how many show
    [400, [60, 128, 196, 264], true, 4],
    [200, [60, 128, 196, 264], true, 3],
    [196, [60, 128, 196, 264], true, 3],
    [150, [60, 180, 190], true, 1],
    [40, [60, 128], true, 1],
    [40, [60, 128], false, 0],
    [-20, [60], false, 0],
    [130, [60, 128], false, 2],
    [0, [], true, 0],
  ] as const)("toasts in %i px with cards ending at %j (keep one: %s): %i show", (room, bottoms, keepOne, want) => {
    expect(toastsThatFit(room, bottoms, keepOne)).toBe(want);
  });

  it("names the configured shortcuts, in aria spelling", () => {
    expect(shortcutOf({}, "muteMic")).toBe("Ctrl+Shift+M");
    expect(shortcutOf({ shortcuts: { muteMic: "Alt+F9" } }, "muteMic")).toBe("Alt+F9");
    expect(ariaShortcut("Ctrl+Shift+M")).toBe("Control+Shift+M");
  });

  it("counts the ended session's figures", () => {
    expect(sessionStats([])).toEqual({ talkingMs: 0, turns: 0, files: 0 });
    const edit = (id: string) => step({ id, kind: "edit", diffs: [{ path: "a.ts", oldText: "", newText: "x" }] });
    const items: TranscriptItem[] = [
      { t: "you", id: "y", text: "x", via: "voice", at: 10_000 },
      work({ id: "w1", steps: [edit("1")], startedAt: 11_000, endedAt: 20_000 }),
      work({ id: "w2", steps: [edit("2")], startedAt: 30_000, endedAt: 75_000 }),
    ];
    expect(sessionStats(items)).toEqual({ talkingMs: 65_000, turns: 1, files: 1 });
    expect(sessionStats([...items, { t: "agent", id: "a", say: "x", sayOrigin: "floor", files: 3, at: 12_000 }]).files).toBe(3);
    // Replayed history has no times (0): it is not this run's, so it neither stretches the span back
    // to 1970 nor adds its turns and changed files.
    const replayed: TranscriptItem[] = [
      ...Array.from({ length: 10 }, (_, i): TranscriptItem => ({ t: "you", id: `y0-${i}`, text: "old", via: "typed", at: 0 })),
      work({ id: "w0", steps: [edit("0"), step({ id: "b", kind: "edit", diffs: [{ path: "b.ts", oldText: "", newText: "x" }] })], startedAt: 0, endedAt: null }),
      { t: "agent", id: "a0", say: "", sayOrigin: "say-tag", files: 4, at: 0 },
    ];
    expect(sessionStats([...replayed, ...items])).toEqual({ talkingMs: 65_000, turns: 1, files: 1 });
  });

  it("maps banner actions to commands", () => {
    const conn = { agent: "kiro", agentLabel: "Kiro CLI", folder: "/w", how: "native-acp", dot: "ok", sessionId: null, title: null } as const;
    expect(bannerCommand("restart", conn)).toEqual({ cmd: "restart_agent" });
    expect(bannerCommand("openLog", null)).toEqual({ cmd: "open_log" });
    expect(bannerCommand("Reconnect", null)).toBeNull();
    expect(bannerCommand("Reconnect", conn)).toEqual({ cmd: "connect", args: { request: { agent: "kiro", folder: "/w" } } });
  });
});

describe("work chip", () => {
  const done = work({ state: "done", steps: [step({ id: "a", kind: "read" })], endedAt: 5000 });
  it("follows an active reaction, not a stale record", () => {
    const s = { transcript: [done], phase: "listening" as const };
    expect(workChipItem({ ...s, reaction: { emotion: "happy", until: 2000 } }, false, 1000)).toBe(done);
    expect(workChipItem({ ...s, reaction: { emotion: "happy", until: 2000 } }, false, 2500)).toBeNull();
    expect(workChipItem({ ...s, reaction: null, phase: "speaking" }, false, 0)).toBe(done);
    expect(workChipItem({ ...s, reaction: null, transcript: [done, { t: "you", id: "y", text: "x", via: "voice", at: 1 }], phase: "thinking" }, false, 0)).toBeNull();
    expect(workChipItem({ ...s, reaction: null, transcript: [work()] }, true, 0)).toBeNull();
    // Right after a resume (greeted, or speaking) the replayed history's cards (no start time) are not this
    // run's work: no "Done" of an earlier run, and no running card with a stop button while it replays.
    const old = work({ id: "w0", state: "done", steps: done.steps, startedAt: 0, endedAt: null });
    const replaying = work({ id: "w1", startedAt: 0 });
    for (const transcript of [[old], [old, replaying]]) {
      expect(workChipItem({ transcript, phase: "listening", reaction: { emotion: "waving", until: 2000 } }, false, 1000)).toBeNull();
      expect(workChipItem({ transcript, phase: "speaking", reaction: null }, false, 0)).toBeNull();
    }
  });

  it("picks what the stage reads of the transcript", () => {
    const you: TranscriptItem = { t: "you", id: "y", text: "x", via: "voice", at: 1 };
    const agent: TranscriptItem = { t: "agent", id: "a", say: "m", sayOrigin: "floor", at: 2 };
    const perm: TranscriptItem = { t: "perm", id: "p", requestId: "r", command: "ls", state: "approved", at: 3 };
    const older = work({ id: "w0" });
    const replayed = work({ id: "wr", state: "done", startedAt: 0, endedAt: null });
    // [transcript, last work, a prompt after it, last permission record]
    const cases: [TranscriptItem[], WorkItem | null, boolean, TranscriptItem | null][] = [
      [[], null, false, null],
      [[you, agent], null, true, null],
      [[older, you, done, agent], done, false, null],
      [[done, agent, you], done, true, null],
      [[done, you, perm], done, true, perm],
      [[perm, done], done, false, null],
      // A card replayed from a resumed session's history is not this run's work.
      [[replayed], null, false, null],
      [[replayed, you], null, true, null],
      [[done, you, replayed], done, true, null],
    ];
    for (const [transcript, w, after, p] of cases) {
      expect(lastWork(transcript)).toBe(w);
      expect(youAfterLastWork(transcript)).toBe(after);
      expect(lastPermItem(transcript)).toBe(p);
    }
  });

  it("reads the item's progress", () => {
    const wait = step({ id: "b", kind: "execute", status: "waiting_permission" });
    expect(workChipText(work({ steps: [wait] }), "Kiro CLI")).toEqual({ title: "Kiro CLI is working", now: "Needs your OK" });
    expect(workChipText(work(), "Kiro CLI")).toEqual({ title: "Kiro CLI is working", now: "Planning" });
    const edits = [step({ id: "1", kind: "edit", locations: [{ path: "a.ts", line: 1 }] }), step({ id: "2", kind: "edit", diffs: [{ path: "a.ts", oldText: "", newText: "" }] }), step({ id: "3", kind: "read" })];
    expect(workChipText(work({ state: "done", steps: edits }), "x")).toEqual({ title: "Done", now: "3 steps · 1 file changed" });
    expect(workChipText(work({ state: "cancel", steps: [edits[2]] }), "x")).toEqual({ title: "Cancelled", now: "1 step" });
    expect(workChipText(work({ state: "error" }), "x")).toEqual({ title: "Failed", now: null });
    expect(changedFileCount(edits)).toBe(1);
    // [card, now, elapsed]: running counts to now, finished to its end; null where not known, never up to now.
    const elapsed: [Partial<WorkItem>, number, number | null][] = [
      [{ startedAt: 1000 }, 66_000, 65_000],
      [{ state: "done", startedAt: 1000, endedAt: 31_000 }, 9e9, 30_000],
      [{ state: "done", startedAt: 1000, endedAt: 500 }, 9e9, 0],
      [{ state: "done", startedAt: 1000, endedAt: null }, 9e9, null],
      [{ state: "cancel", startedAt: 1000 }, 9e9, null],
      [{ state: "done", startedAt: 0, endedAt: null }, 9e9, null],
      [{ startedAt: 0 }, 9e9, null],
    ];
    for (const [over, now, want] of elapsed) expect(workElapsed(work(over), now), JSON.stringify(over)).toBe(want);
  });

  it("gives each step its dot, icon and right-hand text", () => {
    expect(stepIcon({ kind: "execute", command: "npm test", title: "" })).toBe("play");
    expect(stepIcon({ kind: "execute", command: "npm run tests", title: "" })).toBe("term");
    expect(stepIcon({ kind: "execute", command: null, title: "Test all" })).toBe("term");
    expect(stepDot("waiting_permission")).toBe("wait");
    expect(stepRightText(step({ id: "x", kind: "read", durationMs: 2400 }))).toBe("2.4s");
    expect(stepRightText(step({ id: "x", kind: "read", status: "failed" }))).toBe("failed");
  });
});

describe("tool details", () => {
  it("opens only steps with something to show, with a part cached per step record", () => {
    expect(hasToolDetails(step({ id: "e", kind: "execute" }))).toBe(false);
    const onlyOut = step({ id: "e", kind: "execute", title: "Ran it", output: "ok" });
    expect(hasToolDetails(onlyOut)).toBe(true);
    expect(toolPartFor(onlyOut)).toMatchObject({ type: "tool-Bash", state: "output-available", input: { command: "Ran it" }, output: { stdout: "ok" } });
    expect(toolPartFor(onlyOut)).toBe(toolPartFor(onlyOut));
    expect(toolPartFor({ ...onlyOut })).not.toBe(toolPartFor(onlyOut));
    expect(hasToolDetails(step({ id: "d", kind: "edit" }))).toBe(false);
    const created = step({ id: "n", kind: "edit", status: "waiting_permission", diffs: [{ path: "src/new.ts", oldText: null, newText: "a\nb" }] });
    expect(toolPartFor(created)).toMatchObject({ type: "tool-Write", state: "input-available", input: { file_path: "src/new.ts", content: "a\nb" } });
    expect(toolPartFor(step({ id: "f", kind: "execute", command: "x", status: "failed", output: "boom" })).errorText).toBe("boom");
    expect(toolPartFor(step({ id: "p", kind: "execute", command: "x", status: "pending" })).state).toBe("input-streaming");
  });

  it("diffs lines; a new file is every line added", () => {
    expect(lineDiff("", "a\nb").map((l) => l.op)).toEqual(["+", "+"]);
    expect(lineDiff("a\nb\nc", "a\nx\nc")).toEqual([
      { op: " ", text: "a" },
      { op: "-", text: "b" },
      { op: "+", text: "x" },
      { op: " ", text: "c" },
    ]);
  });
});

describe("agent options", () => {
  const v = (value: string, name: string, group: string | null = null) => ({ value, name, group });
  it("filters by every word and groups by provider", () => {
    const vals = [v("claude-sonnet-4", "Sonnet"), v("claude-haiku-4", "Haiku")];
    expect(filterConfigValues(vals, "son 4").map((x) => x.value)).toEqual(["claude-sonnet-4"]);
    expect(filterConfigValues(vals, "  ")).toHaveLength(2);
    expect(groupConfigValues([v("openrouter/x", "X", "openrouter"), v("gpt", "GPT")]).map((g) => g.heading)).toEqual(["openrouter", "Other"]);
    expect(groupConfigValues([v("gpt", "GPT")]).map((g) => g.heading)).toEqual([null]);
    expect(groupConfigValues([])).toEqual([]);
  });
});
