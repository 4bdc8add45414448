import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { getScenario } from "../demo/registry";
import { createSessionStore, initialSession, reduceEvent, type SessionState } from "../store/session";
import type { ConnInfo, PermissionRequest, TranscriptItem, UiEvent } from "../types/records";
import { StatusTable } from "./statusTable";
import { useStatus } from "./useStatus";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const NOW = 10_000;
const conn: ConnInfo = { agent: "kiro", agentLabel: "Kiro", folder: "/w/p", how: "native-acp", dot: "ok" };
const perm: PermissionRequest = { requestId: "r1", title: "Run", command: "ls", cwd: "/w", options: [], risky: false };
// A card of this run; one replayed from a resumed session's history has no start time (0).
const work = (state: "run" | "cancel", startedAt = 1): TranscriptItem => ({
  t: "work",
  id: "w",
  turnId: "t",
  title: "x",
  state,
  steps: [],
  startedAt,
});
const permItem = (state: "approved" | "always" | "denied"): TranscriptItem => ({
  t: "perm",
  id: "p",
  requestId: "r",
  command: "ls",
  state,
  at: 0,
});
const react = (emotion: "happy" | "surprised" | "nervous" | "waving", until = NOW + 1000) => ({
  reaction: { emotion, until },
});
const local = { engine: { kind: "local" as const, stt: "Parakeet", tts: "Kokoro" } };

type Case = [string, Partial<SessionState>, string, string, string, string | null, number];

const trouble = { title: "Deepgram isn't answering", text: "Still trying.", actions: [], key: "voice.degraded" };

