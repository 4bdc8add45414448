import { act, cleanup, fireEvent, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { recordingBridge, renderPage, resetStores, tick } from "../testing/page";
import { ENGINE, KIRO_CONN, SESSION_SETTINGS } from "../demo/scenes";
import { reduceEvent, sessionStore } from "../store/session";
import { viewStore } from "../store/view";
import type { PermissionRequest, TranscriptItem } from "../types/records";
import type { UiEvent } from "../bindings";
import { resumeAgent } from "../home/connect";
import { engineLabel, goToScreen, railEntries, railEntryLabel, scanGap, TICKER_LOOP_MS, TICKER_STEP_PX, tickerFps, tickerItems, tickerOffset } from "./Frame";
import { TIMER_BRIDGE_MS } from "../persona/frames";
import { escPressDetector, FOCUS_COMPOSER_EVENT, handleGlobalKey, useGlobalKeys } from "./keys";
import { MainRoot, sessionKey } from "./MainRoot";

afterEach(cleanup);

describe("Esc", () => {
  it("stops, then cancels within 600 ms, then starts a new pair", () => {
    const esc = escPressDetector();
    expect([0, 300, 600, 1300, 1900].map((t) => esc(t))).toEqual(["stop", "cancel", "stop", "stop", "cancel"]);
  });

  it("pairs presses by when they were made, not by when a busy page handled them", () => {
    resetStores();
    const bridge = recordingBridge();
    const hook = renderHook(() => useGlobalKeys(bridge));
    // The page handles the second press two seconds after the first; the keys were 100 ms apart.
    const clock = vi.spyOn(performance, "now");
    const press = (made: number, handled: number) => {
      clock.mockReturnValue(handled);
      const e = new KeyboardEvent("keydown", { key: "Escape" });
      Object.defineProperty(e, "timeStamp", { value: made });
      window.dispatchEvent(e);
    };
    press(5000, 5000);
    press(5100, 7000);
    press(9000, 9000);
    clock.mockRestore();
    hook.unmount();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["stop_speaking", "cancel_turn", "stop_speaking"]);
  });
});

const PERM: PermissionRequest = {
  requestId: "perm-1",
  title: "Run npm install",
  cwd: "/home/robin/murmel",
  options: [
    { optionId: "allow", name: "Allow", kind: "allow_once" },
    { optionId: "reject", name: "Deny", kind: "reject_once" },
  ],
} as PermissionRequest;

describe("window keys", () => {
  const press = (init: KeyboardEventInit, target?: Element) => {
    const bridge = recordingBridge();
    const e = new KeyboardEvent("keydown", { cancelable: true, ...init });
    if (target) Object.defineProperty(e, "target", { value: target });
    handleGlobalKey(e, bridge, escPressDetector(), 0);
    return { cmds: bridge.calls.map((c) => [c.cmd, c.args]), prevented: e.defaultPrevented };
  };

  it.each([
    ["Alt+Y", { key: "y", altKey: true }, [["answer_permission", { key: "perm-1", choice: { kind: "allow_once" }, via: "keyboard" }]], true],
    ["Alt+N", { key: "N", altKey: true }, [["answer_permission", { key: "perm-1", choice: { kind: "reject_once" }, via: "keyboard" }]], true],
    ["Alt+A without that option", { key: "a", altKey: true }, [], false],
    ["y alone", { key: "y" }, [], false],
    ["Esc", { key: "Escape" }, [["stop_speaking", undefined]], false],
  ] as const)("%s with a pending request, from the composer or not", (_, init, cmds, prevented) => {
    for (const composerFocused of [false, true]) {
      resetStores({ permission: PERM }, { composerFocused });
      expect(press(init)).toEqual({ cmds, prevented });
    }
  });

  it("leaves Esc to dialogs", () => {
    resetStores({ permission: PERM });
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    const inside = dialog.appendChild(document.createElement("input"));
    expect(press({ key: "Escape" }, inside).cmds).toEqual([]);
  });

  it("Ctrl+K toggles the palette and Ctrl+L asks the composer for the focus", () => {
    resetStores();
    let asked = 0;
    const onAsk = () => asked++;
    window.addEventListener(FOCUS_COMPOSER_EVENT, onAsk);
    expect(press({ key: "K", ctrlKey: true }).prevented).toBe(true);
    expect(viewStore.getState().paletteOpen).toBe(true);
    press({ key: "k", ctrlKey: true });
    expect(viewStore.getState().paletteOpen).toBe(false);
    expect(press({ key: "l", ctrlKey: true }).prevented).toBe(true);
    expect(asked).toBe(1);
    expect(press({ key: "k", ctrlKey: true, shiftKey: true }).prevented).toBe(false);
    window.removeEventListener(FOCUS_COMPOSER_EVENT, onAsk);
  });
});

