import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { recordingBridge, renderPage, resetStores, tick } from "../testing/page";
import { reduceEvent, sessionStore } from "../store/session";
import { viewStore } from "../store/view";
import type { AgentItem, TranscriptItem } from "../types/records";
import { Composer } from "./Composer";
import { micButtonLabel, micLine, VoiceDock } from "./Dock";
import { FIRST_LINES, FullReply, MORE_LINES, REMEMBERED, splitSay } from "./FullReply";
import { FIRST_COLS, MORE_COLS, safeHref } from "./markdown";
import { SessionSummary } from "../screens/SessionScreen";
import { ConnectingScreen } from "../screens/ConnectingScreen";
import { rememberConnect } from "../home/remembered";
import { TranscriptPanel } from "./TranscriptPanel";
import { COMPOSER_MAX_BYTES, filterTranscript, replyWordCount, utf8Length } from "./transcript";

beforeEach(() => resetStores());
afterEach(cleanup);

const items: TranscriptItem[] = [
  { t: "sys", id: "s1", icon: "cpu", text: "Connected", at: 1 },
  { t: "you", id: "y1", text: "fix the build", via: "voice", at: 2 },
  { t: "work", id: "w1", turnId: "t1", title: "Kiro is working", state: "done", steps: [], startedAt: 3 },
  { t: "perm", id: "p1", requestId: "r1", command: "rm -rf build", state: "denied", via: "voice", at: 4 },
  { t: "agent", id: "a1", say: "Fixed.", sayOrigin: "say-tag", markdown: "It was a typo. <say>Fixed.</say>", at: 5 },
];

describe("transcript rules", () => {
  it("the spoken filter keeps only prompts and replies", () => {
    expect(filterTranscript(items, "all")).toBe(items);
    expect(filterTranscript(items, "spoken").map((i) => i.id)).toEqual(["y1", "a1"]);
  });

  it.each([
    ["one two three", 3],
    ["<say>only spoken</say>", 0],
    ["<SAY>across\nlines</Say> kept -- words", 2],
    ["a <say>x</say> b <say>y</say> c", 3],
    ["— … !!", 0],
    ["snake_case x1", 2],
  ])("words of %j", (md, n) => expect(replyWordCount(md)).toBe(n));

  it.each([
    ["abc", 3],
    ["é", 2],
    ["€", 3],
    ["😀", 4],
  ])("UTF-8 length of %j", (s, n) => expect(utf8Length(s)).toBe(n));
});