// [what, state over an idle base, emotion, tone, label, sub, row]
const cases: Case[] = [
  ["splash", { phase: "splash" }, "sleepy", "brand", "Starting", null, 0],
  ["splash with a reaction", { phase: "splash", ...react("waving") }, "waving", "brand", "Starting", null, 0],
  ["onboarding", { phase: "onboarding" }, "waving", "brand", "Setup", null, 0],
  ["home with waving", { phase: "home", ...react("waving") }, "waving", "brand", "", null, 0],
  // The application's connect step ids are said in words; another sub stands as it is.
  ["connecting with happy", { phase: "connecting", sub: "spawn", ...react("happy") }, "happy", "brand", "Connecting", "starting the agent", 0],
  ["connecting, its session step", { phase: "connecting", sub: "session", conn }, "connecting", "brand", "Connecting", "opening the session", 0],
  ["connecting, its tools", { phase: "connecting", sub: "mcp", conn }, "connecting", "brand", "Connecting", "starting the agent’s tools", 0],
  ["connecting with another sub", { phase: "connecting", sub: "Waiting for OpenCode", conn }, "connecting", "brand", "Connecting", "Waiting for OpenCode", 0],
  ["restarting, starting the agent", { phase: "restarting", sub: "spawn", conn }, "connecting", "brand", "Restarting", "starting Kiro", 0],
  // A failed connect's sub is the application's record: its reason is shown, never the record.
  ["a failed connect", { phase: "connecting", sub: "fail:session:Kiro needs you to sign in", conn }, "sad", "red", "Couldn’t connect", "Kiro needs you to sign in", 0],
  ["a failed connect without a reason", { phase: "connecting", sub: "fail:spawn", ...react("happy") }, "sad", "red", "Couldn’t connect", null, 0],
  ["a failed connect, then offline", { phase: "offline", sub: "fail:spawn:kiro-cli was not found", conn }, "sad", "red", "Couldn’t connect", "kiro-cli was not found", 1],
  ["restarting", { phase: "restarting" }, "connecting", "brand", "Restarting", null, 0],
  ["ended", { phase: "ended" }, "sleepy", "gray", "Disconnected", "session saved", 0],
  ["ended with sub", { phase: "ended", sub: "bye" }, "sleepy", "gray", "Disconnected", "bye", 0],
  ["offline", { phase: "offline", conn }, "sad", "red", "Agent offline", "say “restart”", 1],
  ["offline with nothing listening", { phase: "offline", conn, mic: "off" }, "sad", "red", "Agent offline", "click Restart", 1],
  // It kept stopping: no Restart button to click, and with voice on the word still restarts it.
  ["offline after it kept stopping, nothing listening", { phase: "offline", conn, mic: "off", banner: { title: "Kiro stopped unexpectedly", text: "x", actions: [{ id: "openLog", label: "Open log" }] } }, "sad", "red", "Agent offline", "the log has details", 1],
  ["offline after it kept stopping", { phase: "offline", conn, banner: { title: "Kiro stopped unexpectedly", text: "x", actions: [{ id: "openLog", label: "Open log" }] } }, "sad", "red", "Agent offline", "say “restart”", 1],
  // The restart question is spoken and answered over a stopped agent: the phase stays offline.
  [
    "offline while the restart question plays",
    { phase: "offline", conn: { ...conn, dot: "err" }, wispCaption: { utteranceId: "u1", text: "Kiro stopped unexpectedly. Want me to restart it?", cut: null }, ...react("nervous") },
    "sad", "red", "Agent offline", "say “restart”", 1,
  ],
  ["offline while the answer is heard", { phase: "offline", conn, mic: "hearing", ...react("happy") }, "sad", "red", "Agent offline", "say “restart”", 1],
  [
    "surprised after a cancelled turn",
    { phase: "speaking", conn, transcript: [work("cancel"), permItem("approved")], ...react("surprised") },
    "surprised", "coral", "Cancelled", "Kiro stopped", 2,
  ],
  ["surprised wins over muted", { mic: "muted", ...react("surprised") }, "surprised", "coral", "Interrupted", "you talked over Wisp", 3],
  ["surprised wins over asking", { permission: perm, ...react("surprised") }, "surprised", "coral", "Interrupted", "you talked over Wisp", 3],
  ["surprised, last work running", { transcript: [work("run")], ...react("surprised") }, "surprised", "coral", "Interrupted", "you talked over Wisp", 3],
  // Right after a resume: the cancelled card is the replayed history's, nothing of this run was stopped.
  ["surprised after a replayed cancelled card", { phase: "speaking", conn, transcript: [work("cancel", 0)], ...react("surprised") }, "surprised", "coral", "Interrupted", "you talked over Wisp", 3],
  ["expired reaction is ignored", { mic: "muted", ...react("surprised", NOW) }, "muted", "red", "Muted", "Ctrl+Shift+M to unmute", 4],
  ["muted while asking", { mic: "muted", permission: perm, conn }, "asking", "amber", "Needs your OK", "Kiro is waiting", 6],
  ["muted while speaking", { mic: "muted", phase: "speaking" }, "speaking", "brand", "Speaking", "Flux TTS", 7],
  ["ptt-hold while listening", { phase: "listening", mic: "ptt-hold" }, "recording", "coral", "Recording", "live transcript", 5],
  ["hearing", { mic: "hearing" }, "hearing", "mint", "Hearing you", "live transcript", 5],
  ["asking phase, no agent", { phase: "asking" }, "asking", "amber", "Needs your OK", "the agent is waiting", 6],
  ["speaking, voice set", { phase: "speaking", engine: { kind: "deepgram", stt: "Flux", tts: "Flux TTS", voice: "Ava" } }, "speaking", "brand", "Speaking", "Flux TTS · Ava", 7],
  ["speaking, dot err", { phase: "speaking", conn: { ...conn, dot: "err" } }, "speaking", "red", "Speaking", "Flux TTS", 7],
  ["speaking, system voice", { phase: "speaking", engine: { kind: "windows", stt: "", tts: "x" } }, "speaking", "brand", "Speaking", "System voice", 7],
  ["speaking, local voice", { phase: "speaking", ...local }, "speaking", "brand", "Speaking", "Kokoro · local", 7],
  ["sent", { phase: "sent", conn }, "thinking", "violet", "Thinking", "Kiro is planning", 8],
  ["thinking with sub", { phase: "thinking", sub: "reading files" }, "thinking", "violet", "Thinking", "reading files", 8],
  ["working, paused, no sub", { phase: "working", mic: "paused", conn }, "reading", "gray", "Paused", "Kiro is working", 9],
  ["working, stopping", { phase: "working", sub: "Kiro is STOPPING the turn" }, "working", "amber", "Stopping…", "Kiro is STOPPING the turn", 9],
  ["working with happy", { phase: "working", conn, ...react("happy") }, "working", "violet", "Working", "Kiro", 9],
  ["working with sub", { phase: "working", sub: "npm test" }, "working", "violet", "Working", "npm test", 9],
  ["happy after approval", { transcript: [permItem("always")], ...react("happy") }, "happy", "mint", "Approved", null, 10],
  ["happy after denial", { transcript: [permItem("denied")], ...react("happy") }, "happy", "mint", "Done", null, 10],
  ["happy, perm not last", { transcript: [permItem("approved"), work("run")], ...react("happy") }, "happy", "mint", "Done", null, 10],
  // The application sends no nervous reaction (there is no local voice to switch to): it shows nothing of its own.
  ["a nervous reaction", { ...react("nervous") }, "listening", "mint", "Listening", "Deepgram Flux", 13],
  ["waving", { sub: "hello", ...react("waving") }, "waving", "brand", "Hi", "hello", 10],
  ["mic paused", { mic: "paused" }, "reading", "gray", "Paused", "you’re typing", 11],
  // Paused for another program's use of the microphone: its line, not "you're typing".
  ["mic paused for another app", { mic: "paused", sub: "another app is using the microphone" }, "reading", "gray", "Paused", "another app is using the microphone", 11],
  ["ptt mode with mic live, no key", { mode: "ptt", mic: "live" }, "resting", "gray", "Push-to-talk", "hold Right Alt", 12],
  ["ptt-idle with key", { mic: "ptt-idle", settings: { input: { pttKey: "F9" } } }, "resting", "gray", "Push-to-talk", "hold F9", 12],
  ["ptt-idle with a named key", { mic: "ptt-idle", settings: { input: { pttKey: "RightAlt" } } }, "resting", "gray", "Push-to-talk", "hold Right Alt", 12],
  ["mic off", { phase: "idle", mic: "off" }, "resting", "gray", "Paused", null, 12],
  ["listening, cloud", { phase: "listening", mic: "live" }, "listening", "mint", "Listening", "Deepgram Flux", 13],
  // Nothing hears the user while the speech service does not answer; another banner changes nothing.
  ["listening, the speech service not answering", { phase: "listening", mic: "live", banner: trouble }, "resting", "amber", "Typing only", "Deepgram isn't answering", 13],
  ["listening under another banner", { phase: "listening", mic: "live", banner: { ...trouble, key: "agent.crashed" } }, "listening", "mint", "Listening", "Deepgram Flux", 13],
  // Only the replies are not spoken: still listening, not "typing only".
  ["listening, only the replies unspoken", { phase: "listening", mic: "live", banner: { ...trouble, title: "Spoken replies are off for now", key: "voice.replies" } }, "listening", "amber", "Listening", "replies may not be spoken", 13],
  ["listening, the replies still trying", { phase: "listening", mic: "live", banner: { ...trouble, key: "voice.replies" } }, "listening", "amber", "Listening", "replies may not be spoken", 13],
  ["idle, mic live, local engine", { phase: "idle", mic: "live", ...local }, "listening", "amber", "Listening", "local · Parakeet", 13],
];

