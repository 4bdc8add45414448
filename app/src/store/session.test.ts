import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it, vi } from "vitest";
import type { SessionSnapshot, Toast, TranscriptItem, TranscriptPatch, UiEvent, UiEventBody, WorkItem } from "../types/records";
import {
  createSessionStore,
  dismissToast,
  initialSession,
  reduceEvent,
  screenForPhase,
  voiceOffCause,
  type SessionState,
} from "./session";

interface PatchCase {
  name: string;
  before: TranscriptItem[];
  id: string;
  patch: TranscriptPatch;
  after: TranscriptItem[];
  changed: boolean;
}
const fixture = JSON.parse(
  readFileSync(resolve(import.meta.dirname, "../../../testdata/transcript-patch/cases.json"), "utf8"),
) as { cases: PatchCase[] };

let n = 0;
const ev = (body: UiEventBody): UiEvent => ({ ...body, seq: ++n }) as UiEvent;

const snapshot = (over: Partial<SessionSnapshot> = {}): SessionSnapshot => ({
  phase: "listening",
  sub: null,
  mic: "live",
  mode: "handsfree",
  engine: { kind: "deepgram", stt: "Deepgram Flux", tts: "Flux TTS", latencyMs: 142, voice: "Kit" },
  conn: null,
  youCaption: null,
  wispCaption: null,
  transcript: [],
  permission: null,
  settings: { schemaVersion: 1 },
  screen: "session",
  ...over,
});

const synced = (over: Partial<SessionSnapshot> = {}) => reduceEvent(initialSession(), ev({ type: "snapshot", state: snapshot(over) }), 0);

describe("transcript patches (shared cases)", () => {
  it.each(fixture.cases.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const before = { ...initialSession(), synced: true, transcript: c.before };
    const after = reduceEvent(before, { type: "transcriptPatch", seq: 1, id: c.id, patch: c.patch }, 0);
    expect(after.transcript).toEqual(c.after);
    // Unchanged means the very same list, so selectors see no change.
    expect(after.transcript === c.before).toBe(!c.changed);
    expect(after.seq).toBe(1);
  });

  it("patches the later of two items with the same id", () => {
    const a = { t: "sys", id: "x", icon: "link", text: "one", key: null, at: 1 } as TranscriptItem;
    const b = { ...a, text: "two" } as TranscriptItem;
    const s = reduceEvent({ ...initialSession(), transcript: [a, b] }, ev({ type: "transcriptPatch", id: "x", patch: { t: "sys", text: "new" } }), 0);
    expect(s.transcript.map((i) => (i as { text: string }).text)).toEqual(["one", "new"]);
  });
});

