import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { recordingBridge, renderPage, resetStores } from "../testing/page";
import { runConnect } from "../home/connect";
import { lastRequest, parseRemembered, REMEMBERED_KEY, rememberAttach, rememberedForm } from "../home/remembered";
import { attachable } from "../demo/scenarios/screens-connect";
import { initialSession, reduceEvent, sessionStore } from "../store/session";
import { viewActions, viewStore } from "../store/view";
import type { AttachableSession } from "../types/records";
import { attachRequestOf } from "./AttachScreen";
import { checklistStates, ConnectingScreen, connectingSub } from "./ConnectingScreen";
import { greeting, HomeScreen, isAbsoluteFolder, recentEntries } from "./HomeScreen";
import { applyVoiceRule, MIC_RECHECK_MS, OnboardingScreen, skipDeepgram, stepFromSub } from "./OnboardingScreen";
import { splashEmotion, SplashScreen } from "./SplashScreen";

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe("connecting checklist", () => {
  it.each([
    ["spawn", "run todo todo todo todo", null],
    [null, "run todo todo todo todo", null],
    ["mcp", "ok run todo todo todo", null],
    ["tts", "ok ok ok ok run", null],
    ["ready", "ok ok ok ok ok", null],
    ["fail:session:Kiro needs you to sign in", "ok fail todo todo todo", { step: "session", message: "Kiro needs you to sign in" }],
    ["fail:session:", "ok fail todo todo todo", { step: "session", message: "" }],
    ["fail:warp:boom", "fail todo todo todo todo", { step: "spawn", message: "boom" }],
  ])("%j", (sub, states, failed) => {
    const c = checklistStates(sub);
    expect(c.states.join(" ")).toBe(states);
    expect(c.failed).toEqual(failed);
    expect(c.done).toBe(sub === "ready");
  });
});

describe("the sub the checklist follows", () => {
  // A connect the agent could not start ends with the phase offline: its failure still shows.
  it.each([
    ["connecting", "session", "session"],
    ["connecting", null, null],
    ["offline", "fail:session:kiro-cli was not found", "fail:session:kiro-cli was not found"],
    ["offline", "say “restart”", null],
    ["offline", null, null],
    ["listening", "fail:session:x", null],
  ])("phase %s, sub %j", (phase, sub, want) => {
    expect(connectingSub(phase, sub)).toBe(want);
  });

  // A connect sent by something other than this page's form (the tray, the palette, a companion, a
  // test client over the page socket) is told by the application: the screen names that agent and
  // Retry sends that request, not this page's remembered one.
  it.each([
    [
      "a resume",
      { agent: "opencode", agentLabel: "OpenCode", way: "resume", folder: "/w/oc", sessionId: "ses-7", route: null, continueChat: false },
      "Couldn’t connect to OpenCode",
      "opencode acp",
      { cmd: "connect", request: { agent: "opencode", folder: "/w/oc", resumeSessionId: "ses-7" } },
    ],
    [
      "a start",
      { agent: "kiro", agentLabel: "Kiro CLI", way: "start", folder: "/w/k", sessionId: null, route: null, continueChat: true },
      "Couldn’t connect to Kiro CLI",
      "kiro-cli acp",
      { cmd: "connect", request: { agent: "kiro", folder: "/w/k", resumeSessionId: null, continueChat: true } },
    ],
    [
      "an attach",
      { agent: "opencode", agentLabel: "OpenCode", way: "attach", folder: "/w/oc", sessionId: "ses-2", route: "server-api", continueChat: false },
      "Couldn’t connect to OpenCode",
      "opencode acp",
      { cmd: "attach", request: { id: "ses-2", how: "server-api", folder: "/w/oc" } },
    ],
  ] as const)("the connecting screen names and retries what the application connects: %s", async (_, target, heading, spawn, sent) => {
    localStorage.clear();
    await runConnect(recordingBridge(), "claude", "/w/mine");
    const bridge = recordingBridge();
    resetStores({ screen: "connecting", phase: "connecting", sub: "spawn" });
    act(() => sessionStore.setState(reduceEvent(sessionStore.getState(), { type: "connecting", seq: 1, target })));
    act(() => sessionStore.setState({ phase: "offline", sub: "fail:spawn:not found" }));
    renderPage(<ConnectingScreen />, bridge);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(heading);
    expect(document.querySelector('[data-step="spawn"]')!.textContent).toContain(spawn);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === sent.cmd)).toBe(true));
    expect(bridge.calls.filter((c) => c.cmd === "connect" || c.cmd === "attach").map((c) => ({ cmd: c.cmd, request: c.args?.request }))).toEqual([sent]);
  });

  it("the connection asked for comes with the snapshot a page starts from", () => {
    const target = { agent: "opencode", agentLabel: "OpenCode", way: "start", folder: "/w/oc", sessionId: null, route: null, continueChat: false } as const;
    const snap = { ...sessionStore.getState(), connecting: target };
    const s = reduceEvent(initialSession(), { type: "snapshot", seq: 1, state: { phase: "connecting", mic: "off", mode: "handsfree", engine: snap.engine, settings: {}, transcript: [], connecting: target } });
    expect(s.connecting).toEqual(target);
    expect(reduceEvent(s, { type: "connecting", seq: 2, target: null }).connecting).toBeNull();
  });

  it("the connecting screen shows a failure reported with the phase offline", () => {
    resetStores({ screen: "connecting", phase: "offline", sub: "fail:session:kiro-cli was not found" });
    renderPage(<ConnectingScreen />, recordingBridge());
    expect(screen.getByRole("alert").textContent).toContain("Couldn’t connect · kiro-cli was not found");
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });

  // An agent's program that is not there says what to do and leads to where it is named; another
  // failure offers no such way.
  it.each([
    ["fail:spawn:kiro-cli was not found", true],
    ["fail:spawn:/opt/oc/opencode was not found", true],
    ["fail:spawn:could not start the agent: permission denied", false],
    ["fail:session:timed out: initialize", false],
  ])("the connecting failure %s", (sub, missing) => {
    resetStores({ screen: "connecting", phase: "offline", sub });
    renderPage(<ConnectingScreen />, recordingBridge());
    expect(screen.getByRole("alert").textContent!.includes("name its program in Settings → Agents")).toBe(missing);
    const open = screen.queryByRole("button", { name: "Agent settings" });
    expect(open !== null).toBe(missing);
    if (!open) return;
    fireEvent.click(open);
    expect(viewStore.getState()).toMatchObject({ settingsTab: "agents", overlay: { screen: "settings" } });
  });
});

