// The whole program when the agent goes wrong, as a user meets it: murmel-e2e headless on the private
// sound server with the fake speech service and the fake ACP agent, which is killed, stopped and
// continued, missing, not executable, writing garbage or a huge line, exiting after its handshake,
// or dying while its permission request is shown. Chromium on the real main page shows what the user
// sees (banner, toasts, transcript, composer, title bar); the fake synthesis's timeline holds what
// was spoken. Each case checks that what is shown and said is true, goes when the state changes, and
// offers a way on, and that no agent process is left behind.
import { afterEach, describe, expect, it } from "vitest";
import { chmodSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import type { Page } from "playwright-core";
import { launchChromium, type LaunchedBrowser } from "./harness";
import { connected, env, fakeAgentWith, KEY, missing, openMain, OUT, readLines, Run, sleep, type AgentLeg, until } from "./program-run";

const active = missing.length === 0 && Number(env.MRM_E2E_MEASURE ?? "0") === 0;
if (!active) console.warn(`agent-fault end-to-end test skipped: ${missing.join(", ")} not set (scripts/services with xvfb dbus keyring pulse)`);

const SID = "sess-1";
const chunk = (text: string) => ({ notify: { method: "session/update", params: { sessionId: SID, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } } });
const update = (u: Record<string, unknown>) => ({ notify: { method: "session/update", params: { sessionId: SID, update: u } } });
const permission = (id: string, title: string, command: string) => [
  update({ sessionUpdate: "tool_call", toolCallId: id, title, kind: "execute", status: "pending", rawInput: { command } }),
  {
    request: {
      method: "session/request_permission",
      params: {
        sessionId: SID,
        toolCall: { toolCallId: id, title, kind: "execute", rawInput: { command } },
        options: [
          { optionId: "allow", name: "Allow", kind: "allow_once" },
          { optionId: "reject", name: "Reject", kind: "reject_once" },
        ],
      },
    },
    await: true,
  },
];
const endTurn = { reply: { stopReason: "end_turn" } };

/** The fake agent with a whole script of ours (`starts`: one entry per start of the program). */
function scripted(program: string, script: (dir: string) => Record<string, unknown>): AgentLeg {
  return fakeAgentWith(program, (dir) => ({ counter: join(dir, "agent-starts"), ...script(dir) }));
}

/** Every process below `pid`, with its command line. */
function descendants(pid: number): { pid: number; cmd: string; state: string }[] {
  const parent = new Map<number, number>();
  const info = new Map<number, { cmd: string; state: string }>();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parent.set(Number(d), Number(rest[1]));
      info.set(Number(d), { cmd: readFileSync(`/proc/${d}/cmdline`, "utf8").replace(/\0/g, " ").trim(), state: rest[0] });
    } catch {
      // gone meanwhile
    }
  }
  const out: { pid: number; cmd: string; state: string }[] = [];
  const walk = (p: number) => {
    for (const [c, pp] of parent) if (pp === p) {
      out.push({ pid: c, ...info.get(c)! });
      walk(c);
    }
  };
  walk(pid);
  return out;
}

interface Shown {
  phase?: string;
  sub?: string;
  mic?: string;
  conn?: unknown;
  permission?: unknown;
  wisp?: string;
  screen?: unknown;
  banner: string;
  bannerActions: string[];
  toasts: string[];
  transcript: string;
  titleBar: string;
  composer: string;
  alert: string;
}