describe("reduceEvent by event type", () => {
  const base = synced();
  const work: WorkItem = { t: "work", id: "w", turnId: "t", title: "Working", state: "run", steps: [], plan: null, startedAt: 1, endedAt: null };
  const withWork = { ...base, transcript: [work] };

  it.each<[string, SessionState, UiEventBody, Partial<SessionState>]>([
    ["phase with sub", base, { type: "phase", phase: "thinking", sub: "Kiro is thinking" }, { phase: "thinking", sub: "Kiro is thinking", screen: "session" }],
    ["phase without sub", { ...base, sub: "x" }, { type: "phase", phase: "idle", sub: null }, { phase: "idle", sub: null }],
    ["mic", base, { type: "mic", mic: "muted" }, { mic: "muted" }],
    ["mode", base, { type: "mode", mode: "ptt" }, { mode: "ptt" }],
    ["engine drops the reason", base, { type: "engine", engine: { kind: "local", stt: "a", tts: "b" }, reason: "timeout" }, { engine: { kind: "local", stt: "a", tts: "b" } }],
    [
      "conn cleared, the last one kept",
      reduceEvent(base, ev({ type: "conn", conn: { agent: "kiro", agentLabel: "Kiro", folder: "f", how: "native-acp", dot: "ok" } }), 0),
      { type: "conn", conn: null },
      { conn: null, lastConn: { agent: "kiro", agentLabel: "Kiro", folder: "f", how: "native-acp", dot: "ok" } },
    ],
    ["conn set becomes the last one", base, { type: "conn", conn: { agent: "opencode", agentLabel: "OpenCode", folder: "g", how: "native-acp", dot: "ok" } }, { lastConn: { agent: "opencode", agentLabel: "OpenCode", folder: "g", how: "native-acp", dot: "ok" } }],
    ["youCaption kept without utteranceId", base, { type: "youCaption", text: "hi there", stableChars: 3, final: false, utteranceId: "u1" }, { youCaption: { text: "hi there", stableChars: 3, final: false } }],
    ["empty youCaption clears", { ...base, youCaption: { text: "x", stableChars: 0, final: false } }, { type: "youCaption", text: "", stableChars: 0, final: true }, { youCaption: null }],
    ["wispCaption", base, { type: "wispCaption", utteranceId: "u3", text: "Hello", cut: { atWord: 1 } }, { wispCaption: { utteranceId: "u3", text: "Hello", cut: { atWord: 1 } } }],
    ["permission cleared", base, { type: "permission", request: null }, { permission: null }],
    ["banner", base, { type: "banner", banner: { title: "T", text: "x", actions: [], key: null } }, { banner: { title: "T", text: "x", actions: [], key: null } }],
    ["settings replaced whole", { ...base, settings: { schemaVersion: 1, ui: { theme: "dark" } } }, { type: "settings", settings: { schemaVersion: 2 } }, { settings: { schemaVersion: 2 } }],
    ["navigate to the same screen still counts", base, { type: "navigate", screen: "session" }, { screen: "session", navCount: base.navCount + 1 }],
    ["widgetMode", base, { type: "widgetMode", mode: "card" }, { widgetMode: "card" }],
    ["agentConfig replaced", base, { type: "agentConfig", options: [] }, { agentConfig: [] }],
    [
      "composerDraft goes after what is typed, keeping the turn's span",
      { ...base, composer: { text: "and", spans: [] } },
      { type: "composerDraft", text: "fix th", draft: 2 },
      { composer: { text: "and fix th", spans: [{ draft: 2, start: 4, end: 10 }] } },
    ],
    [
      "a turn's revised words take the place of its words",
      { ...base, composer: { text: "fix th", spans: [{ draft: 2, start: 0, end: 6 }] } },
      { type: "composerDraft", text: "bug", draft: 2, revised: "fix the bug" },
      { composer: { text: "fix the bug", spans: [{ draft: 2, start: 0, end: 11 }] } },
    ],
    [
      "transcriptClear clears captions; the composer keeps its text (a prompt given back survives a reconnect), not its spans",
      { ...withWork, youCaption: { text: "a", stableChars: 0, final: false }, wispCaption: { utteranceId: "u", text: "b", cut: null }, composer: { text: "fix th", spans: [{ draft: 2, start: 0, end: 6 }] } },
      { type: "transcriptClear" },
      { transcript: [], youCaption: null, wispCaption: null, composer: { text: "fix th", spans: [] } },
    ],
    ["workPlan replaces the plan", withWork, { type: "workPlan", workId: "w", plan: [{ content: "a", status: "pending" }] }, { transcript: [{ ...work, plan: [{ content: "a", status: "pending" }] }] }],
    ["workPlan on a missing id changes nothing", withWork, { type: "workPlan", workId: "nope", plan: [] }, { transcript: withWork.transcript }],
  ])("%s", (_name, before, body, expected) => {
    const e = ev(body);
    const after = reduceEvent(before, e, 1000);
    expect(after).toMatchObject({ ...expected, seq: e.seq });
    expect(after).not.toBe(before);
  });

  it("reaction ends at the given time plus its ttl", () => {
    expect(reduceEvent(base, ev({ type: "reaction", emotion: "happy", ttlMs: 1600 }), 500).reaction).toEqual({ emotion: "happy", until: 2100 });
  });

  it("transcriptAppend replaces an item with the same id in place, else appends", () => {
    const a: TranscriptItem = { t: "you", id: "y1", text: "a", via: "voice", at: 1 };
    const b: TranscriptItem = { t: "you", id: "y2", text: "b", via: "voice", at: 2 };
    let s = reduceEvent(base, ev({ type: "transcriptAppend", item: a }), 0);
    s = reduceEvent(s, ev({ type: "transcriptAppend", item: b }), 0);
    s = reduceEvent(s, ev({ type: "transcriptAppend", item: { ...a, text: "A" } }), 0);
    expect(s.transcript.map((i) => (i as { text: string }).text)).toEqual(["A", "b"]);
  });

  it("workStep appends a new step and merges into the first with the same id", () => {
    const step = { id: "s1", kind: "read", title: "Read a", status: "in_progress" } as const;
    let s = reduceEvent(withWork, ev({ type: "workStep", workId: "w", step }), 0);
    s = reduceEvent(s, ev({ type: "workStep", workId: "w", step: { ...step, id: "s2" } }), 0);
    s = reduceEvent(s, ev({ type: "workStep", workId: "w", step: { id: "s1", kind: "read", title: "Read a", status: "completed", durationMs: 5 } }), 0);
    const w = s.transcript[0] as WorkItem;
    expect(w.steps.map((x) => [x.id, x.status])).toEqual([["s1", "completed"], ["s2", "in_progress"]]);
    expect(w.steps[0].durationMs).toBe(5);
    // A step for an item that is not a work card changes nothing but the number.
    const other = reduceEvent(base, ev({ type: "workStep", workId: "w", step }), 0);
    expect(other.transcript).toBe(base.transcript);
  });

  it("keeps the last four toasts; a repeated id moves to the end with its new content", () => {
    const toast = (id: string, title = id): Toast => ({ id, tone: "brand", icon: "", title, text: "", ttlMs: null, key: null });
    let s = base;
    for (const id of ["a", "b", "c", "d", "e"]) s = reduceEvent(s, ev({ type: "toast", toast: toast(id) }), 0);
    expect(s.toasts.map((t) => t.id)).toEqual(["b", "c", "d", "e"]);
    s = reduceEvent(s, ev({ type: "toast", toast: toast("c", "again") }), 0);
    expect(s.toasts.map((t) => t.id)).toEqual(["b", "d", "e", "c"]);
    expect(s.toasts[3].title).toBe("again");
    // One that stays no time takes its id's toast down and shows nothing itself.
    s = reduceEvent(s, ev({ type: "toast", toast: { ...toast("d", "gone"), ttlMs: 0 } }), 0);
    expect(s.toasts.map((t) => t.id)).toEqual(["b", "e", "c"]);
    s = reduceEvent(s, ev({ type: "toast", toast: { ...toast("z"), ttlMs: 0 } }), 0);
    expect(s.toasts.map((t) => t.id)).toEqual(["b", "e", "c"]);
  });

  it("keeps the parts an event does not touch", () => {
    const s = reduceEvent(withWork, ev({ type: "mic", mic: "paused" }), 0);
    expect(s.transcript).toBe(withWork.transcript);
    expect(s.settings).toBe(withWork.settings);
    expect(s.engine).toBe(withWork.engine);
  });
});