describe("small rules", () => {
  it.each([
    ["/home/you/project", true],
    ["/", true],
    ["project", false],
    ["~/project", false],
    ["C:\\work", false],
    ["", false],
  ])("folder %j is absolute: %s", (folder, want) => {
    expect(isAbsoluteFolder(folder)).toBe(want);
  });

  it.each([
    [4, "Hi there, night owl"],
    [5, "Good morning"],
    [11, "Good morning"],
    [12, "Good afternoon"],
    [17, "Good afternoon"],
    [18, "Good evening"],
  ])("greeting at %s h", (h, want) => {
    expect(greeting(h)).toBe(want);
  });

  it("splash emotion and onboarding step subs", () => {
    expect([0, 1, 2, 3].map((n) => splashEmotion("sleepy", n))).toEqual(["sleepy", "surprised", "idle", "happy"]);
    expect(splashEmotion("surprised", 0)).toBe("surprised");
    expect([stepFromSub("onboarding", "step:3"), stepFromSub("onboarding", "step:9"), stepFromSub("onboarding", "step:12"), stepFromSub("home", "step:2"), stepFromSub("onboarding", "step:x")]).toEqual([3, 4, null, null, null]);
  });

  it("only a ready row is attached, with its channel", () => {
    const rows = attachable();
    expect(rows.map(attachRequestOf)).toEqual([null, null, { id: "oc-3", how: "server-api", folder: "/home/robin/code/atlas" }, null, null]);
  });
});