const base = (): SessionState => ({ ...initialSession(), phase: "idle", mic: "live" });

describe("StatusTable", () => {
  it.each(cases)("%s", (_, over, emotion, tone, label, sub, row) => {
    const got = StatusTable({ ...base(), ...over }, NOW);
    expect(got).toEqual({ emotion, tone, label, sub, row });
  });

  it("falls back to idle when nothing applies", () => {
    // No state the application sends reaches the last rule except an unknown mic value.
    const got = StatusTable({ ...base(), phase: "idle", mic: "unknown" as never }, NOW);
    expect(got).toEqual({ emotion: "idle", tone: "brand", label: "", sub: null, row: 14 });
  });
});

// The demo plays what the application shows: Wisp never brightens while it asks to restart a
// stopped agent, or while it hears the answer.
describe("the demo's crashed agent", () => {
  it("stays sad and red from the exit until the restart starts", () => {
    const sc = getScenario("session-crashed");
    let state = reduceEvent(initialSession(), { type: "snapshot", seq: 1, state: sc.snapshot } as UiEvent, 0);
    const seen: { at: number; status: ReturnType<typeof StatusTable> }[] = [];
    let exited = false;
    let asked = false;
    for (const cue of [...sc.cues].sort((a, b) => a.at - b.at)) {
      if (cue.kind !== "event") continue;
      state = reduceEvent(state, { ...cue.event, seq: 0 } as UiEvent, cue.at);
      if (state.phase === "restarting") break;
      if (state.phase === "offline") exited = true;
      if (state.wispCaption?.text.includes("restart")) asked = true;
      if (exited) seen.push({ at: cue.at, status: StatusTable(state, cue.at) });
    }
    expect(asked).toBe(true);
    expect(seen.length).toBeGreaterThan(3);
    for (const { status } of seen) expect(status).toMatchObject({ emotion: "sad", tone: "red", label: "Agent offline" });
  });
});