describe("snapshot merge", () => {
  it("counts a navigation only when the screen changes", () => {
    const first = synced({ screen: "home", phase: "home" });
    expect(first.navCount).toBe(1);
    expect(reduceEvent(first, ev({ type: "snapshot", state: snapshot({ screen: "home", phase: "home" }) }), 0).navCount).toBe(1);
    expect(reduceEvent(first, ev({ type: "snapshot", state: snapshot({ screen: "session" }) }), 0).navCount).toBe(2);
  });

  it.each([
    ["thinking", "session"],
    ["home", "home"],
    ["connecting", "connecting"],
    ["ended", "ended"],
    ["asking", "session"],
  ] as const)("without a screen, phase %s shows %s", (phase, screen) => {
    const s = reduceEvent(initialSession(), ev({ type: "snapshot", state: snapshot({ phase, screen: undefined }) }), 0);
    expect(s.screen).toBe(screen);
    expect(screenForPhase(phase)).toBe(screen);
  });

  it("keeps an empty transcript's identity, toasts, banner, reaction and a missing widget mode; empties missing agent options", () => {
    const before: SessionState = {
      ...synced(),
      toasts: [{ id: "t", tone: "red", icon: "", title: "x", text: "", ttlMs: null, key: null }],
      banner: { title: "b", text: "", actions: [], key: null },
      reaction: { emotion: "happy", until: 9 },
      widgetMode: "card",
      agentConfig: [{ id: "m", kind: "model", name: "Model", current: null, values: [] }],
    };
    const after = reduceEvent(before, ev({ type: "snapshot", state: snapshot({ transcript: [] }) }), 0);
    expect(after.transcript).toBe(before.transcript);
    expect(after.toasts).toBe(before.toasts);
    expect(after.banner).toBe(before.banner);
    expect(after.reaction).toBe(before.reaction);
    expect(after.widgetMode).toBe("card");
    expect(after.agentConfig).toEqual([]);
    expect(after.synced).toBe(true);
  });
});