describe("remembered connection", () => {
  it.each([
    ['{"agent":"opencode","folder":"/w"}', { agent: "opencode", folder: "/w" }],
    ['{"agent":"kiro","folder":"/w","last":{"kind":"connect","req":{"agent":"kiro","folder":"/w","resumeSessionId":null}}}', "connect"],
    ['{"agent":"rm -rf","folder":"/w"}', null],
    ['{"agent":"kiro","folder":7}', null],
    ['{"agent":"kiro","folder":"/w","last":{"kind":"connect","req":{"agent":"kiro"}}}', null],
    ['{"agent":"kiro","folder":"/w","last":{"kind":"exec","req":{}}}', null],
    ['{"agent":"kiro","folder":"/w","last":{"kind":"attach","req":{"id":"a","how":"telnet"}}}', null],
    ["[1,2]", null],
    ["not json", null],
    [`{"agent":"kiro","folder":"${"x".repeat(20_000)}"}`, null],
  ])("%s", (text, want) => {
    const r = parseRemembered(text);
    if (want === "connect") expect(r?.last?.kind).toBe("connect");
    else expect(r).toEqual(want);
  });

  it("a stored record of another shape counts as none; attach keeps agent and folder", () => {
    localStorage.setItem(REMEMBERED_KEY, '{"agent":"kiro","folder":["x"]}');
    expect(rememberedForm()).toEqual({ agent: "kiro", folder: "" });
    expect(lastRequest()).toBeNull();
    localStorage.setItem(REMEMBERED_KEY, '{"agent":"opencode","folder":"/w/atlas"}');
    rememberAttach({ id: "oc-3", how: "server-api", folder: null });
    expect(JSON.parse(localStorage.getItem(REMEMBERED_KEY)!)).toEqual({
      agent: "opencode",
      folder: "/w/atlas",
      last: { kind: "attach", req: { id: "oc-3", how: "server-api", folder: null } },
    });
  });
});

describe("recent list", () => {
  it("merges a Kiro chat and a recent session of the same id, leaves out the connection, keeps eight, newest first", () => {
    const chats = [
      { sessionId: "kiro:abc", title: "", folder: "", lastActiveMs: 100, busy: true, ownedByCli: true, model: "m" },
      { sessionId: "live", title: "Live", folder: "/w", lastActiveMs: 900, busy: false, ownedByCli: false, model: null },
    ];
    const recents = [
      { agent: "kiro" as const, sessionId: "abc", title: "Rate limits", folder: "/w/murmel", lastUsedMs: 500, agentLabel: null, startedAs: null },
      ...Array.from({ length: 10 }, (_, i) => ({ agent: "opencode" as const, sessionId: `o${i}`, title: null, folder: "/w/atlas", lastUsedMs: 10 + i, agentLabel: null, startedAs: null })),
    ];
    const conn = { agent: "kiro" as const, agentLabel: "Kiro CLI", folder: "/w", how: "native-acp" as const, dot: "ok" as const, sessionId: "kiro:live", title: null };
    const list = recentEntries(chats, recents, conn);
    expect(list).toHaveLength(8);
    expect(list[0]).toMatchObject({ sessionId: "kiro:abc", lastUsedMs: 500, title: "Rate limits", folder: "/w/murmel", isStoreChat: true, blockedReason: "Kiro is still working in this chat. Try again when it finishes." });
    expect(list.some((e) => e.sessionId === "live")).toBe(false);
    expect(list.slice(1).map((e) => e.sessionId)).toEqual(["o9", "o8", "o7", "o6", "o5", "o4", "o3"]);
  });

  it("keeps an agent of no brand under its own name, with the agent that starts it again", () => {
    const recents = [
      { agent: "other" as const, sessionId: "q1", title: "Lint", folder: "/w/atlas", lastUsedMs: 5, agentLabel: "Qwen Code", startedAs: "opencode" as const },
      { agent: "opencode" as const, sessionId: "o1", title: null, folder: "/w/atlas", lastUsedMs: 4, agentLabel: null, startedAs: null },
    ];
    const [q, o] = recentEntries([], recents, null);
    expect(q).toMatchObject({ agent: "other", agentLabel: "Qwen Code", startedAs: "opencode" });
    expect(o.agentLabel).toBeUndefined();
  });
});

describe("connect", () => {
  it("sends one request at a time, trims and remembers it, and brings home back with the failure", async () => {
    resetStores({ screen: "connecting", navCount: 2 });
    let fail: (e: unknown) => void = () => {};
    const bridge = recordingBridge(() => new Promise((_, no) => (fail = no)));
    const first = runConnect(bridge, "kiro", "  /w/murmel ");
    void runConnect(bridge, "kiro", "/w/other");
    expect(bridge.calls).toEqual([{ cmd: "connect", args: { request: { agent: "kiro", folder: "/w/murmel", resumeSessionId: null } } }]);
    expect(lastRequest()).toEqual({ kind: "connect", req: { agent: "kiro", folder: "/w/murmel", resumeSessionId: null } });
    fail({ kind: "io", message: "kiro-cli not found" });
    await first;
    expect(viewStore.getState()).toMatchObject({ connectBusy: false, connectError: "kiro-cli not found", overlay: { screen: "home", atNav: 2 } });
  });
});