describe.runIf(active)("murmel end to end when the agent goes wrong", () => {
  let run: Run;
  let chrome: LaunchedBrowser | undefined;
  let page: Page;
  let name = "";
  let stopWatch = () => {};
  const seen: string[] = [];
  const agentProcs = () => descendants(run.proc!.pid!).filter((p) => p.cmd.includes("fake-acp-agent"));

  async function shown(): Promise<Shown> {
    const snap = (await run.client!.call("get_snapshot", {})).ok as { state?: Record<string, unknown> } | undefined;
    const st = snap?.state ?? {};
    if (!chrome) return { phase: st.phase as string | undefined, sub: st.sub as string | undefined, mic: st.mic as string | undefined, conn: st.conn, permission: st.permission ?? null, wisp: (st.wispCaption as { text?: string } | null | undefined)?.text, screen: st.screen, banner: "", bannerActions: [], toasts: [], transcript: JSON.stringify(st.transcript).slice(-600), titleBar: "", composer: "", alert: "" };
    const text = async (sel: string) => (await page.locator(sel).allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
    const composer = page.locator("textarea");
    // The banner's text and its buttons in one read: a banner that goes between two reads (the agent
    // back by itself) would otherwise pair its text with no buttons.
    const bannerNow = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>(".mrm-banner")].map((b) => ({ text: b.innerText.replace(/\s+/g, " ").trim(), buttons: [...b.querySelectorAll("button")].map((x) => (x as HTMLElement).innerText) })),
    );
    return {
      phase: st.phase as string | undefined,
      sub: st.sub as string | undefined,
      mic: st.mic as string | undefined,
      conn: st.conn,
      permission: st.permission ?? null,
      wisp: (st.wispCaption as { text?: string } | null | undefined)?.text,
      screen: st.screen,
      banner: bannerNow.map((x) => x.text).join(" | "),
      bannerActions: bannerNow.flatMap((x) => x.buttons),
      toasts: await text(".mrm-toast"),
      transcript: (await text('[role="log"]')).join(" "),
      titleBar: (await text('[role="banner"]')).join(" "),
      composer: (await composer.count()) ? await composer.first().inputValue() : "",
      alert: (await text('[role="alert"]:not(.mrm-banner)')).join(" | "),
    };
  }
  const note = async (what: string) => {
    const s = await shown();
    seen.push(`${what}: ${JSON.stringify(s)}`);
    return s;
  };
  const shot = async (what: string) => {
    await page.screenshot({ path: join(OUT, `agent-${name}-${what}.png`) });
    await page.setViewportSize({ width: 900, height: 600 });
    await sleep(1500); // the stage settles at the new size (Wisp makes room for a card)
    await page.screenshot({ path: join(OUT, `agent-${name}-${what}-900x600.png`) });
    await page.setViewportSize({ width: 1180, height: 740 });
  };
  const shownUntil = (what: string, ok: (s: Shown) => boolean, limitMs = 60_000) =>
    until(what, async () => {
      const s = await shown();
      return ok(s) && s;
    }, limitMs);
  /** What the synthesis was given to speak, in order. */
  const spokenLines = () =>
    readLines(run.speechTimeline())
      .map((m) => m.mark as string)
      .filter((m) => m.startsWith("text "))
      .map((m) => m.slice(5).trim());

  const logBytes = () => {
    let n = 0;
    try {
      for (const f of readdirSync(run.logDir)) n += statSync(join(run.logDir, f)).size;
    } catch {
      // no log folder yet
    }
    return n;
  };
  /** Every agent process this run started, seen so far. */
  const seenAgents = new Set<number>();
  const watchAgents = () => {
    const t = setInterval(() => {
      try {
        if (run?.proc?.pid) for (const p of agentProcs()) seenAgents.add(p.pid);
      } catch {
        // the program is gone
      }
    }, 100);
    return () => clearInterval(t);
  };
  /** Running, stopped or sleeping: not gone, and not a zombie waiting for a parent to reap it. */
  const alive = (pid: number) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0] !== "Z";
    } catch {
      return false;
    }
  };

  async function begin(label: string, leg: AgentLeg, connect = true, headless = true) {
    name = label;
    seen.length = 0;
    run = new Run(`agent-${label}`);
    await run.start(leg, [], [connected], { headless, debug: true });
    if (!headless) await until("both pages loaded", () => (run.log().match(/page load.*finished/g) ?? []).length >= 2, 120_000);
    // The real windows are the main page there: a second page with the main window's token would
    // take its place.
    if (headless) {
      chrome = await launchChromium();
      page = await openMain(chrome.browser, run.tokens!, { viewport: { width: 1180, height: 740 } });
    }
    stopWatch = watchAgents();
    if (connect) {
      expect(await run.client!.call("deepgram_key_set", { key: KEY })).toEqual({ ok: { present: true, last4: KEY.slice(-4) } });
      expect(await run.client!.call("connect", { request: { agent: leg.agent, folder: run.projectDir() } })).toEqual({ ok: null });
    }
  }
  // Once murmel has quit, no agent process it started is left, whatever the agent went through.
  afterEach(async () => {
    try {
      stopWatch();
      seen.push(`agent processes seen: ${JSON.stringify([...seenAgents])}`);
      seen.push(`spoken: ${JSON.stringify(spokenLines())}`);
      seen.push(`log bytes: ${logBytes()}`);
      await chrome?.close();
      chrome = undefined;
      writeFileSync(join(OUT, `agent-${name}-seen.txt`), seen.join("\n") + "\n");
    } finally {
      await run?.finish(`agent-${name}`);
    }
    const left = [...seenAgents].filter(alive);
    seenAgents.clear();
    expect(left).toEqual([]);
  });

  const type = async (text: string) => expect(await run.client!.call("send_text", { text })).toEqual({ ok: null });
  /** Typed into the main page's composer and sent with Enter, as the user does. */
  const typeInPage = async (text: string) => {
    const box = page.getByRole("textbox", { name: /^Message to / });
    await box.fill(text);
    await box.press("Enter");
  };
  const transcriptShown = () => page.getByRole("log", { name: "Conversation transcript" }).waitFor({ timeout: 60_000 });
  const agentGot = (leg: AgentLeg, text: string) => until(`"${text}" at the agent`, () => leg.heard(run.dir).prompts.some((p) => p.includes(text)), 60_000);
  const chunks = (leg: AgentLeg) => readLines(leg.timeline!(run.dir)).filter((m) => m.way === "out" && m.update === "agent_message_chunk").length;
  it("killed mid-reply: told and asked, back by itself, the follow-up and the draft kept in the composer", async () => {
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      starts: [
        { handlers: { "session/prompt": [chunk("<say>Reading the parser now.</say>"), chunk(" Still reading"), { hang: true }] } },
        { handlers: { "session/prompt": [chunk("<say>Back and done.</say>"), endTurn] } },
      ],
    }));
    await begin("sigkill", leg);
    await transcriptShown();
    await typeInPage("Look into the parser.");
    await until("the reply streaming", () => chunks(leg) >= 2);
    await typeInPage("Then the lexer too.");
    await shownUntil("the follow-up queued", (s) => s.toasts.some((t) => t.includes("Then the lexer too.")));
    await page.getByRole("textbox", { name: /^Message to / }).fill("a draft I am still writing");
    const [agent] = agentProcs();
    process.kill(agent.pid, "SIGKILL");

    const told = await shownUntil("the crash told", (s) => s.banner.includes("OpenCode stopped unexpectedly"));
    seen.push(`told: ${JSON.stringify(told)}`);
    expect(told.bannerActions).toEqual(["Restart OpenCode", "Open log"]);
    expect(told.banner).toContain("Stopped by signal 9 (SIGKILL) · your conversation is saved.");
    // The follow-up that will not go out is not gone: it follows the draft in the composer.
    const kept = await shownUntil("the follow-up back in the composer", (s) => s.composer.includes("Then the lexer too."));
    expect(kept.composer).toBe("a draft I am still writing Then the lexer too.");
    await shot("killed");

    // Idle, not listening: the composer has the focus, which pauses the voice.
    const back = await shownUntil("back by itself", (s) => s.banner === "" && s.transcript.includes("RECONNECTED · SESSION RESUMED") && (s.phase === "idle" || s.phase === "listening"));
    seen.push(`back: ${JSON.stringify(back)}`);
    expect(back.wisp).toBe("OpenCode restarted by itself.");
    expect(spokenLines()).toEqual(expect.arrayContaining(["OpenCode stopped unexpectedly. Want me to restart it?", "OpenCode restarted by itself."]));
    await typeInPage("And now the scheduler.");
    await shownUntil("the next reply", (s) => s.transcript.includes("Back and done."));
    expect(alive(agent.pid)).toBe(false);
  }, 180_000);

  it("stopped (SIGSTOP) mid-turn: what is typed meanwhile waits or comes back, and goes out as typed once it goes on", async () => {
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      handlers: { "session/prompt": { calls: [[chunk("<say>Working on it.</say>"), { sleep: 1500 }, chunk(" Now it is done."), endTurn], [chunk("<say>Second one done.</say>"), endTurn]] } },
    }));
    await begin("sigstop", leg);
    await transcriptShown();
    await typeInPage("Look into the parser.");
    await until("the reply streaming", () => chunks(leg) >= 1);
    const [agent] = agentProcs();
    process.kill(agent.pid, "SIGSTOP");
    try {
      for (const t of ["One more.", "Two more.", "Three more.", "Four more."]) await typeInPage(t);
      const full = await shownUntil("the fourth refused", (s) => s.toasts.some((t) => t.startsWith("QUEUE FULL")));
      seen.push(`full: ${JSON.stringify(full)}`);
      expect(full.toasts.find((t) => t.startsWith("QUEUE FULL"))).toContain("“Four more.” — added to the composer");
      await shownUntil("the fourth in the composer", (s) => s.composer === "Four more.");
      await shot("stopped");
    } finally {
      process.kill(agent.pid, "SIGCONT");
    }
    await agentGot(leg, "One more. Also: Two more. Also: Three more.");
    const sent = leg.heard(run.dir).prompts.find((p) => p.includes("One more.")) ?? "";
    expect(sent).not.toContain("[voice]");
    const after = await shownUntil("the follow-ups' reply", (s) => s.transcript.includes("Second one done."));
    expect(after.transcript).toContain("One more. Also: Two more. Also: Three more. Typed");
    expect(after.composer).toBe("Four more.");
    // A reload of the page shows the text as it was, the words it had from murmel not twice.
    await page.getByRole("textbox", { name: /^Message to / }).fill("Four more. And the docs.");
    await page.reload({ waitUntil: "commit" });
    // The composer is drawn once the snapshot is in, with its text. (Read off the page: the window's
    // lost link takes this client's, which shares its token, with it.)
    const box = page.getByRole("textbox", { name: /^Message to / });
    await box.waitFor({ timeout: 60_000 });
    expect(await box.inputValue()).toBe("Four more. And the docs.");
  }, 180_000);

  it("stopped (SIGSTOP) and Stop pressed: the stuck agent is replaced, not left behind", async () => {
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      starts: [
        { handlers: { "session/prompt": [chunk("<say>Working.</say>"), { sleep: 1000 }, endTurn] } },
        { handlers: { "session/prompt": [chunk("<say>Fresh one.</say>"), endTurn] } },
      ],
    }));
    await begin("sigstop-cancel", leg);
    await transcriptShown();
    await typeInPage("Go.");
    await until("the reply streaming", () => chunks(leg) >= 1);
    const [agent] = agentProcs();
    process.kill(agent.pid, "SIGSTOP");
    expect(await run.client!.call("cancel_turn", {})).toEqual({ ok: null });
    await shownUntil("stopping", (s) => s.sub === "Stopping…");
    const replaced = await shownUntil("replaced", (s) => s.phase === "listening" && s.transcript.includes("RECONNECTED · SESSION RESUMED"), 60_000);
    seen.push(`replaced: ${JSON.stringify(replaced)}`);
    await until("the stopped agent gone", () => !alive(agent.pid), 10_000);
    await typeInPage("Next.");
    await shownUntil("the next reply", (s) => s.transcript.includes("Fresh one."));
  }, 180_000);

  it("restarted mid-reply: the line being said stops with the turn, and its words leave Wisp's caption", async () => {
    // 20 ms of audio a character: some five seconds, longer than the restart takes.
    const LONG = "Reading the parser now, then the scheduler, then the network layer, each with its own fixtures and its own small server on loopback, which takes a while.";
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      starts: [
        { handlers: { "session/prompt": [chunk(`<say>${LONG}</say>`), { hang: true }] } },
        { handlers: { "session/prompt": [chunk("<say>Fresh one.</say>"), endTurn] } },
      ],
    }));
    await begin("restart-mid-reply", leg);
    await transcriptShown();
    const marks = (what: string) => readLines(run.speechTimeline()).filter((m) => m.mark === what).length;
    await typeInPage("Go.");
    await until("the long line sounding", () => marks("audio") >= 1, 60_000);
    const saying = await shownUntil("the long line on the caption", (s) => (s.wisp ?? "").startsWith("Reading the parser now"));
    seen.push(`saying: ${JSON.stringify(saying)}`);
    const interrupts = marks("interrupt");
    expect(await run.client!.call("restart_agent", {})).toEqual({ ok: null });
    await until("the line's synthesis interrupted", () => marks("interrupt") > interrupts, 30_000);
    const back = await shownUntil("the new agent ready", (s) => s.transcript.includes("RECONNECTED · SESSION RESUMED") && (s.phase === "listening" || s.phase === "idle"));
    seen.push(`back: ${JSON.stringify(back)}`);
    expect(back.wisp ?? "").not.toContain("Reading the parser");
    // Past the time the whole line would have taken: nothing of it came back.
    await sleep(6000);
    const later = await note("after the line's length");
    expect(later.wisp ?? "").not.toContain("Reading the parser");
    await typeInPage("Next.");
    await shownUntil("the next reply", (s) => s.transcript.includes("Fresh one."));
  }, 180_000);

  it("stopped (SIGSTOP) and disconnected: the next session gets an agent that answers, the stuck one ends, and quitting leaves none", async () => {
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      handlers: { "session/prompt": [chunk("<say>Working.</say>"), { sleep: 1000 }, endTurn] },
    }));
    await begin("sigstop-disconnect", leg);
    await transcriptShown();
    await typeInPage("Go.");
    await until("the reply streaming", () => chunks(leg) >= 1);
    const [first] = agentProcs();
    process.kill(first.pid, "SIGSTOP");
    await page.getByRole("button", { name: "Disconnect" }).click();
    await shownUntil("the session ended", (s) => s.screen !== "session", 30_000);

    // Connected again at once: not to the stuck agent, which answered nothing (it was taken from
    // the warm pool, and the next prompt hung in "thinking").
    expect(await run.client!.call("connect", { request: { agent: leg.agent, folder: run.projectDir() } })).toEqual({ ok: null });
    await shownUntil("the second session", (s) => s.screen === "session" && s.phase === "listening");
    await typeInPage("Go again.");
    await shownUntil("the second reply", (s) => s.transcript.includes("Working.") && s.phase === "listening", 30_000);
    const second = agentProcs().find((p) => p.pid !== first.pid);
    expect(second).toBeDefined();
    // The stuck one is closed once the cancel's grace (30 s) is over.
    await until("the stuck agent gone", () => !alive(first.pid), 60_000);

    await typeInPage("And once more.");
    await until("the third reply streaming", () => chunks(leg) >= 3);
    process.kill(second!.pid, "SIGSTOP");
    const quit = new Promise<number | null>((ok) => run.proc!.once("exit", (code) => ok(code)));
    run.proc!.kill("SIGTERM");
    expect(await Promise.race([quit, sleep(20_000).then(() => "still running")])).toBe(0);
    await until("the stopped agent gone with murmel", () => !alive(second!.pid), 10_000);
  }, 180_000);

  it("a program that is missing, not executable, or gone right after its handshake: the connecting screen says why, and Retry tries again", async () => {
    const notExec = (dir: string) => join(dir, "agent-not-exec");
    const exitsAfterInit = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      handlers: { initialize: [{ reply: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [] } }, { exit: 3 }] },
    }));
    await begin("connect-fails", exitsAfterInit, false);
    writeFileSync(notExec(run.dir), "#!/bin/sh\nexit 0\n");
    chmodSync(notExec(run.dir), 0o644);
    expect(await run.client!.call("deepgram_key_set", { key: KEY })).toEqual({ ok: { present: true, last4: KEY.slice(-4) } });
    const cases = [
      { program: join(run.dir, "no-such-agent"), why: `${join(run.dir, "no-such-agent")} was not found` },
      { program: notExec(run.dir), why: `failed to start ${notExec(run.dir)}: Permission denied` },
      { program: env.MRM_FAKE_ACP_AGENT!, why: "the agent exited (exit code 3)" },
    ];
    for (const c of cases) {
      expect((await run.client!.call("settings_set", { patch: { agents: { opencode: { path: c.program } } } })).ok).toBeDefined();
      await page.getByRole("button", { name: /Start talking|Home/ }).first().waitFor({ timeout: 30_000 });
      if (!(await page.getByRole("button", { name: /Start talking/ }).count())) await page.getByRole("button", { name: "Home" }).first().click();
      await page.getByRole("combobox").first().selectOption("opencode");
      await page.getByLabel("Project folder").fill(run.projectDir());
      await page.getByRole("button", { name: /Start talking/ }).click();
      const alert = page.getByRole("alert").filter({ hasText: "Couldn’t connect" });
      await alert.waitFor({ timeout: 30_000 });
      expect(await alert.textContent()).toContain(c.why);
      expect(await page.getByRole("banner").textContent()).toContain("Couldn’t connect to OpenCode");
      seen.push(`${c.why}: ${JSON.stringify(await shown())}`);
      await shot(c.why.slice(-12).replace(/\W+/g, "-"));
      const tries = () => (run.log().match(/agent generation ended/g) ?? []).length;
      const before = tries();
      await alert.getByRole("button", { name: "Retry" }).click();
      await until("the retried connect", () => tries() > before, 30_000);
      await alert.waitFor({ timeout: 30_000 });
      expect(await alert.textContent()).toContain(c.why);
      await alert.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: /Start talking/ }).waitFor({ timeout: 10_000 });
    }
    expect(agentProcs()).toEqual([]);
  }, 180_000);

  it("chatter, broken JSON and a huge line on its output: the replies still come, and the log stays small", async () => {
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      handlers: {
        "session/prompt": {
          calls: [
            [{ write: "this is not json at all" }, { write: '{"jsonrpc":"2.0","method":' }, chunk("<say>Garbage survived.</say>"), endTurn],
            [{ bigLine: { prefix: '{"jsonrpc":"2.0","method":"session/update","params":{"x":"', unit: "aaaaaaaaaaaaaaaa", count: 400000, suffix: '"}}' } }, chunk("<say>Huge line survived.</say>"), endTurn],
            [{ flood: { line: "debug: step {n} of the agent's own log", count: 200000 } }, chunk("<say>Flood survived.</say>"), endTurn],
          ],
        },
      },
    }));
    await begin("garbage", leg);
    await transcriptShown();
    const before = logBytes();
    for (const [prompt, reply] of [["First.", "Garbage survived."], ["Second.", "Huge line survived."], ["Third.", "Flood survived."]]) {
      await typeInPage(prompt);
      await shownUntil(reply, (s) => s.transcript.includes(reply) && s.phase === "listening", 60_000);
    }
    const s = await note("after the flood");
    expect(s.banner).toBe("");
    expect(spokenLines()).toEqual(["Garbage survived.", "Huge line survived.", "Flood survived."]);
    // 200 000 lines of chatter were 23 MB of log, one warning each.
    expect(logBytes() - before).toBeLessThan(200_000);
  }, 180_000);

  it("dies while its permission is asked: the card and the question go; a restart that fails leaves the Restart button, which brings it back", async () => {
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      starts: [
        { handlers: { "session/prompt": [chunk("<say>I need to run the tests.</say>"), ...permission("tc1", "Run the tests", "make test")] } },
        { handlers: { "session/load": [{ crash: true }] } },
        { handlers: { "session/prompt": [chunk("<say>Back again.</say>"), endTurn] } },
      ],
    }));
    await begin("perm-death", leg);
    await transcriptShown();
    await typeInPage("Run the tests.");
    await shownUntil("the question", (s) => s.phase === "asking" && s.permission !== null);
    await shot("asking");
    const [agent] = agentProcs();
    process.kill(agent.pid, "SIGKILL");
    const gone = await shownUntil("the crash told", (s) => s.banner.includes("OpenCode stopped unexpectedly"));
    seen.push(`gone: ${JSON.stringify(gone)}`);
    expect(gone.permission).toBeNull();
    expect(gone.transcript).toContain("Run make test? No longer asked");
    expect(gone.transcript).not.toContain("waiting for you");
    // The restart the runner tries by itself fails: the screen keeps a way on.
    const failed = await shownUntil("the restart failed", (s) => s.banner.includes("Couldn't restart OpenCode"));
    seen.push(`failed: ${JSON.stringify(failed)}`);
    expect(failed.bannerActions).toEqual(["Restart OpenCode", "Open log"]);
    expect(failed.phase).toBe("offline");
    await shot("restart-failed");
    await page.locator(".mrm-banner").getByRole("button", { name: "Restart OpenCode" }).click();
    const back = await shownUntil("back", (s) => s.banner === "" && s.phase === "listening" && s.transcript.includes("RECONNECTED · SESSION RESUMED"));
    seen.push(`back: ${JSON.stringify(back)}`);
    expect(back.wisp ?? "").not.toContain("restart");
    await typeInPage("Try again.");
    await shownUntil("the next reply", (s) => s.transcript.includes("Back again."));
  }, 180_000);

  it.runIf(!!env.MRM_E2E_SHOT)("the windows during a crash are saved for review", async () => {
    const leg = scripted(env.MRM_FAKE_ACP_AGENT!, () => ({
      starts: [
        { handlers: { "session/prompt": [chunk("<say>I need to run the tests.</say>"), ...permission("tc1", "Run the tests", "make test")] } },
        { handlers: { "session/prompt": [chunk("<say>Back again.</say>"), endTurn] } },
      ],
    }));
    await begin("windows", leg, true, false);
    await until("the session", async () => (await shown()).phase === "listening");
    await type("Run the tests.");
    await until("the permission request", () => readLines(leg.timeline!(run.dir)).some((m) => m.method === "session/request_permission"), 60_000);
    await sleep(1500); // the card's entrance settles
    execFileSync(env.MRM_E2E_SHOT!, [join(OUT, "agent-windows-asking.png")]);
    const [agent] = agentProcs();
    process.kill(agent.pid, "SIGKILL");
    await until("the crash", async () => (await shown()).phase === "offline");
    await sleep(800);
    execFileSync(env.MRM_E2E_SHOT!, [join(OUT, "agent-windows-died.png")]);
    await until("back", async () => (await shown()).phase === "listening", 60_000);
    execFileSync(env.MRM_E2E_SHOT!, [join(OUT, "agent-windows-back.png")]);
    expect(readFileSync(join(OUT, "agent-windows-died.png")).subarray(1, 4).toString()).toBe("PNG");
  }, 240_000);
});