describe("composer words across page loads", () => {
  const kept = [
    { id: 4, text: "fix th", draft: 2, revised: null },
    { id: 5, text: "e bug", draft: 2, revised: "fix the bug" },
    { id: 6, text: "and the docs" },
  ];

  it("a page loaded after words were given adds each once, from the snapshot or their event", () => {
    const loaded = synced({ composer: kept });
    expect(loaded.composer.text).toBe("fix the bug and the docs");
    expect(loaded.composerAdded).toBe(6);
    // A resync, and an event that was already in the snapshot, add nothing again.
    const again = reduceEvent(loaded, ev({ type: "snapshot", state: snapshot({ composer: kept }) }), 0);
    const late = reduceEvent(again, ev({ type: "composerDraft", text: "and the docs", id: 6 }), 0);
    expect(late.composer).toEqual(loaded.composer);
    // Words newer than the page's own: only those are added, after what the user typed.
    const typed = { ...late, composer: { text: "run it", spans: [] } };
    const more = reduceEvent(typed, ev({ type: "snapshot", state: snapshot({ composer: [...kept, { id: 7, text: "twice" }] }) }), 0);
    expect(more.composer.text).toBe("run it twice");
    const next = reduceEvent(more, ev({ type: "composerDraft", text: "now", id: 8 }), 0);
    expect([next.composer.text, next.composerAdded]).toEqual(["run it twice now", 8]);
  });

  it("an application that numbers no words is still heard, and a snapshot without them keeps the composer", () => {
    const s = reduceEvent(synced(), ev({ type: "composerDraft", text: "check the logs" }), 0);
    const t = reduceEvent(s, ev({ type: "composerDraft", text: "check the logs" }), 0);
    expect(t.composer.text).toBe("check the logs check the logs");
    expect(reduceEvent(t, ev({ type: "snapshot", state: snapshot() }), 0).composer).toBe(t.composer);
  });
});