describe("home", () => {
  it("a running OpenCode that offers no session says why, and is not counted as a session found", async () => {
    resetStores({ screen: "home" });
    const why = "OpenCode 1.19.5 lacks the /api/info route that attaching needs (its web page answered)";
    const service: AttachableSession = {
      id: "opencode-service",
      agent: "opencode",
      how: "server-api",
      reach: { kind: "needsSetup", remedy: "openCodeServiceDown" },
      folder: "",
      title: why,
      live: true,
      busy: false,
      lastActiveMs: null,
      preview: null,
    };
    renderPage(<HomeScreen />, recordingBridge((cmd) => (cmd === "list_attachable" ? [service] : cmd.startsWith("list_") ? [] : null)));
    await screen.findByText(why);
    expect(screen.getByText("Service down")).toBeTruthy();
    expect(screen.getByRole("button", { name: /No running sessions found/ })).toBeTruthy();
  });

  // A first run offers an agent that is switched on; a remembered choice stays the user's.
  it.each([
    ["nothing remembered, Kiro CLI switched off", null, { kiro: { native: false } }, "opencode"],
    ["nothing remembered, both on", null, {}, "kiro"],
    ["nothing remembered, both off", null, { kiro: { native: false }, opencode: { native: false } }, "kiro"],
    ["Kiro CLI remembered", '{"agent":"kiro","folder":"/w/a"}', { kiro: { native: false } }, "kiro"],
  ])("the start form's agent: %s", (_, stored, agents, want) => {
    if (stored) localStorage.setItem(REMEMBERED_KEY, stored);
    else localStorage.removeItem(REMEMBERED_KEY);
    resetStores({ screen: "home", settings: { agents } });
    renderPage(<HomeScreen />, recordingBridge((cmd) => (cmd.startsWith("list_") ? [] : null)));
    expect(screen.getAllByRole<HTMLSelectElement>("combobox")[0].value).toBe(want);
  });

  it("checks the folder before connecting and refuses a switched-off agent", async () => {
    resetStores({ screen: "home", settings: { agents: { kiro: { native: false } } } });
    const bridge = recordingBridge((cmd) => (cmd.startsWith("list_") ? [] : null));
    renderPage(<HomeScreen />, bridge);
    fireEvent.change(screen.getAllByRole("combobox")[0], { target: { value: "kiro" } });
    const folder = screen.getByRole("textbox", { name: "Project folder" });
    const start = screen.getByRole("button", { name: /Start talking/ });
    for (const [text, error] of [
      ["   ", "Pick a project folder first."],
      ["code/murmel", "Use a full path like /home/you/project."],
      ["/home/you/murmel", "Kiro CLI is turned off in Settings → Agents."],
    ]) {
      fireEvent.change(folder, { target: { value: text } });
      fireEvent.click(start);
      await screen.findByText(error);
    }
    expect(bridge.calls.some((c) => c.cmd === "connect")).toBe(false);
  });

  it("a running session opened from the attach card is attached, never resumed as a second agent; a blocked one cannot be resumed", async () => {
    resetStores({ screen: "home" });
    const rows: AttachableSession[] = attachable();
    const bridge = recordingBridge((cmd) => (cmd === "list_attachable" ? rows : cmd.startsWith("list_") ? [] : cmd === "get_session_preview" ? { turns: [] } : null));
    renderPage(<HomeScreen />, bridge);
    // The first live row needs the wrapper: Resume stays disabled, with the reason as its tooltip.
    fireEvent.click(await screen.findByRole("button", { name: /Rate limiting for login/ }));
    const resume = await screen.findByRole("button", { name: "Resume" });
    expect((resume as HTMLButtonElement).disabled).toBe(true);
    expect(resume.parentElement?.getAttribute("title")).toBe("Started without the wrapper. Restart it as mrm kiro and I'll pick it up.");
    cleanup();
    // A ready row is attached through its channel.
    const ready = { ...rows[2], live: true };
    const bridge2 = recordingBridge((cmd) => (cmd === "list_attachable" ? [ready] : cmd.startsWith("list_") ? [] : cmd === "get_session_preview" ? { turns: [] } : null));
    renderPage(<HomeScreen />, bridge2);
    fireEvent.click(await screen.findByRole("button", { name: /Migrate the billing tables/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Resume" }));
    await waitFor(() => expect(bridge2.calls.some((c) => c.cmd === "attach")).toBe(true));
    expect(bridge2.calls.find((c) => c.cmd === "attach")?.args).toEqual({ request: { id: "oc-3", how: "server-api", folder: "/home/robin/code/atlas" } });
    expect(bridge2.calls.some((c) => c.cmd === "connect")).toBe(false);
  });
});

describe("home's lists follow the sessions", () => {
  // What the application lists changes under the screen: a session ends, another starts elsewhere.
  const lists = (recent: string, chat: string, running: string) => (cmd: string) =>
    cmd === "list_recent_sessions"
      ? [{ agent: "opencode", folder: "/w/a", sessionId: recent, title: recent, lastUsedMs: 1, agentLabel: null, startedAs: null }]
      : cmd === "list_kiro_chats"
        ? [{ sessionId: chat, title: chat, folder: "/w/k", lastActiveMs: 2, busy: false, ownedByCli: false, model: null }]
        : cmd === "list_attachable"
          ? [{ ...attachable()[2], id: running, title: running }]
          : null;
  const conn = { agent: "kiro", agentLabel: "Kiro CLI", folder: "/w/k", how: "native-acp", dot: "ok", sessionId: "k-live" } as const;

  it.each([
    ["the window is shown again", () => (viewActions.setHidden(true), viewActions.setHidden(false))],
    ["a session starts", () => sessionStore.setState({ conn, phase: "idle" })],
    ["the session ends", () => sessionStore.setState({ conn: null, phase: "ended" })],
  ])("reads them again when %s", async (_, change) => {
    resetStores({ screen: "home", phase: "home" });
    let answer = lists("Old recent", "Old chat", "Old running");
    renderPage(<HomeScreen />, recordingBridge((cmd) => answer(cmd)));
    for (const text of ["Old recent", "Old chat", "Old running"]) await screen.findByText(text);
    answer = lists("New recent", "New chat", "New running");
    act(() => change());
    for (const text of ["New recent", "New chat", "New running"]) await screen.findByText(text);
    expect(screen.queryByText("Old recent")).toBeNull();
  });
});

describe("home's times follow the clock", () => {
  // Left on Home over lunch: the greeting and the "… ago" of each list move on with the clock, and
  // the clock stands still (no timer) while the window is hidden or Home is gone.
  it("moves the greeting and the relative times on, not while hidden, and stops with Home", async () => {
    const start = new Date(2026, 11, 21, 11, 58, 10).getTime();
    vi.useFakeTimers({ now: start, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    try {
      resetStores({ screen: "home", phase: "home" });
      const answer = (cmd: string) =>
        cmd === "list_recent_sessions"
          ? [{ agent: "opencode", folder: "/w/a", sessionId: "r1", title: "Old recent", lastUsedMs: start - 2 * 60_000, agentLabel: null, startedAs: null }]
          : cmd === "list_attachable"
            ? [{ ...attachable()[2], id: "run1", title: "Running one", lastActiveMs: start - 3 * 60_000 }]
            : cmd.startsWith("list_")
              ? []
              : null;
      const { unmount } = renderPage(<HomeScreen />, recordingBridge(answer));
      const settle = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
      const texts = () => [screen.getByRole("heading", { level: 1 }).textContent, document.body.textContent!.match(/\d+ (minute|hour)s? ago/g)];
      await settle(0);
      expect(texts()).toEqual(["Good morningWho do you want to talk to?", ["3 minutes ago", "2 minutes ago"]]);
      await settle(62 * 60_000);
      expect(texts()).toEqual(["Good afternoonWho do you want to talk to?", ["1 hour ago", "1 hour ago"]]);
      act(() => viewActions.setHidden(true));
      expect(vi.getTimerCount()).toBe(0);
      await settle(60 * 60_000);
      expect(texts()[1]).toEqual(["1 hour ago", "1 hour ago"]);
      // Seen again: at once, not at the next minute.
      act(() => viewActions.setHidden(false));
      expect(texts()[1]).toEqual(["2 hours ago", "2 hours ago"]);
      unmount();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("onboarding", () => {
  it("saves each agent's voice rule only after its own install worked, and reports the one that failed", async () => {
    const patches: unknown[] = [];
    const patch = async (p: Record<string, unknown>) => (patches.push(p), true);
    const invoke = async (_: string, args?: Record<string, unknown>) => {
      if (args?.agent === "opencode") throw { kind: "io", message: "AGENTS.md is read-only" };
      return null;
    };
    expect(await applyVoiceRule(invoke, patch, ["kiro", "opencode"], true)).toEqual({ failed: ["opencode"] });
    expect(patches).toEqual([{ agents: { kiro: { voiceRule: true } } }]);
    patches.length = 0;
    expect(await applyVoiceRule(invoke, patch, ["kiro", "opencode"], false)).toEqual({ failed: [] });
    expect(patches).toEqual([{ agents: { kiro: { voiceRule: false }, opencode: { voiceRule: false } } }]);
  });

  // Going on without Deepgram picks on-device voice only when a pack is there to give it; without
  // one the mode stays, so a key added later brings the voice back by itself.
  it.each([
    ["no pack in this build", () => ({ packs: [], freeMb: null }), false],
    ["a pack not installed", () => ({ packs: [{ id: "p", name: "P", sizeMb: 1, state: "notInstalled", progress: null, license: null }], freeMb: 9 }), false],
    ["an installed pack", () => ({ packs: [{ id: "p", name: "P", sizeMb: 1, state: "installed", progress: null, license: null }], freeMb: 9 }), true],
    ["pack status failing", () => Promise.reject({ kind: "io", message: "x" }), false],
  ])("without Deepgram: %s", async (_, answer, onDevice) => {
    const bridge = recordingBridge((cmd) => (cmd === "pack_status" ? answer() : null));
    expect(await skipDeepgram(bridge)).toBe(onDevice);
  });

  // The engine step speaks of on-device models only when the build lists a pack; a failing status
  // promises none.
  it.each([
    ["no pack", () => ({ packs: [], freeMb: null }), "Deepgram listens, and speaks for Wisp."],
    ["pack status failing", () => Promise.reject({ kind: "io", message: "x" }), "Deepgram listens, and speaks for Wisp."],
    ["a pack", () => ({ packs: [{ id: "starter", name: "S", sizeMb: 1, state: "notInstalled", progress: null, license: null }], freeMb: 9 }), "Deepgram in front, small local models behind."],
  ])("engine step with %s", async (_, answer, title) => {
    resetStores({ screen: "onboarding", phase: "onboarding" }, { onboardingStep: 2 });
    const bridge = recordingBridge((cmd) => (cmd === "pack_status" ? answer() : cmd === "deepgram_key_status" ? { present: false, last4: null } : null));
    renderPage(<OnboardingScreen />, bridge);
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "pack_status")).toBe(true));
    await screen.findByRole("heading", { name: title });
    const local = title.startsWith("Deepgram in front");
    expect(document.body.textContent?.includes("offline pack is required")).toBe(local);
    expect(document.body.textContent?.includes("on-device models")).toBe(local);
  });

  // The agents step says what the program lookup found, per agent, and counts only what it found.
  const kiroAt = { program: "kiro-cli", configured: false, path: "/home/u/.local/bin/kiro-cli" };
  const noKiro = { program: "kiro-cli", configured: false, path: null };
  const noOpencode = { program: "opencode", configured: false, path: null };
  const setMissing = { program: "/opt/oc/opencode", configured: true, path: null };
  const setFound = { program: "/opt/oc/opencode", configured: true, path: "/opt/oc/opencode" };
  const notFound = "Not found — install it or set its program in Settings → Agents";
  // Continue writes the voice rule only into the folders of programs found (a lookup that fails
  // proves no absence), and Wisp is glad only when it found one.
  it.each([
    ["neither installed", () => ({ kiro: noKiro, opencode: noOpencode }), "I found none of your agents yet.", [notFound, notFound], "idle", [], { kiro: { voiceRule: false }, opencode: { voiceRule: false } }],
    ["one on PATH, one set to a path with nothing there", () => ({ kiro: kiroAt, opencode: setMissing }), "I found 1 of your 2 agents.", ["Found at /home/u/.local/bin/kiro-cli", "Not found at /opt/oc/opencode — install it or set its program in Settings → Agents"], "happy", ["kiro"], { kiro: { voiceRule: true }, opencode: { voiceRule: false } }],
    ["both", () => ({ kiro: kiroAt, opencode: setFound }), "I found both of your agents.", ["Found at /home/u/.local/bin/kiro-cli", "Found at /opt/oc/opencode"], "happy", ["kiro", "opencode"], { kiro: { voiceRule: true }, opencode: { voiceRule: true } }],
    ["the lookup failing", () => Promise.reject({ kind: "internal", message: "settings actor stopped" }), "Pick your agents.", [], "idle", ["kiro", "opencode"], { kiro: { voiceRule: true }, opencode: { voiceRule: true } }],
  ])("agents step: %s", async (_, answer, title, rows, emotion, installs, saved) => {
    resetStores({ screen: "onboarding", phase: "onboarding" }, { onboardingStep: 3 });
    const bridge = recordingBridge((cmd) => (cmd === "agent_programs" ? answer() : null));
    renderPage(<OnboardingScreen />, bridge);
    await screen.findByRole("heading", { name: title });
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "agent_programs")).toBe(true));
    const shown = () => ["kiro", "opencode"].flatMap((a) => [...document.querySelectorAll(`[data-agent-row="${a}"] [data-agent-program]`)].map((e) => e.textContent));
    await waitFor(() => expect(shown()).toEqual(rows));
    expect(document.body.textContent).not.toContain("I found your agents.");
    expect(document.querySelector("[data-emotion]")?.getAttribute("data-emotion")).toBe(emotion);
    expect(document.querySelectorAll("[data-rule-skipped]").length).toBe(2 - installs.length);
    fireEvent.click(screen.getByRole("button", { name: /Continue/ }));
    await screen.findByText("How should Wisp sound?");
    expect(bridge.calls.filter((c) => c.cmd === "voice_rule_install").map((c) => c.args?.agent)).toEqual(installs);
    expect(bridge.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args?.patch)).toEqual([{ agents: saved }]);
  });

  // No microphone at all: the check says so rather than listen for ever, and a microphone plugged
  // in meanwhile is found again; a listing that fails proves no absence.
  it("microphone step without a microphone, then with one plugged in", async () => {
    vi.useFakeTimers();
    try {
      resetStores({ screen: "onboarding", phase: "onboarding" }, { onboardingStep: 1 });
      const mic = { id: "input:usb", name: "USB mic", isDefault: true, bluetooth: false };
      let inputs: (typeof mic)[] = [];
      const bridge = recordingBridge((cmd) => (cmd === "audio_devices" ? { inputs, outputs: [] } : null));
      renderPage(<OnboardingScreen />, bridge);
      await act(async () => void (await vi.advanceTimersByTimeAsync(10)));
      const status = () => screen.getByRole("status").textContent;
      expect(status()).toBe("No microphone");
      expect(document.body.textContent).toContain("I can’t find a microphone.");
      expect(document.body.textContent).not.toContain("so I can check your mic");
      inputs = [mic];
      await act(async () => void (await vi.advanceTimersByTimeAsync(MIC_RECHECK_MS)));
      expect(status()).toBe("Listening…");
      expect(screen.getByRole("combobox").textContent).toContain("System default · USB mic");
      expect(screen.getByRole("button", { name: /Continue/ })).toHaveProperty("disabled", false);
      cleanup();

      resetStores({ screen: "onboarding", phase: "onboarding" }, { onboardingStep: 1 });
      renderPage(<OnboardingScreen />, recordingBridge((cmd) => (cmd === "audio_devices" ? Promise.reject("no sound server") : null)));
      await act(async () => void (await vi.advanceTimersByTimeAsync(10)));
      expect(status()).toBe("Listening…");
    } finally {
      vi.useRealTimers();
    }
  });

  it("the microphone check runs only while the step can be seen", async () => {
    resetStores({ screen: "onboarding", phase: "onboarding" }, { onboardingStep: 1 });
    const bridge = recordingBridge(() => null);
    renderPage(<OnboardingScreen />, bridge);
    const checks = () => bridge.calls.filter((c) => c.cmd === "audio_test_mic").map((c) => c.args?.on);
    await waitFor(() => expect(checks()).toEqual([true]));
    act(() => viewActions.setHidden(true));
    await waitFor(() => expect(checks()).toEqual([true, false]));
    act(() => viewActions.setHidden(false));
    await waitFor(() => expect(checks()).toEqual([true, false, true]));
    fireEvent.click(screen.getByRole("button", { name: /Continue/ }));
    await waitFor(() => expect(checks()).toEqual([true, false, true, false]));
  });

  it("walks forward and back, and a failing Finish is shown instead of leaving", async () => {
    resetStores({ screen: "onboarding", phase: "onboarding" }, { onboardingStep: 0 });
    const bridge = recordingBridge((cmd, args) =>
      cmd === "settings_set" && (args?.patch as { onboarding?: unknown }).onboarding ? Promise.reject({ kind: "io", message: "disk full" }) : cmd === "audio_devices" ? { inputs: [], outputs: [] } : null,
    );
    renderPage(<OnboardingScreen />, bridge);
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
    // With no control focused, Enter is the welcome's main action; a modified one is not.
    fireEvent.keyDown(document.body, { key: "Enter", shiftKey: true });
    expect(viewStore.getState().onboardingStep).toBe(0);
    fireEvent.keyDown(document.body, { key: "Enter" });
    await screen.findByText("Let’s hear you.");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByText("Talk to your coding agents. Out loud.");
    fireEvent.click(screen.getByRole("button", { name: /Get started/ }));
    await screen.findByText("Let’s hear you.");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByText("Talk to your coding agents. Out loud.");
    act(() => viewStore.setState({ onboardingStep: 4 }));
    fireEvent.click(await screen.findByRole("button", { name: /Finish/ }));
    await screen.findByText("Couldn’t save that setting. disk full");
    expect(viewStore.getState()).toMatchObject({ onboardingStep: 4, overlay: null });
  });
});

describe("connecting and splash", () => {
  // The third check looks for a microphone (there is no voice pack to load): it passes only with one.
  it.each([
    ["a microphone", { inputs: [{ id: "input:usb", name: "USB mic", isDefault: true, bluetooth: false }], outputs: [] }, "ok"],
    ["outputs only", { inputs: [], outputs: [{ id: "output:spk", name: "Speakers", isDefault: true, bluetooth: false }] }, "fail"],
  ])("the splash's microphone check with %s", async (_, devices, want) => {
    resetStores();
    const bridge = recordingBridge((cmd) => (cmd === "audio_devices" ? devices : null));
    renderPage(<SplashScreen />, bridge);
    expect(screen.getByText("Looking for a microphone")).toBeTruthy();
    expect(screen.queryByText(/voice pack/i)).toBeNull();
    await waitFor(() => expect(document.querySelectorAll<HTMLElement>("[data-check]")[2].dataset.check).toBe(want), { timeout: 3000 });
    expect(bridge.calls.some((c) => c.cmd === "pack_status")).toBe(false);
  });

  it("the splash's key check goes on while the keyring's prompt holds the read, and fails on a refusal", async () => {
    for (const [error, want] of [
      [{ kind: "keyring", message: "waiting for the keyring to be unlocked: the key is read once you unlock it in its prompt" }, "run"],
      [{ kind: "keyring", message: "the keyring is locked: unlock it to read the Deepgram key" }, "fail"],
    ] as const) {
      resetStores();
      renderPage(<SplashScreen />, recordingBridge((cmd) => (cmd === "deepgram_key_status" ? Promise.reject(error) : null)));
      const check = () => document.querySelectorAll<HTMLElement>("[data-check]")[0].dataset.check;
      await waitFor(() => expect(document.querySelectorAll<HTMLElement>("[data-check]")[1].dataset.check).toBe("ok"), { timeout: 3000 });
      expect(check()).toBe(want);
      cleanup();
    }
  });

  it("Retry re-sends the last request as it was: an attach stays an attach", async () => {
    resetStores({ screen: "connecting", phase: "connecting", sub: "fail:spawn:kiro-cli not found" });
    rememberAttach({ id: "oc-3", how: "server-api", folder: null });
    const bridge = recordingBridge((cmd) => (cmd === "attach" ? Promise.reject({ kind: "busy", message: "a session is starting" }) : null));
    renderPage(<ConnectingScreen />, bridge);
    expect(screen.getByRole("alert").textContent).toContain("Couldn’t connect · kiro-cli not found");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("a session is starting");
    expect(bridge.calls.filter((c) => c.cmd === "attach" || c.cmd === "connect")).toEqual([
      { cmd: "attach", args: { request: { id: "oc-3", how: "server-api", folder: null } } },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(viewStore.getState().overlay?.screen).toBe("home");
    expect(bridge.calls.at(-1)?.cmd).toBe("disconnect");
  });

  it("a check that answers at once still ticks off only at its turn, 550 ms apart", async () => {
    vi.useFakeTimers();
    try {
      resetStores();
      const bridge = recordingBridge((cmd) => (cmd === "audio_devices" ? Promise.reject("no sound server") : null));
      renderPage(<SplashScreen />, bridge);
      const states = () => [...document.querySelectorAll<HTMLElement>("[data-check]")].map((e) => e.dataset.check);
      await act(async () => void (await vi.advanceTimersByTimeAsync(40)));
      expect(states()).toEqual(["run", "run", "run"]);
      await act(async () => void (await vi.advanceTimersByTimeAsync(520)));
      expect(states()).toEqual(["ok", "run", "run"]);
      await act(async () => void (await vi.advanceTimersByTimeAsync(1100)));
      expect(states()).toEqual(["ok", "ok", "fail"]);
      expect(screen.getByText("Ready!")).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});