describe("frame pieces", () => {
  const recent = (n: number) => ({ agent: "kiro" as const, folder: `/w/p${n}`, sessionId: `s${n}`, title: n === 1 ? null : `T${n}`, lastUsedMs: 0 });

  it("rail entries: the live one first, the connection's own session not twice, five recent at most", () => {
    const conn = { ...KIRO_CONN, sessionId: "s2", folder: "/w/murmel" };
    const list = railEntries(conn, "listening", "settings", [1, 2, 3, 4, 5, 6, 7].map(recent));
    expect(list.map((e) => e.id)).toEqual(["live", "kiro:s1", "kiro:s3", "kiro:s4", "kiro:s5", "kiro:s6"]);
    expect(list[0]).toMatchObject({ live: true, active: false });
    expect(railEntryLabel(list[0])).toBe("Kiro CLI · murmel, live");
    expect(railEntryLabel(list[1])).toBe("Resume Kiro CLI · p1 · Untitled session");
    expect(railEntries(conn, "ended", "ended", [])[0]).toMatchObject({ live: false, active: true });
    // An agent that stopped is no live session: no live dot.
    expect(railEntries(conn, "offline", "session", [])[0]).toMatchObject({ live: false });
    // Nor one whose connect failed or is still being made.
    for (const dot of ["err", "connecting", "off"] as const) expect(railEntries({ ...conn, dot }, "connecting", "connecting", [])[0]).toMatchObject({ live: false });
    expect(railEntries({ ...conn, sessionId: null }, "listening", "session", [recent(2)]).map((e) => e.id)).toEqual(["live", "kiro:s2"]);
  });

  it("rail entries: an agent of no brand keeps its own name and is resumed the way it was started", () => {
    const qwen = { ...KIRO_CONN, agent: "other" as const, agentLabel: "Qwen Code", sessionId: "q1", folder: "/w/murmel" };
    const older = { agent: "other" as const, folder: "/w/p9", sessionId: "q0", title: "Old", lastUsedMs: 0, agentLabel: "Qwen Code", startedAs: "opencode" as const };
    const mine = { ...older, sessionId: "q1" };
    const list = railEntries(qwen, "listening", "session", [mine, older]);
    expect(list.map((e) => e.id)).toEqual(["live", "other:q0"]);
    expect(railEntryLabel(list[0])).toBe("Qwen Code · murmel, live");
    expect(railEntryLabel(list[1])).toBe("Resume Qwen Code · p9 · Old");
    expect(resumeAgent(list[1])).toBe("opencode");
    expect(resumeAgent({ agent: "kiro" })).toBe("kiro");
  });

  it("the ticker travels half its track per loop and starts again, from where it was paused", () => {
    const half = 1200;
    expect(tickerOffset(0, TICKER_LOOP_MS / 4, half)).toBeCloseTo(300);
    // Frame by frame it arrives where one long step does (nothing lost to rounding between frames).
    let at = 0;
    for (let i = 0; i < 600; i++) at = tickerOffset(at, 1000 / 60, half);
    expect(at).toBeCloseTo(tickerOffset(0, 10_000, half), 6);
    expect(tickerOffset(1190, TICKER_LOOP_MS / 100, half)).toBeCloseTo(2);
    // A clock that stepped back, or a track not laid out yet, moves nothing.
    expect(tickerOffset(50, -30, half)).toBe(50);
    expect(tickerOffset(50, 100, 0)).toBe(0);
  });

  it("the ticker ticks at a rate it shares with Wisp, moving at most a step a tick", () => {
    // Tracks of a few items to a long folder path: the lowest of Wisp's rates and their multiples at which
    // a tick moves it by at most a step, far enough apart that the page's loop sleeps in a timer.
    for (const [half, want] of [
      [400, 6],
      [900, 12],
      [1200, 24],
      [1900, 24],
      [3000, 48],
    ] as const) {
      const fps = tickerFps(half);
      expect(fps).toBe(want);
      expect(1000 / fps).toBeGreaterThan(TIMER_BRIDGE_MS);
      expect((half * 1000) / TICKER_LOOP_MS / fps).toBeLessThanOrEqual(TICKER_STEP_PX);
      let at = 0;
      for (let i = 0; i < 10; i++) at = tickerOffset(at, 1000 / fps, half);
      expect(at).toBeCloseTo((10 * half) / TICKER_LOOP_MS * (1000 / fps), 6);
    }
    // A very long track takes larger steps at the highest rate; no track, no ticks.
    expect(tickerFps(100_000)).toBe(48);
    expect(tickerFps(0)).toBe(0);
    expect(tickerFps(Number.NaN)).toBe(0);
  });

  it("ticker items in order", () => {
    const s = { phase: "listening", conn: KIRO_CONN, engine: ENGINE, transcript: [], mode: "ptt", settings: SESSION_SETTINGS };
    expect(tickerItems(s, "Listening")).toEqual([
      "Kiro CLI · connected",
      "Native · ACP",
      "deepgram flux · 142 ms",
      "wisp · Listening",
      "agent idle",
      "mode · push-to-talk",
      "folder · murmel",
      "voice rule · on",
    ]);
    expect(tickerItems({ ...s, conn: null, phase: "ended", engine: { ...ENGINE, kind: "local" }, settings: {} }, "")).toEqual([
      "the agent · disconnected",
      "local voice · parakeet + kokoro",
      "agent idle",
      "mode · push-to-talk",
      "voice rule · off",
    ]);
    // Not "connected" while the agent stopped or is being started again, nor "idle".
    for (const phase of ["offline", "restarting", "connecting"]) {
      expect(tickerItems({ ...s, phase }, "")[0]).toBe("Kiro CLI · disconnected");
      expect(tickerItems({ ...s, phase }, "")).not.toContain("agent idle");
    }
    // Nor while the restart question is spoken over a connection whose agent exited.
    expect(tickerItems({ ...s, phase: "speaking", conn: { ...s.conn!, dot: "err" as const } }, "")[0]).toBe("Kiro CLI · disconnected");
    // A server out of reach mid-turn: not "connected" while its connector tries again.
    const retrying = { ...s, phase: "working", conn: { ...KIRO_CONN, dot: "connecting" as const } };
    expect(tickerItems(retrying, "")[0]).toBe("Kiro CLI · lost contact, trying again");
    // The voice rule named is that of the agent talked to (or last talked to): OpenCode has its own.
    const both = { agents: { kiro: { voiceRule: true }, opencode: { voiceRule: false } } };
    const opencode = { ...KIRO_CONN, agent: "opencode" as const, agentLabel: "OpenCode" };
    expect(tickerItems({ ...s, conn: opencode, settings: both }, "").at(-1)).toBe("voice rule · off");
    expect(tickerItems({ ...s, conn: null, lastConn: opencode, phase: "ended", settings: both }, "").at(-1)).toBe("voice rule · off");
    expect(tickerItems({ ...s, settings: both }, "").at(-1)).toBe("voice rule · on");
    // Connected with nothing listening (no key): the engine item says typing only.
    expect(tickerItems({ ...s, mic: "off" }, "")[2]).toBe("voice off · typing only");
    expect(tickerItems({ ...s, mic: "off", conn: null }, "")[1]).toBe("deepgram flux · 142 ms");
  });

  it("ticker: right after a resume says this run's work, not the replayed history's last card", () => {
    const s = { phase: "listening", conn: KIRO_CONN, engine: ENGINE, mode: "ptt", settings: SESSION_SETTINGS };
    const step = (id: string) => ({ id, kind: "read" as const, title: id, status: "completed" as const });
    // Replayed items have no time (0).
    const resumed: TranscriptItem[] = [
      { t: "you", id: "y0", text: "old", via: "typed", at: 0 },
      { t: "work", id: "w0", turnId: "r", title: "", state: "done", steps: [step("a"), step("b")], startedAt: 0, endedAt: null },
      { t: "agent", id: "a0", say: "Old answer.", sayOrigin: "say-tag", at: 0 },
    ];
    expect(tickerItems({ ...s, transcript: resumed }, "")[3]).toBe("agent idle");
    const live: TranscriptItem[] = [
      ...resumed,
      { t: "you", id: "y1", text: "new", via: "typed", at: 5000 },
      { t: "work", id: "w1", turnId: "t1", title: "", state: "run", steps: [step("c")], startedAt: 5000, endedAt: null },
    ];
    expect(tickerItems({ ...s, phase: "working", transcript: live }, "")[3]).toBe("1 step · running");
    // A finished card is not the agent's state once a later prompt went out: nothing while that turn
    // runs (thinking, or speaking what it still writes), "agent idle" once it is over.
    const later: TranscriptItem[] = [
      ...live.slice(0, -1),
      { ...(live.at(-1) as Extract<TranscriptItem, { t: "work" }>), state: "error", endedAt: 6000 },
      { t: "you", id: "y2", text: "again", via: "typed", at: 7000 },
    ];
    const steps = (phase: string, transcript: TranscriptItem[]) => tickerItems({ ...s, phase, transcript }, "").filter((t) => /step|idle/.test(t));
    expect(steps("thinking", later)).toEqual([]);
    expect(steps("thinking", [])).toEqual([]);
    const writing: TranscriptItem = { t: "agent", id: "a2", say: "On it.", sayOrigin: "say-tag", streaming: true, at: 7100 };
    expect(steps("speaking", [...later, writing])).toEqual([]);
    expect(steps("listening", [...later, { ...writing, streaming: false }])).toEqual(["agent idle"]);
    expect(steps("listening", later.slice(0, -1))).toEqual(["1 step · error"]);
  });

  it.each([
    [{ ...ENGINE, stt: "deepgram  Flux" }, "Deepgram · Flux + Flux TTS"],
    [{ ...ENGINE, kind: "local" as const, stt: "Parakeet", tts: "Kokoro" }, "Local · Parakeet + Kokoro"],
  ])("engine label %#", (e, want) => {
    expect(engineLabel(e)).toBe(want);
  });

  it("keys and spacings", () => {
    expect([sessionKey(null), sessionKey(KIRO_CONN), sessionKey({ ...KIRO_CONN, sessionId: "abc" })]).toEqual(["idle", "kiro:murmel", "kiro:abc"]);
    expect([scanGap(1), scanGap(1.25), scanGap(2)]).toEqual([2, 3 / 1.25, 2]);
  });

  it("the title bar's Settings closes an overlay when the application itself shows settings", () => {
    resetStores({ screen: "settings", navCount: 4 }, { overlay: { screen: "home", atNav: 4 } });
    goToScreen("settings");
    expect(viewStore.getState().overlay).toBeNull();
    goToScreen("home");
    expect(viewStore.getState().overlay).toEqual({ screen: "home", atNav: 4 });
  });
});