describe("dismissToast", () => {
  it("removes the toast; an unknown id notifies nobody", () => {
    const store = createSessionStore({ ...initialSession(), toasts: [{ id: "a", tone: "brand", icon: "", title: "", text: "", ttlMs: null, key: null }] });
    const listener = vi.fn();
    store.subscribe(listener);
    dismissToast("nope", store);
    expect(listener).not.toHaveBeenCalled();
    dismissToast("a", store);
    expect(store.getState().toasts).toEqual([]);
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("why voice is off", () => {
  const KIRO = { agent: "kiro", agentLabel: "Kiro CLI", folder: "/w", how: "native-acp", dot: "ok" } as const;
  const toast = (id: string, title: string, text: string, key: string | null, ttlMs: number | null = 8000): Toast => ({ id, tone: "amber", icon: "mic", title, text, ttlMs, key });
  const NO_KEY = toast("voice-key", "Voice unavailable", "Add a Deepgram key", "toast.deepgramKey");
  const START_FAILED = toast("voice-key", "Voice error", "no input device.", "toast.deepgramKey");
  const NO_MIC = toast("mic", "No microphone", "murmel can't hear you (no input device). Listening comes back by itself once a microphone works; you can type meanwhile.", "toast.audioMic");
  const KEYRING_WAIT = toast("voice-key", "Waiting for the keyring", "murmel keeps your Deepgram key in the keyring.", "toast.keyringWait", 120000);
  const voiceOffNow = (): SessionState => ({ ...synced({ phase: "idle", sub: "typing only", mic: "off", conn: KIRO }) });
  // [what, the notice, what follows it, why voice is off after that]
  it.each<[string, Toast, UiEventBody[], ReturnType<typeof voiceOffCause>]>([
    ["no key, after its toast faded", NO_KEY, [], { kind: "noKey" }],
    ["a start failure keeps its words", START_FAILED, [], { kind: "error", text: "no input device" }],
    ["no microphone", NO_MIC, [], { kind: "noMic" }],
    ["the keyring holds the key", KEYRING_WAIT, [], { kind: "keyring" }],
    ["the keyring answered", KEYRING_WAIT, [{ type: "toast", toast: { ...KEYRING_WAIT, title: "", text: "", ttlMs: 0 } }], null],
    ["muted and unmuted while still off", NO_KEY, [{ type: "mic", mic: "muted" }, { type: "mic", mic: "off" }], { kind: "noKey" }],
    ["a snapshot of the same state", NO_KEY, [{ type: "snapshot", state: snapshot({ phase: "idle", mic: "off", conn: KIRO }) }], { kind: "noKey" }],
    ["an unrelated toast", NO_KEY, [{ type: "toast", toast: toast("settings", "Saved", "", null, 4000) }], { kind: "noKey" }],
    // The application takes the notice back: its reason has cleared.
    ["the toast taken back", NO_KEY, [{ type: "toast", toast: { ...NO_KEY, title: "", text: "", ttlMs: 0 } }], null],
    ["another toast of its id", NO_MIC, [{ type: "toast", toast: toast("mic", "Microphone back", "Voice stays off; you can type.", null, 4000) }], null],
    ["something listens again", NO_KEY, [{ type: "mic", mic: "live" }, { type: "mic", mic: "off" }], null],
    ["the session ended", NO_KEY, [{ type: "conn", conn: null }, { type: "conn", conn: KIRO }], null],
    ["a snapshot where something listens", NO_KEY, [{ type: "snapshot", state: snapshot({ mic: "live", conn: KIRO }) }, { type: "mic", mic: "off" }], null],
  ])("%s", (_, notice, after, want) => {
    const store = createSessionStore(voiceOffNow());
    store.setState(reduceEvent(store.getState(), ev({ type: "toast", toast: notice }), 0));
    // The toast fades as the page's toast view lets it go.
    dismissToast(notice.id, store);
    for (const e of after) store.setState(reduceEvent(store.getState(), ev(e), 0));
    expect(store.getState().toasts.some((t) => t.id === notice.id && t.ttlMs !== 0 && t.title === notice.title)).toBe(false);
    expect(voiceOffCause(store.getState())).toEqual(want);
  });

  it("keeps a notice that comes while the microphone is still live, for the voice-off it explains", () => {
    const store = createSessionStore({ ...synced({ phase: "idle", mic: "live", conn: KIRO }) });
    store.setState(reduceEvent(store.getState(), ev({ type: "toast", toast: KEYRING_WAIT }), 0));
    store.setState(reduceEvent(store.getState(), ev({ type: "mic", mic: "off" }), 0));
    expect(voiceOffCause(store.getState())).toEqual({ kind: "keyring" });
    store.setState(reduceEvent(store.getState(), ev({ type: "mic", mic: "live" }), 0));
    expect(voiceOffCause(store.getState())).toBeNull();
  });
});

describe("a batch of events", () => {
  const step = (id: string, status: "in_progress" | "completed", title = `Read ${id}`) => ({ id, kind: "read", title, status }) as const;
  const work = (id: string): WorkItem => ({ t: "work", id, turnId: "t", state: "run", title: "", plan: null, startedAt: 1, endedAt: null, steps: [] });
  const bodies: UiEventBody[] = [
    { type: "transcriptAppend", item: work("w1") },
    { type: "workStep", workId: "w1", step: step("a", "in_progress") },
    { type: "workStep", workId: "w1", step: step("b", "in_progress") },
    { type: "workPlan", workId: "w1", plan: [{ content: "read", status: "in_progress" }] },
    { type: "workStep", workId: "w1", step: step("a", "completed") },
    { type: "transcriptAppend", item: { t: "agent", id: "r1", say: "On it.", sayOrigin: "say-tag", markdown: "On", streaming: true, at: 2 } },
    { type: "transcriptPatch", id: "r1", patch: { t: "agent", markdownAppend: " it." } },
    { type: "workStep", workId: "w0", step: step("x", "completed") },
    { type: "transcriptAppend", item: work("w2") },
    { type: "workStep", workId: "w2", step: step("c", "in_progress") },
    { type: "workStep", workId: "w1", step: step("b", "completed") },
    { type: "workStep", workId: "w2", step: step("c", "completed", "Read c again") },
    { type: "transcriptPatch", id: "w2", patch: { t: "work", state: "done", endedAt: 9 } },
    { type: "workStep", workId: "w2", step: step("d", "in_progress") },
  ];

  it("ends where the same events one at a time end, and leaves what came before untouched", () => {
    // Starts from a transcript that already holds a work card with steps, as a later frame does.
    const before = synced({ transcript: [{ ...work("w0"), steps: [step("x", "in_progress"), step("y", "completed")] }] });
    const frozen = structuredClone(before);
    const events = bodies.map(ev);
    let single = before;
    for (const e of events) single = reduceEvent(single, e, 0);
    const batch = new WeakSet<object>();
    let batched = before;
    for (const e of events) batched = reduceEvent(batched, e, 0, batch);
    expect(batched).toEqual(single);
    expect(before).toEqual(frozen);
    // The next batch starts from what this one published and must not change it either.
    const published = structuredClone(batched);
    const next = new WeakSet<object>();
    let later = batched;
    for (const e of [ev({ type: "workStep", workId: "w1", step: step("e", "in_progress") }), ev({ type: "workStep", workId: "w2", step: step("d", "completed") })])
      later = reduceEvent(later, e, 0, next);
    expect(batched).toEqual(published);
    expect((later.transcript[1] as WorkItem).steps.map((x) => x.id)).toEqual(["a", "b", "e"]);
    expect((later.transcript[3] as WorkItem).steps.map((x) => `${x.id}:${x.status}`)).toEqual(["c:completed", "d:completed"]);
  });

  it("finds a step in each version of a list, also where versions went different ways", () => {
    const base = reduceEvent(synced({ transcript: [work("w")] }), ev({ type: "workStep", workId: "w", step: step("a", "in_progress") }), 0);
    // Two later states from the same one (a snapshot fetched while events moved on): each appends its own step.
    const left = reduceEvent(base, ev({ type: "workStep", workId: "w", step: step("l", "in_progress") }), 0);
    let right = reduceEvent(base, ev({ type: "workStep", workId: "w", step: step("r", "in_progress") }), 0);
    right = reduceEvent(right, ev({ type: "workStep", workId: "w", step: step("l", "in_progress") }), 0);
    const done = (s: SessionState, id: string) => reduceEvent(s, ev({ type: "workStep", workId: "w", step: step(id, "completed") }), 0);
    const steps = (s: SessionState) => (s.transcript[0] as WorkItem).steps.map((x) => `${x.id}:${x.status}`);
    expect(steps(done(left, "l"))).toEqual(["a:in_progress", "l:completed"]);
    expect(steps(done(right, "l"))).toEqual(["a:in_progress", "r:in_progress", "l:completed"]);
    expect(steps(done(base, "l"))).toEqual(["a:in_progress", "l:completed"]);
  });
});