describe("transcript panel", () => {
  it("shows no time for replayed history, which has none (0), and a time for what was said live", () => {
    resetStores({
      transcript: [
        { t: "you", id: "y0", text: "old prompt", via: "typed", at: 0 },
        { t: "work", id: "w0", turnId: "replay", title: "Worked · 1 step", state: "done", steps: [], startedAt: 0, endedAt: null },
        { t: "agent", id: "a0", say: "Old answer.", sayOrigin: "say-tag", markdown: "<say>Old answer.</say>", at: 0 },
        { t: "you", id: "y1", text: "new prompt", via: "typed", at: new Date(2026, 0, 5, 15, 7).getTime() },
      ],
    });
    renderPage(<TranscriptPanel agent="Kiro" composer={false} />, recordingBridge());
    const you = [...document.querySelectorAll(".mrm-you")].map((e) => e.textContent);
    expect(you).toEqual(["old promptTyped", "new promptTyped · 3:07 PM"]);
    expect(document.querySelector(".mrm-agent header")!.textContent).not.toMatch(/\d:\d\d/);
    const card = document.querySelector('[data-state="done"]')!.textContent!;
    expect(card).toContain("Worked");
    expect(card).not.toContain("Worked for");
  });

  it("shows a request withdrawn before anyone answered as no longer asked", () => {
    resetStores({
      transcript: [{ t: "perm", id: "p2", requestId: "r2", command: "npm test", state: "withdrawn", via: null, at: 4 }],
    });
    renderPage(<TranscriptPanel agent="Kiro" composer={false} />, recordingBridge());
    expect(document.querySelector('[data-state="withdrawn"]')!.textContent).toBe("Run npm test?No longer asked");
    expect(document.querySelector('[data-state="waiting"]')).toBeNull();
  });

  it("draws each kind, and the spoken filter hides the rest", () => {
    resetStores({ transcript: items });
    renderPage(<TranscriptPanel agent="Kiro" composer={false} />, recordingBridge());
    expect(screen.getByText("Connected")).toBeTruthy();
    const perm = document.querySelector('[data-state="denied"]')!;
    expect(perm.textContent).toBe("Run rm -rf build?Denied by voice");
    expect([...perm.querySelectorAll("code")].map((c) => c.textContent)).toEqual(["rm -rf build"]);
    expect(screen.getByRole("article", { name: "Wisp" }).textContent).toContain("summary of Kiro’s reply");
    expect(screen.getByRole("button", { name: /Full reply · 4 words/ }).getAttribute("aria-expanded")).toBe("false");

    fireEvent.click(screen.getByRole("button", { name: "Spoken" }));
    expect(viewStore.getState().transcriptFilter).toBe("spoken");
    expect(screen.queryByText("Connected")).toBeNull();
    expect(document.querySelector('[data-state="denied"]')).toBeNull();
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("shows the empty text when the filter hides everything", () => {
    resetStores({ transcript: items.filter((i) => i.t === "sys" || i.t === "perm") }, { transcriptFilter: "spoken" });
    renderPage(<TranscriptPanel agent="Kiro" composer />, recordingBridge());
    expect(screen.getByRole("log").textContent).toBe("Nothing said yet.");
  });

  it("a reply opens its full text and remembers it in the view store", async () => {
    resetStores({ transcript: [{ ...(items[4] as AgentItem), words: 1, cut: true }] });
    renderPage(<TranscriptPanel agent="Kiro" composer={false} />, recordingBridge());
    const toggle = screen.getByRole("button", { name: /Full reply · 1 word$/ });
    expect(screen.getByText("interrupted")).toBeTruthy();
    fireEvent.click(toggle);
    expect(viewStore.getState().expanded.has("a1")).toBe(true);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    await waitFor(() => expect(document.querySelector(".mrm-full")?.textContent).toBe("It was a typo.<say>Fixed.</say>"));
  });

  it("a reply nothing was spoken of shows no empty spoken line", () => {
    const stopped: AgentItem = { t: "agent", id: "a2", say: "", sayOrigin: "say-tag", markdown: "Looking at the parser no", cut: false, streaming: false, at: 6 };
    resetStores({ transcript: [items[4], stopped, { ...stopped, id: "a3", say: " \n", streaming: true }] });
    renderPage(<TranscriptPanel agent="OpenCode" composer={false} />, recordingBridge());
    const lines = screen.getAllByRole("article", { name: "Wisp" }).map((a) => a.querySelector(".say")?.textContent ?? null);
    expect(lines).toEqual(["Fixed.", null, null]);
    expect(screen.getAllByRole("button", { name: /Full reply · 5 words/ })).toHaveLength(2);
  });

  it("new items animate in, ones present at build do not", () => {
    resetStores({ transcript: items.slice(0, 2) });
    renderPage(<TranscriptPanel agent="Kiro" composer={false} />, recordingBridge());
    act(() => sessionStore.setState({ transcript: items }));
    const fresh = [...document.querySelectorAll(".mrm-row")].map((r) => r.classList.contains("mrm-enter"));
    expect(fresh).toEqual([false, false, true, true, true]);
  });
});

describe("the dock's microphone line", () => {
  // [what, mic, the speech service's trouble, text, tone]
  it.each([
    ["live", "live", null, "Listening · Deepgram Flux", "mint"],
    ["live while the speech service does not answer", "live", "Deepgram isn't answering", "Typing only · Deepgram isn't answering", "amber"],
    ["muted under the same trouble", "muted", "Deepgram isn't answering", "Muted · Ctrl+Shift+M", "red"],
    ["push-to-talk", "ptt-idle", null, "Hold Right Alt to talk", "gray"],
    ["off", "off", "Voice is off for now", "Mic off", "gray"],
  ] as const)("%s", (_, mic, trouble, text, tone) => {
    expect(micLine(mic, "Deepgram Flux", "Right Alt", "Ctrl+Shift+M", trouble)).toEqual({ text, tone });
  });
  it("says why a paused microphone is paused", () => {
    expect(micLine("paused", "Deepgram Flux", "Right Alt", "Ctrl+Shift+M").text).toBe("Paused while you type");
    expect(micLine("paused", "Deepgram Flux", "Right Alt", "Ctrl+Shift+M", null, "another app is using the microphone").text).toBe("Paused · another app is using the microphone");
  });
  // A click ends typing, not another app's hold: that pause's label names no typing and offers no resume.
  it("names the pause on the mic button too", () => {
    expect(micButtonLabel("paused", "Right Alt")).toBe("Microphone paused while typing. Click to resume");
    expect(micButtonLabel("paused", "Right Alt", "another app is using the microphone")).toBe("Microphone paused · another app is using the microphone");
    act(() => sessionStore.setState({ phase: "idle", mic: "paused", sub: "another app is using the microphone" }));
    renderPage(<VoiceDock agent="Kiro" busy={false} />, recordingBridge());
    expect(document.querySelector(".mrm-mic")!.getAttribute("aria-label")).toBe("Microphone paused · another app is using the microphone");
  });
  // The typing pause lasts only while the composer has the focus: any other pause is another app's
  // hold, in every phase, whatever the phase's line says then (the agent's own while it is sent a
  // prompt, thinks or speaks; the hold's only while idle or working).
  const HELD = "Paused · another app is using the microphone";
  const TYPING = "Paused while you type";
  const HOLD_LINE = "another app is using the microphone";
  // [phase, the phase's line, the pause began while the composer had the focus, the dock's line]
  it.each([
    ["idle", HOLD_LINE, false, HELD],
    ["idle", null, true, TYPING],
    ["sent", null, false, HELD],
    ["sent", null, true, TYPING],
    ["thinking", "Kiro is planning", false, HELD],
    ["thinking", "Kiro is planning", true, TYPING],
    ["working", HOLD_LINE, false, HELD],
    ["working", "Editing b.ts", true, TYPING],
    ["speaking", null, false, HELD],
    ["speaking", null, true, TYPING],
    ["asking", "Kiro is waiting", false, HELD],
    // A hold the application names stays the hold when the composer took the focus during it.
    ["working", HOLD_LINE, true, HELD],
  ] as const)("names the pause in %s (line %s, typing %s)", (phase, sub, typing, line) => {
    act(() => {
      viewStore.setState({ composerFocused: typing });
      sessionStore.setState({ phase, mic: "paused", sub });
    });
    renderPage(<VoiceDock agent="Kiro" busy={phase !== "idle"} />, recordingBridge());
    expect(document.querySelector(".mrm-mic-line")!.textContent).toBe(line);
    expect(document.querySelector(".mrm-mic")!.getAttribute("aria-label")).toBe(
      line === HELD ? "Microphone paused · another app is using the microphone" : "Microphone paused while typing. Click to resume",
    );
  });
  it("a paused microphone's button ends typing, and keeps the focus pressed by keyboard", () => {
    act(() => sessionStore.setState({ phase: "idle", mic: "paused" }));
    renderPage(
      <>
        <textarea aria-label="typing" />
        <VoiceDock agent="Kiro" busy={false} />
      </>,
      recordingBridge(),
    );
    const mic = document.querySelector<HTMLButtonElement>(".mrm-mic")!;
    screen.getByLabelText("typing").focus();
    fireEvent.click(mic);
    expect(document.activeElement).toBe(document.body);
    mic.focus();
    fireEvent.click(mic);
    expect(document.activeElement).toBe(mic);
  });
  it("keeps the cause a pause began with until it ends", () => {
    act(() => sessionStore.setState({ phase: "thinking", mic: "live", sub: "Kiro is planning" }));
    renderPage(<VoiceDock agent="Kiro" busy />, recordingBridge());
    const line = () => document.querySelector(".mrm-mic-line")!.textContent;
    act(() => viewStore.setState({ composerFocused: true }));
    act(() => sessionStore.setState({ mic: "paused" }));
    expect(line()).toBe(TYPING);
    // Enter sends and lets go of the focus before the application's answer comes.
    act(() => viewStore.setState({ composerFocused: false }));
    expect(line()).toBe(TYPING);
    act(() => sessionStore.setState({ mic: "live" }));
    act(() => sessionStore.setState({ phase: "speaking", sub: null, mic: "paused" }));
    expect(line()).toBe(HELD);
    act(() => viewStore.setState({ composerFocused: true }));
    expect(line()).toBe(HELD);
  });

  // Off for a reason a click does not mend: the line and the button's label say what does, after
  // the notice that told it has faded.
  it.each([
    ["no key", { id: "voice-key", key: "toast.deepgramKey", text: "Add a Deepgram key" }, "Mic off · add a Deepgram key in Settings", "Microphone off · add a Deepgram key in Settings"],
    ["no microphone", { id: "mic", key: "toast.audioMic", text: "murmel can't hear you (x)." }, "Mic off · no microphone works", "Microphone off · no microphone works"],
    ["nothing said why", null, "Mic off", "Microphone off. Click to turn on"],
  ] as const)("says why voice is off: %s", (_, voiceOffWhy, line, label) => {
    const conn = { agent: "kiro", agentLabel: "Kiro CLI", folder: "/w", how: "native-acp", dot: "ok" } as const;
    act(() => sessionStore.setState({ phase: "idle", mic: "off", sub: "typing only", conn, voiceOffWhy }));
    renderPage(<VoiceDock agent="Kiro" busy={false} />, recordingBridge());
    expect(document.querySelector(".mrm-mic-line")!.textContent).toBe(line);
    expect(document.querySelector(".mrm-mic")!.getAttribute("aria-label")).toBe(label);
  });

  it("follows the speech trouble banner", () => {
    act(() => sessionStore.setState({ mic: "live", banner: { title: "Deepgram isn't answering", text: "Still trying.", actions: [], key: "voice.degraded" } }));
    renderPage(<VoiceDock agent="Kiro" busy={false} />, recordingBridge());
    const line = document.querySelector(".mrm-mic-line")!;
    expect([line.textContent, line.querySelector("[data-tone]")!.getAttribute("data-tone")]).toEqual(["Typing only · Deepgram isn't answering", "amber"]);
    act(() => sessionStore.setState({ banner: null }));
    expect(line.textContent).toBe("Listening · Deepgram Flux");
    // Only the replies in trouble: the user is still heard.
    act(() => sessionStore.setState({ banner: { title: "Spoken replies are off for now", text: "replies are shown, not spoken", actions: [], key: "voice.replies" } }));
    expect([line.textContent, line.querySelector("[data-tone]")!.getAttribute("data-tone")]).toEqual(["Listening · Deepgram Flux", "mint"]);
  });
});

describe("the ended screen's Reconnect", () => {
  const conn = { agent: "kiro", agentLabel: "Kiro CLI", folder: "/w/k", dot: "err", sessionId: "k-7" } as const;
  const companionGone = "Start Kiro with `mrm kiro` and murmel will pick it up automatically.";
  const ideText = "Kiro IDE connects by itself: turn on Kiro IDE voice in Settings, then send a message in Kiro.";
  // [what, how, session id, the application's answer, the request sent, the line shown after]
  it.each([
    ["a session murmel started is started again", "native-acp", "k-7", null, { cmd: "connect", args: { request: { agent: "kiro", folder: "/w/k" } } }, null],
    // A companion's session runs in its terminal: it is taken back there, never replaced by a second agent.
    ["a companion's session set aside is taken back", "mrm-wrapper", "k-7", null, { cmd: "attach", args: { request: { id: "k-7", how: "mrm-wrapper", folder: "/w/k" } } }, null],
    ["a companion that is gone says how to start it again", "mrm-wrapper", "k-7", { kind: "invalid", message: companionGone }, { cmd: "attach", args: { request: { id: "k-7", how: "mrm-wrapper", folder: "/w/k" } } }, companionGone],
    ["a companion's session of no id is not guessed at", "mrm-wrapper", null, null, null, companionGone],
    // An OpenCode server's session is attached again by the id it was followed under, never replaced by
    // an agent murmel starts itself.
    ["an OpenCode server's session is attached again", "server-api", "ses_9", null, { cmd: "attach", args: { request: { id: "ses_9", how: "server-api", folder: "/w/k" } } }, null],
    ["a server that is gone says why", "server-api", "ses_9", { kind: "io", message: "OpenCode service is not ready (notRegistered): x" }, { cmd: "attach", args: { request: { id: "ses_9", how: "server-api", folder: "/w/k" } } }, "OpenCode service is not ready (notRegistered): x"],
    ["a server that followed nothing sends no guess", "server-api", null, null, null, "OpenCode was following no session here · pick one under Attach."],
    // A Kiro IDE chat comes back through the application, which says how it is followed again.
    ["a Kiro IDE chat is asked back", "ide-hook", "k-7", { kind: "invalid", message: ideText }, { cmd: "attach", args: { request: { id: "k-7", how: "ide-hook", folder: "/w/k" } } }, ideText],
  ] as const)("%s", async (_, how, sessionId, failure, sent, shown) => {
    resetStores({ phase: "ended", conn: null, lastConn: { ...conn, how, sessionId } });
    const bridge = recordingBridge((cmd) => {
      if (failure && cmd === "attach") throw failure;
      return null;
    });
    renderPage(<SessionSummary agent="Kiro CLI" />, bridge);
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    await tick();
    expect(bridge.calls).toEqual(sent ? [sent] : []);
    if (shown) expect((await screen.findByRole("alert")).textContent).toBe(shown);
    else expect(screen.queryByRole("alert")).toBeNull();
  });
});

// The connecting screen reads who is being connected, and what Retry repeats, from the remembered
// request: a Reconnect that did not remember its connect left it naming Home's last agent and
// retrying that one.
it("the ended screen's Reconnect is the connect the connecting screen names and retries", async () => {
  rememberConnect({ agent: "kiro", folder: "/w/murmel", resumeSessionId: null });
  const opencode = { agent: "opencode", agentLabel: "OpenCode", folder: "/w/oc", how: "native-acp", dot: "err", sessionId: "oc-1" } as const;
  resetStores({ phase: "ended", conn: null, lastConn: opencode });
  const bridge = recordingBridge();
  renderPage(<SessionSummary agent="OpenCode" />, bridge);
  fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
  await tick();
  cleanup();
  act(() => sessionStore.setState({ screen: "connecting", phase: "offline", sub: "fail:spawn:opencode was not found" }));
  renderPage(<ConnectingScreen />, bridge);
  expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Couldn’t connect to OpenCode");
  expect(document.querySelector('[data-step="spawn"]')!.textContent).toContain("opencode acp");
  fireEvent.click(screen.getByRole("button", { name: "Retry" }));
  await tick();
  const sent = bridge.calls.filter((c) => c.cmd === "connect").map((c) => c.args?.request);
  expect(sent).toEqual([
    { agent: "opencode", folder: "/w/oc" },
    { agent: "opencode", folder: "/w/oc", resumeSessionId: null },
  ]);
});

describe("composer", () => {
  const setup = (answer?: Parameters<typeof recordingBridge>[0]) => {
    const bridge = recordingBridge(answer);
    renderPage(<Composer agent="Kiro" />, bridge);
    const box = screen.getByRole("textbox", { name: "Message to Kiro" }) as HTMLTextAreaElement;
    return { bridge, box, sends: () => bridge.calls.filter((c) => c.cmd === "send_text").map((c) => c.args?.text) };
  };

  it("Enter sends the trimmed text; Shift+Enter, composition and blank text do not", async () => {
    const { box, sends } = setup();
    fireEvent.change(box, { target: { value: "   " } });
    fireEvent.keyDown(box, { key: "Enter" });
    fireEvent.change(box, { target: { value: " run the tests \n" } });
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    fireEvent.keyDown(box, { key: "Enter", isComposing: true });
    expect(sends()).toEqual([]);
    fireEvent.keyDown(box, { key: "Enter" });
    await tick();
    expect(sends()).toEqual(["run the tests"]);
    expect(box.value).toBe("");
  });

  // With nothing listening (no key, voice off) there is no voice to pause while typing.
  it.each([
    ["voice on", "live", "Type to Kiro… voice pauses while you type", "Voice paused while you type"],
    ["voice off", "off", "Type to Kiro…", "Enter to send · Shift+Enter for a new line"],
  ] as const)("%s: its placeholder and focused hint", (_, mic, placeholder, hint) => {
    act(() => sessionStore.setState({ mic, conn: { agent: "kiro", agentLabel: "Kiro", folder: "/w", how: "native-acp", dot: "ok", sessionId: null, title: null } }));
    const { box } = setup();
    expect(box.placeholder).toBe(placeholder);
    // The page draws the same words, hidden from assistive technology (the attribute is read out).
    const drawn = document.querySelector("[data-placeholder]")!;
    expect([drawn.textContent, drawn.getAttribute("aria-hidden")]).toEqual([placeholder, "true"]);
    fireEvent.focus(box);
    expect(screen.getByText(hint)).toBeTruthy();
  });

  // Words of a turn the recognizer lost come into the composer after what is typed, never in its place.
  it.each([
    ["an empty composer takes them", "", "fix the build"],
    ["typed text stays first", "and then", "and then fix the build"],
    ["after a trailing new line", "first line\n", "first line\nfix the build"],
  ])("a lost turn's words: %s", (_, typed, after) => {
    const { box } = setup();
    fireEvent.change(box, { target: { value: typed } });
    act(() => sessionStore.setState(reduceEvent(sessionStore.getState(), { type: "composerDraft", seq: 1, text: "fix the build" })));
    expect(box.value).toBe(after);
  });

  // A turn cut short puts its words here; its late final sets the revised words in their place, the
  // user's typing kept where it is, unless the user changed those words: then what they lack is added.
  it.each([
    ["typing after them stays after them", "fix th and", "fix the bug and"],
    ["words the user changed stay as changed", "fix this", "fix this bug"],
  ])("a cut turn's late final: %s", (_, typed, after) => {
    const { box } = setup();
    const draft = (text: string, revised: string | null) =>
      act(() => sessionStore.setState(reduceEvent(sessionStore.getState(), { type: "composerDraft", seq: 1, text, draft: 4, revised })));
    draft("fix th", null);
    expect(box.value).toBe("fix th");
    fireEvent.change(box, { target: { value: typed } });
    draft("bug", "fix the bug");
    expect(box.value).toBe(after);
  });

  it("a lost turn's words that came before the composer was shown are there once it is, once", () => {
    act(() => sessionStore.setState(reduceEvent(sessionStore.getState(), { type: "composerDraft", seq: 1, text: "run it" })));
    const { box } = setup();
    expect(box.value).toBe("run it");
    fireEvent.change(box, { target: { value: "run it now" } });
    cleanup();
    const again = setup();
    expect(again.box.value).toBe("run it now");
  });

  it("while the agent is not connected the text stays and says why; it sends once connected", async () => {
    const { box, sends } = setup();
    for (const phase of ["connecting", "restarting", "offline"] as const) {
      act(() => sessionStore.setState({ phase }));
      fireEvent.change(box, { target: { value: "run the tests" } });
      fireEvent.keyDown(box, { key: "Enter" });
      fireEvent.click(screen.getByRole("button", { name: "Send" }));
      await tick();
      expect(sends()).toEqual([]);
      expect(box.value).toBe("run the tests");
      const why = phase === "offline" ? "Kiro stopped · your text stays here until it is back" : "Kiro isn't connected yet · your text stays here until it is";
      expect(screen.getByText(why)).toBeTruthy();
      expect(screen.getByRole("button", { name: "Send" }).getAttribute("aria-disabled")).toBe("true");
    }
    act(() => sessionStore.setState({ phase: "idle" }));
    fireEvent.keyDown(box, { key: "Enter" });
    await tick();
    expect(sends()).toEqual(["run the tests"]);
    expect(box.value).toBe("");
  });

  it("a text of exactly 2 MiB is sent, one byte more is kept with the size error", async () => {
    const { box, sends } = setup();
    fireEvent.change(box, { target: { value: "x".repeat(COMPOSER_MAX_BYTES - 1) + "é" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(screen.getByText("That message is too long (2 MB max).")).toBeTruthy();
    expect(box.getAttribute("aria-invalid")).toBe("true");
    expect(box.value.length).toBe(COMPOSER_MAX_BYTES);
    fireEvent.change(box, { target: { value: " " + "x".repeat(COMPOSER_MAX_BYTES) + " " } });
    expect(box.getAttribute("aria-invalid")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await tick();
    expect(sends().map((t) => (t as string).length)).toEqual([COMPOSER_MAX_BYTES]);
  });

  it.each([
    [{ kind: "notConnected", message: "Not connected to an agent" }, "Not connected to an agent"],
    [new Error("pipe closed"), "pipe closed"],
    ["", "Failed to send message"],
  ])("a failed send shows %j and gives the text back", async (failure, shown) => {
    let fail: (e: unknown) => void = () => {};
    const { box } = setup((cmd) => {
      if (cmd === "send_text") return new Promise((_, no) => (fail = no));
      return null;
    });
    fireEvent.change(box, { target: { value: " hello " } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(box.value).toBe("");
    // Typed while the answer was on its way: kept, after the text that came back.
    fireEvent.change(box, { target: { value: "and more" } });
    act(() => fail(failure));
    await waitFor(() => expect(screen.getByText(shown)).toBeTruthy());
    expect(box.value).toBe("hello and more");
  });

  // Letting go by key leaves the focus on the log beside it (voice resumes, the user goes on from
  // there); a click on Send leaves it where the pointer put it.
  it.each([
    ["Enter", "log", (box: HTMLElement) => fireEvent.keyDown(box, { key: "Enter" })],
    ["Esc", "log", (box: HTMLElement) => fireEvent.keyDown(box, { key: "Escape" })],
    ["a click on Send", "body", () => fireEvent.click(screen.getByRole("button", { name: "Send" }))],
  ] as const)("%s releases the focus to the %s", async (_, target, act_) => {
    const bridge = recordingBridge();
    renderPage(<TranscriptPanel agent="Kiro" composer />, bridge);
    const box = screen.getByRole("textbox", { name: "Message to Kiro" });
    box.focus();
    fireEvent.change(box, { target: { value: "run it" } });
    act_(box);
    await tick();
    expect(document.activeElement).toBe(target === "log" ? screen.getByRole("log") : document.body);
    expect(bridge.calls.filter((c) => c.cmd === "composer_focus").map((c) => c.args?.focused)).toEqual([true, false]);
    cleanup();
  });

  it("focus is reported and the window event focuses it", async () => {
    const { bridge, box } = setup((cmd) => {
      if (cmd === "composer_focus") throw new Error("ignored");
      return null;
    });
    act(() => void window.dispatchEvent(new Event("mrm:focus-composer")));
    expect(document.activeElement).toBe(box);
    expect(viewStore.getState().composerFocused).toBe(true);
    expect(screen.getByText("Voice paused while you type")).toBeTruthy();
    fireEvent.keyDown(box, { key: "Escape" });
    await tick();
    expect(document.activeElement).not.toBe(box);
    expect(bridge.calls.map((c) => [c.cmd, c.args?.focused])).toEqual([["composer_focus", true], ["composer_focus", false]]);
    expect(screen.getByText("Enter to send · Shift+Enter for a new line")).toBeTruthy();
    cleanup();
  });
});

describe("full reply", () => {
  it.each([
    ["Body text.\n<say>Done.</say>", { body: "Body text.", say: "Done." }],
    ["<say>one</say> middle <SAY>\ntwo\n</say>", { body: "middle", say: "two" }],
    ["no element", { body: "no element", say: null }],
  ])("splitSay %j", (md, want) => expect(splitSay(md)).toEqual(want));

  it.each([
    ["https://example.com/a", true],
    ["http://x.org", true],
    ["mailto:robin@example.com", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["data:text/html,hi", false],
    ["tel:123", false],
    ["relative/path", false],
  ])("link %j is a link: %s", (url, ok) => expect(safeHref(url) !== null).toBe(ok));

  it("renders Markdown without raw HTML, unsafe links or remote images", () => {
    const md = [
      "# Title",
      "Run `grep \"a(b\"` then see [docs](https://example.com) or [bad](javascript:alert(1)).",
      "![logo](https://tracker.example/x.png) <img src=x onerror=alert(1)>",
      "",
      "- one",
      "- **two**",
      "",
      "```ts",
      "const a = 1 < 2;",
      "```",
      "| a | b |",
      "|---|---|",
      "| 1 | 2 |",
    ].join("\n");
    const { container } = render(<FullReply markdown={md} say="Spoken line" />);
    expect(container.querySelector("h1")?.textContent).toBe("Title");
    expect(container.querySelector("p code")?.textContent).toBe('grep "a(b"');
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => [a.getAttribute("href"), a.getAttribute("target"), a.getAttribute("rel")])).toEqual([
      ["https://example.com", "_blank", "noopener noreferrer"],
    ]);
    expect(container.textContent).toContain("bad");
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("<img src=x onerror=alert(1)>");
    expect(container.querySelectorAll("li").length).toBe(2);
    expect(container.querySelector("pre code")?.textContent).toBe("const a = 1 < 2;");
    expect(container.querySelectorAll("td").length).toBe(2);
    expect(container.querySelector(".mrm-full-say")?.textContent).toBe("<say>Spoken line</say>");
    expect(container.querySelector(".mrm-full-more")).toBeNull();
  });

  // A reply is outside input: a huge one draws its first lines and the rest in steps, nothing lost.
  const many = (n: number, line: (i: number) => string) => Array.from({ length: n }, (_, i) => line(i)).join("\n");
  const table = (n: number) => `| # | file |\n|---|---|\n${many(n, (i) => `| ${i} | f${i}.ts |`)}`;
  const shown = {
    rows: (el: Element) => el.querySelectorAll("tbody tr").length,
    code: (el: Element) => el.querySelector("pre code")!.textContent!.split("\n").length,
    items: (el: Element) => el.querySelectorAll("li").length,
  };

  it("a table of 30 000 rows draws its first rows and says what is left", () => {
    const { container } = render(<FullReply markdown={table(30_000)} />);
    expect(shown.rows(container)).toBe(FIRST_LINES - 1);
    expect(container.querySelector(".mrm-full-more")?.textContent).toBe(`${30_001 - FIRST_LINES} more lines not shown` + `Show ${MORE_LINES} more lines`);
    fireEvent.click(screen.getByRole("button", { name: `Show ${MORE_LINES} more lines` }));
    expect(shown.rows(container)).toBe(FIRST_LINES + MORE_LINES - 1);
  });

  it("a reply closed and opened again shows as much as before; only the latest replies are remembered", () => {
    const code = (n: number) => "```\n" + many(n, (i) => `line ${i}`) + "\n```";
    const open = (id: string, presses: number, lines = 3000) => {
      const view = render(<FullReply id={id} markdown={code(lines)} />);
      for (let i = 0; i < presses; i++) fireEvent.click(screen.getByRole("button", { name: /^Show \d+ more lines?$/ }));
      const n = shown.code(view.container);
      view.unmount();
      return n;
    };
    const far = FIRST_LINES + 4 * MORE_LINES;
    expect(open("r-far", 4)).toBe(far);
    expect(open("r-far", 0)).toBe(far);
    expect(open("r-other", 0)).toBe(FIRST_LINES);
    for (let i = 0; i < REMEMBERED; i++) open(`r-${i}`, 1, FIRST_LINES + 1);
    expect(open("r-far", 0)).toBe(FIRST_LINES);
    expect(open(`r-${REMEMBERED - 1}`, 0)).toBe(FIRST_LINES + MORE_LINES);
  });

  it("the press that shows the last lines leaves the focus in the reply, the others on the button", () => {
    const { container } = render(<FullReply markdown={table(FIRST_LINES + MORE_LINES + 10)} />);
    const press = () => {
      const more = screen.getByRole("button", { name: /^Show \d+ more lines?$/ });
      more.focus();
      fireEvent.click(more);
      return more;
    };
    const first = press();
    expect(document.activeElement).toBe(first);
    press();
    expect(container.querySelector(".mrm-full-more")).toBeNull();
    expect(document.activeElement).toBe(container.querySelector(".mrm-full"));
  });

  it.each([
    ["a table", table(1000), shown.rows, 1000, "f999.ts"],
    ["a code block", "```\n" + many(1000, (i) => `line ${i}`) + "\n```", shown.code, 1000, "line 999"],
    ["a list", many(1000, (i) => `- item ${i}`), shown.items, 1000, "item 999"],
    ["a list in a quote", many(1000, (i) => `> - item ${i}`), shown.items, 1000, "item 999"],
    ["lists in list items", many(500, (i) => `- item ${i}\n  - sub ${i}`), shown.items, 1000, "sub 499"],
  ])("%s shows in steps up to its end", (_, md, count, all, last) => {
    const { container } = render(<FullReply markdown={`${md}\n\nThe end.`} say="Done." />);
    expect(count(container)).toBeLessThanOrEqual(FIRST_LINES);
    expect(container.textContent).not.toContain("The end.");
    let presses = 0;
    for (let more; (more = screen.queryByRole("button", { name: /^Show \d+ more lines?$/ })); presses++) {
      const before = count(container);
      fireEvent.click(more);
      expect(count(container) - before).toBeLessThanOrEqual(MORE_LINES);
    }
    expect(presses).toBeGreaterThan(1);
    expect(count(container)).toBe(all);
    expect(container.textContent).toContain(last);
    expect(container.textContent).toContain("The end.");
    expect(container.querySelector(".mrm-full-say")?.textContent).toBe("<say>Done.</say>");
  });

  it.each([
    ["2 000 columns over 3 rows", 2000, 3],
    ["one row of 50 000 cells", 50_000, 1],
  ])("a table of %s draws its first columns and says what is left", (_, cols, rows) => {
    const row = (c: (i: number) => string) => `| ${Array.from({ length: cols }, (_, i) => c(i)).join(" | ")} |`;
    const md = [row((i) => `h${i}`), row(() => "---"), ...Array.from({ length: rows }, (_, r) => row((i) => `c${r}.${i}`))].join("\n");
    const { container } = render(<FullReply markdown={md} />);
    expect(container.querySelectorAll("th").length).toBe(FIRST_COLS);
    expect(container.querySelectorAll("td").length).toBe(FIRST_COLS * rows);
    expect(container.querySelector(".mrm-full-more")?.textContent).toBe(`${cols - FIRST_COLS} more columns not shown` + `Show ${MORE_COLS} more columns`);
    fireEvent.click(screen.getByRole("button", { name: `Show ${MORE_COLS} more columns` }));
    expect(container.querySelectorAll("td").length).toBe((FIRST_COLS + MORE_COLS) * rows);
    expect(container.textContent).toContain(`c0.${FIRST_COLS + MORE_COLS - 1}`);
  });

  it("the press that shows a table's last columns leaves the focus in the reply", () => {
    const cols = FIRST_COLS + 3;
    const row = (c: string) => `|${` ${c} |`.repeat(cols)}`;
    const { container } = render(<FullReply markdown={[row("h"), row("-"), row("x")].join("\n")} />);
    const more = screen.getByRole("button", { name: "Show 3 more columns" });
    more.focus();
    fireEvent.click(more);
    expect(container.querySelectorAll("td").length).toBe(cols);
    expect(screen.queryByRole("button", { name: /more columns/ })).toBeNull();
    expect(document.activeElement).toBe(container.querySelector(".mrm-full"));
  });

  it("a reply drawn as it streams is drawn as the whole text is", () => {
    const text = "<say>On it.</say>Intro\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- one\n- two\n\n```\ncode\n```\nend <say>Done.</say>";
    const view = render(<FullReply markdown="" />);
    for (let at = 1; at <= text.length; at += 3) {
      const md = text.slice(0, at);
      view.rerender(<FullReply markdown={md} />);
      const whole = render(<FullReply markdown={md} />);
      expect(view.container.innerHTML, md).toBe(whole.container.innerHTML);
      whole.unmount();
    }
  });

  it("a line of very many spans shows the rest as written", () => {
    const { container } = render(<FullReply markdown={"*a* ".repeat(5000)} />);
    expect(container.querySelectorAll("em").length).toBe(1000);
    expect(container.textContent!.match(/a/g)!.length).toBe(5000);
  });
});