describe("MainRoot", () => {
  it("shows the splash without rail before any snapshot", async () => {
    resetStores();
    renderPage(<MainRoot />, recordingBridge());
    await tick();
    expect(document.querySelector("main")?.dataset.screen).toBe("splash");
    expect(screen.queryByRole("navigation")).toBeNull();
  });

  it("a session that opens takes down the failed connect's message; one failing during a session stays", async () => {
    resetStores({ screen: "home", phase: "home", navCount: 1, synced: true });
    act(() => viewStore.setState({ connectError: "Couldn't start Kiro CLI" }));
    renderPage(<MainRoot />, recordingBridge());
    await tick();
    expect(screen.getByRole("alert").textContent).toContain("Couldn't start Kiro CLI");
    // Attached elsewhere (a running session's row, a companion): the error is not what happened last.
    act(() => sessionStore.setState({ conn: KIRO_CONN, phase: "listening" }));
    await waitFor(() => expect(viewStore.getState().connectError).toBeNull());
    act(() => viewStore.setState({ connectError: "Couldn't reach OpenCode" }));
    await tick();
    expect(viewStore.getState().connectError).toBe("Couldn't reach OpenCode");
  });

  it("shows a notice raised away from the session on the screen at hand: Home, then Settings", async () => {
    resetStores({ screen: "home", phase: "home", navCount: 1, synced: true });
    renderPage(<MainRoot />, recordingBridge());
    await tick();
    const saved = { id: "key-save", tone: "mint", icon: "key", title: "Deepgram key saved", text: "Voice uses it now.", ttlMs: 60_000, key: "toast.keySave" } as const;
    act(() => sessionStore.setState({ toasts: [saved] }));
    expect(document.querySelector("main [data-toast-stack]")?.textContent).toContain("Deepgram key saved");
    act(() => goToScreen("settings"));
    await waitFor(() => expect(document.querySelector("main")?.dataset.screen).toBe("settings"), { timeout: 5000 });
    expect(screen.getAllByText("Deepgram key saved")).toHaveLength(1);
  }, 20_000);

  it("keeps the session screen mounted under an overlay until the application navigates", async () => {
    resetStores({ screen: "session", phase: "listening", conn: KIRO_CONN, navCount: 1, synced: true });
    renderPage(<MainRoot />, recordingBridge());
    await tick();
    const stage = document.querySelector("main section.mrm-stage");
    expect(stage).not.toBeNull();
    act(() => goToScreen("settings"));
    await waitFor(() => expect(document.querySelector("main")?.dataset.screen).toBe("settings"), { timeout: 5000 });
    expect(document.querySelector("main section.mrm-stage")).toBe(stage);
    expect(screen.getByRole("tablist", { name: "Settings sections" })).toBeTruthy();
    // Any navigation ends the overlay, even to the same screen.
    act(() => sessionStore.setState({ navCount: 2 }));
    await waitFor(() => expect(document.querySelector("main")?.dataset.screen).toBe("session"), { timeout: 5000 });
    expect(document.querySelector("main section.mrm-stage")).toBe(stage);
  }, 20_000);
  // What the user typed belongs to the conversation, not to the screen showing it: the screen is
  // built anew when the agent restarts under a new session id or a companion's line comes back.
  it("keeps what is typed over overlays, restarts, reconnects and a new conversation", async () => {
    resetStores({ screen: "session", phase: "listening", conn: KIRO_CONN, navCount: 1, synced: true });
    renderPage(<MainRoot />, recordingBridge());
    await tick();
    const box = () => screen.getByRole("textbox", { name: /^Message to/ }) as HTMLTextAreaElement;
    const send = (event: UiEvent) => act(() => sessionStore.setState(reduceEvent(sessionStore.getState(), event)));
    fireEvent.change(box(), { target: { value: "rename the" } });
    act(() => goToScreen("settings"));
    await waitFor(() => expect(document.querySelector("main")?.dataset.screen).toBe("settings"), { timeout: 5000 });
    // A turn cut short while the user is away puts its words after the typing.
    send({ type: "composerDraft", seq: 1, text: "fix th", draft: 3 });
    act(() => goToScreen("session"));
    await waitFor(() => expect(document.querySelector("main")?.dataset.screen).toBe("session"), { timeout: 5000 });
    expect(box().value).toBe("rename the fix th");
    // The agent restarted and opened a new session of the same conversation.
    send({ type: "phase", seq: 2, phase: "restarting", sub: null });
    send({ type: "conn", seq: 3, conn: { ...KIRO_CONN, sessionId: "after-restart" } });
    send({ type: "phase", seq: 4, phase: "listening", sub: null });
    // The turn's late final still finds its words.
    send({ type: "composerDraft", seq: 5, text: "bug", draft: 3, revised: "fix the bug" });
    expect(box().value).toBe("rename the fix the bug");
    // A followed companion's line broke and came back: the connection is gone for a moment.
    send({ type: "conn", seq: 6, conn: null });
    send({ type: "conn", seq: 7, conn: { ...KIRO_CONN, sessionId: "after-restart" } });
    expect(box().value).toBe("rename the fix the bug");
    // Another conversation starts (a reconnect after a failed send): the text stays, its turn's
    // words no longer revisable.
    send({ type: "conn", seq: 8, conn: null });
    send({ type: "transcriptClear", seq: 9 });
    send({ type: "navigate", seq: 10, screen: "connecting" });
    send({ type: "conn", seq: 11, conn: { ...KIRO_CONN, sessionId: "another" } });
    send({ type: "navigate", seq: 12, screen: "session" });
    await waitFor(() => expect(document.querySelector("main")?.dataset.screen).toBe("session"), { timeout: 5000 });
    expect(box().value).toBe("rename the fix the bug");
    send({ type: "composerDraft", seq: 13, text: "", draft: 3, revised: "fix the docs" });
    expect(box().value).toBe("rename the fix the bug");
  }, 20_000);
});