describe("useStatus", () => {
  it("drops a reaction 5 ms after it ends without any new event", () => {
    vi.useFakeTimers();
    let clock = 1000;
    const store = createSessionStore({ ...base(), mic: "off", reaction: { emotion: "happy", until: 1500 } });
    const { result } = renderHook(() => useStatus(store, () => clock));
    expect(result.current.label).toBe("Done");
    clock = 1504;
    act(() => vi.advanceTimersByTime(504));
    expect(result.current.label).toBe("Done");
    clock = 1505;
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toMatchObject({ emotion: "resting", label: "Paused", row: 12 });
  });

  it("recomputes on a change of its inputs only", () => {
    vi.useFakeTimers();
    const store = createSessionStore(base());
    const { result } = renderHook(() => useStatus(store, () => 0));
    const first = result.current;
    act(() => store.setState({ toasts: [] }));
    expect(result.current).toBe(first);
    act(() => store.setState({ phase: "thinking" }));
    expect(result.current.emotion).toBe("thinking");
  });

  it("draws again for the last work or permission record, not for a reply growing after it", () => {
    const agentItem = (text: string): TranscriptItem => ({ t: "agent", id: "a", say: text, sayOrigin: "floor", at: 0 });
    const running = work("run");
    const store = createSessionStore({ ...base(), phase: "speaking", transcript: [running, agentItem("a")] });
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useStatus(store, () => NOW);
    });
    const before = renders;
    act(() => store.setState({ transcript: [running, agentItem("a b")] }));
    act(() => store.setState({ transcript: [running, agentItem("a b c")] }));
    expect(renders).toBe(before);
    act(() => store.setState({ phase: "listening", ...react("surprised"), transcript: [work("cancel"), agentItem("a b c")] }));
    expect(result.current.label).toBe("Cancelled");
    act(() => store.setState({ ...react("happy"), transcript: [work("cancel"), permItem("approved")] }));
    expect(result.current.label).toBe("Approved");
    // Talked over in a later turn with no card of its own: not the earlier card's "Cancelled".
    const later: TranscriptItem = { t: "you", id: "y9", text: "and now?", via: "voice", at: NOW };
    act(() => store.setState({ ...react("surprised"), transcript: [work("cancel"), later, agentItem("a b c")] }));
    expect(result.current.label).not.toBe("Cancelled");
  });

  it("gives an already ended reaction a 5 ms timer", () => {
    vi.useFakeTimers();
    let clock = 2000;
    const store = createSessionStore({ ...base(), mic: "off" });
    const { result } = renderHook(() => useStatus(store, () => clock));
    // The hook's own now is still the first one, so a reaction stamped before the page clock moved on shows.
    clock = 3000;
    act(() => store.setState({ reaction: { emotion: "waving", until: 2001 } }));
    expect(result.current.label).toBe("Hi");
    act(() => vi.advanceTimersByTime(4));
    expect(result.current.label).toBe("Hi");
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.label).toBe("Paused");
  });
});
