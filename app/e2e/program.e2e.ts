// The whole program end to end, as a user gets it: murmel (its test build, murmel-e2e, which only
// points the speech clients at the fake speech service and hands the windows' tokens to this test)
// on the private sound server of scripts/services, the fake speech service as its own program, and
// each agent leg in turn: the project's fake ACP agent, then the real OpenCode answering through
// the scripted model server (fake-model-server) on loopback. A spoken turn: an espeak-ng sentence written into
// the microphone's FIFO goes through the processing chain to the fake service, which hears it and
// answers with that sentence's transcript and end of turn; the engine prompts the agent, whose
// streamed reply has a tool step and a permission answered by voice; the fake synthesis's audio is
// heard in the null sink's monitor; chromium on the real main page shows the transcript, the
// permission card and the work card; then a typed turn on the same session (the conversation log
// holds it) and a barge-in over its reply that stops playback. With OpenCode, a crash mid-turn: the
// agent is killed while its reply streams and the runner restarts it by itself. Then the program
// with its windows under Xvfb, pictured mid-turn (build/e2e/murmel-main-mid-turn.png).
//
// MRM_E2E_MEASURE=N (scripts/e2e-measure) instead runs N spoken turns with a barge-in each and
// writes the latency figures to $MRM_E2E_OUT/latency.json; nothing in that run is asserted.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { execFileSync, spawn } from "node:child_process";
import { accessSync, chmodSync, constants, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import type { Page } from "playwright-core";
import { launchChromium, type LaunchedBrowser } from "./harness";
import { type AgentLeg, connected, env, fakeAgent, hearTurn, KEY, Mic, missing, nowUs, openMain, OUT, RATE, readLines, Run, sleep, speak, Speaker, spoken, TOOL_DONE, type Turn, until } from "./program-run";

const MEASURE = Number(env.MRM_E2E_MEASURE ?? "0");


// The real OpenCode (`opencode acp`, pinned in tools/agents) answering through the scripted model
// server on loopback. npm installs it without install scripts, so `.bin/opencode` is only its
// placeholder: the program is in the platform package.
const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const AGENTS = join(REPO, "tools", "agents", "node_modules");
const opencodeProgram = ["opencode-linux-x64", "opencode-linux-x64-baseline", "opencode-linux-arm64"]
  .map((pkg) => join(AGENTS, pkg, "bin", "opencode"))
  .find((p) => {
    try {
      accessSync(p, constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });

/** One model request as the model server logs it (system messages left out). */
interface ModelRequest {
  rule: number;
  has_tools: boolean;
  messages: { role: string; text: string }[];
}

/** The model's side of the turns: each user prompt in order gets the next turn's reply, a tool
 *  step as OpenCode's `bash` call, and once the tool's result comes back, the rest of the reply. */
function modelScript(turns: Turn[], log: string) {
  const rules: unknown[] = [{ when: { has_tools: false }, reply: { text: "Running the tests" } }]; // the session's title
  for (const t of turns) {
    const call = t.tool ? { tool_calls: [{ name: "bash", arguments: { command: t.tool.command, description: t.tool.title } }] } : {};
    const reply = t.chunks
      ? { chunks: t.chunks, chunk_delay_ms: t.chunkDelayMs ?? 0 }
      : t.slowMs
        ? { text: t.say, chunk_chars: 6, chunk_delay_ms: t.slowMs }
        : { text: `<say>${t.say}</say>` };
    const when = { last_role: "user", has_tools: true, ...(t.prompt ? { contains: t.prompt } : {}) };
    rules.push({ when, reply: { ...reply, ...call }, times: 1 });
    if (t.tool) rules.push({ when: { last_role: "tool", has_tools: true }, reply: { text: TOOL_DONE }, times: 1 });
  }
  return { models: ["fake-model"], rules, fallback: { text: "OK." }, log };
}

const opencode: AgentLeg = {
  name: "OpenCode",
  agent: "opencode",
  program: opencodeProgram ?? "",
  async prepare(dir, turns) {
    // The tool step's command: a harmless make target in the project folder that leaves a mark.
    writeFileSync(join(dir, "project", "Makefile"), "test:\n\t@echo 12 passed | tee tests-ran.txt\n");
    writeFileSync(join(dir, "model-script.json"), JSON.stringify(modelScript(turns, join(dir, "model-requests.jsonl"))));
    const server = spawn(env.MRM_FAKE_MODEL_SERVER!, [join(dir, "model-script.json")], { stdio: ["pipe", "pipe", "inherit"] });
    const first = (await createInterface({ input: server.stdout! })[Symbol.asyncIterator]().next()).value as string | undefined;
    const base = /^listening (\S+)$/.exec(first ?? "")?.[1];
    if (!base) {
      server.kill("SIGTERM");
      throw new Error(`the model server did not start: ${first ?? "no output"}`);
    }
    // Only the local provider on the model server; no updates, sharing, downloads or plugins.
    const config = {
      $schema: "https://opencode.ai/config.json",
      autoupdate: false,
      share: "disabled",
      model: "local/fake-model",
      small_model: "local/fake-model",
      enabled_providers: ["local"],
      provider: { local: { npm: "@ai-sdk/openai-compatible", name: "Local fake", options: { baseURL: base, apiKey: "test-key" }, models: { "fake-model": { name: "Fake model" } } } },
      permission: { bash: "ask", edit: "ask" },
    };
    mkdirSync(join(dir, "config", "opencode"), { recursive: true });
    writeFileSync(join(dir, "config", "opencode", "opencode.json"), JSON.stringify(config, null, 2));
    return {
      env: {
        OPENCODE_DISABLE_AUTOUPDATE: "1",
        OPENCODE_DISABLE_MODELS_FETCH: "1",
        OPENCODE_DISABLE_LSP_DOWNLOAD: "1",
        OPENCODE_DISABLE_DEFAULT_PLUGINS: "1",
        OPENCODE_DISABLE_CLAUDE_CODE: "1",
        OPENCODE_DISABLE_EXTERNAL_SKILLS: "1",
        OPENCODE_AUTO_SHARE: "false",
        XDG_CACHE_HOME: join(dir, "cache"),
        // Whatever still reaches out meets a proxy on a closed loopback port; loopback goes direct.
        HTTP_PROXY: "http://127.0.0.1:9",
        HTTPS_PROXY: "http://127.0.0.1:9",
        http_proxy: "http://127.0.0.1:9",
        https_proxy: "http://127.0.0.1:9",
        NO_PROXY: "127.0.0.1,localhost",
        no_proxy: "127.0.0.1,localhost",
        DO_NOT_TRACK: "1",
      },
      stop: () => {
        server.stdin?.end();
        server.kill("SIGTERM");
      },
    };
  },
  heard(dir) {
    const requests = readLines(join(dir, "model-requests.jsonl")) as unknown as ModelRequest[];
    const work = requests.filter((r) => r.has_tools && r.messages.length > 0);
    const last = (r: ModelRequest) => r.messages[r.messages.length - 1];
    return {
      prompts: work.filter((r) => last(r).role === "user").map((r) => last(r).text),
      // The command ran (its mark is in the project) and its result went back to the model.
      allowed: existsSync(join(dir, "project", "tests-ran.txt")) && work.some((r) => last(r).role === "tool" && last(r).text.includes("12 passed")),
      // Every request of one session opens with the session's first prompt.
      sessions: new Set(work.map((r) => r.messages.find((m) => m.role === "user")?.text)).size,
    };
  },
};

const legs: AgentLeg[] = [fakeAgent, ...(opencodeProgram && env.MRM_FAKE_MODEL_SERVER ? [opencode] : [])];
const opencodeMissing = opencodeProgram ? (env.MRM_FAKE_MODEL_SERVER ? "" : "MRM_FAKE_MODEL_SERVER (the fake-model-server program) is not set") : `OpenCode is not installed under ${AGENTS} (bash scripts/setup --test)`;

// ---------------------------------------------------------------- the test
const SPOKEN = "Please run the tests in the build folder.";
const SPOKEN_TRANSCRIPT = "please run the tests in the build folder";
// Not a word of the question ("… you can say yes, no, or always"): a word murmel has just said is taken
// for its own echo.
const YES = "Go ahead.";
const TYPED = "Now explain what the tests cover.";
const STOP = "Wait, stop.";
const LONG_SAY =
  "The tests cover the parser, the scheduler and the network layer, each with its own fixtures, and a few of them start a small server on loopback to check the whole exchange from end to end.";

const active = missing.length === 0 && MEASURE === 0;
if (missing.length > 0) console.warn(`end-to-end test skipped: ${missing.join(", ")} not set (scripts/services with xvfb dbus keyring pulse)`);

// OpenCode is pinned and installed by scripts/setup --test: missing, it fails CI and is skipped elsewhere.
const CI = env.CI === "true";
if (active && opencodeMissing && !CI) console.warn(`end-to-end OpenCode leg skipped: ${opencodeMissing}`);
describe.runIf(active && !!opencodeMissing && CI)("murmel end to end with OpenCode", () => {
  it("has OpenCode and the model server", () => {
    throw new Error(opencodeMissing);
  });
});

describe.runIf(active).each(legs)("murmel end to end with $name", (leg) => {
  let run: Run;
  let mic: Mic;
  let speaker: Speaker;
  let chrome: LaunchedBrowser;
  let page: Page;
  const speech: Record<string, Int16Array> = {};

  beforeAll(async () => {
    run = new Run("ci");
    for (const s of [SPOKEN, YES, STOP]) speech[s] = spoken(s, run.dir);
    mic = new Mic(env.MRM_TEST_PULSE_MIC_FIFO!);
    speaker = new Speaker(env.MRM_TEST_PULSE_SINK!);
    const turns: Turn[] = [
      { say: "On it, I will run the tests now.", tool: { id: "tc1", title: "Run the tests", command: "make test" } },
      { say: LONG_SAY, pauseMs: 200 },
      // What was said over the reply goes to the agent as the next prompt.
      { say: "Okay." },
    ];
    await run.start(leg, turns, [connected, ...hearTurn(run.dir, 0, SPOKEN_TRANSCRIPT), ...hearTurn(run.dir, 1, "go ahead"), ...hearTurn(run.dir, 2, "wait stop", 900)], { headless: true, debug: !!env.MRM_E2E_DEBUG });
    chrome = await launchChromium();
    page = await openMain(chrome.browser, run.tokens!);
  }, 180_000);

  afterAll(async () => {
    try {
      mic?.close();
      speaker?.close();
      await chrome?.close();
    } finally {
      await run?.stop();
    }
    if (run) {
      // What the agent's leg left beside the program's log (OpenCode's model requests).
      const requests = join(run.dir, "model-requests.jsonl");
      writeFileSync(join(OUT, `ci-${leg.name.replace(/\W+/g, "-")}-murmel.log`), run.log() + "\n--- stderr\n" + run.stderr + (existsSync(requests) ? "\n--- model requests\n" + readFileSync(requests, "utf8") : ""));
      run.cleanup();
    }
  });

  it("a spoken turn reaches the agent, its permission is answered by voice and its reply is heard", async () => {
    await run.connect(leg);
    const transcript = page.getByRole("log", { name: "Conversation transcript" });
    await transcript.waitFor({ timeout: 60_000 });
    // Voice is up when the recognizer's socket is open.
    await until("the recognizer's connection", () => readLines(run.speechTimeline()).some((m) => m.route === "/v2/listen"), 60_000);

    const loudBefore = speaker.loudSamples;
    await speak(mic, run.dir, 0, speech[SPOKEN]);
    await until("the prompt at the agent", () => leg.heard(run.dir).prompts.some((p) => p.includes(SPOKEN_TRANSCRIPT)), 90_000);
    await expect.poll(() => transcript.textContent(), { timeout: 30_000 }).toContain(SPOKEN_TRANSCRIPT);

    // The tool step asks; the card shows; the answer is spoken.
    const card = page.locator(".mrm-perm-card");
    await card.waitFor({ timeout: 30_000 });
    expect(await card.textContent()).toContain("make test");
    await expect.poll(() => page.locator(".mrm-work-card, .mrm-work-chip").count(), { timeout: 30_000 }).toBeGreaterThan(0);
    // The answer comes once the question has been read out: a word said over murmel's own speech is
    // taken as a barge-in only when it is a stop word or enough words.
    await until("the question read out", () => speaker.lastLoudUs > 0 && nowUs() - speaker.lastLoudUs > 400_000, 60_000);
    await speak(mic, run.dir, 1, speech[YES]);
    await until("the permission's answer at the agent", () => leg.heard(run.dir).allowed, 60_000);
    await card.waitFor({ state: "detached", timeout: 30_000 });

    // The reply's spoken line went through the fake synthesis into the speaker.
    await until("synthesised audio in the null sink's monitor", () => speaker.loudSamples > loudBefore + RATE / 10, 60_000);
    expect(speaker.peak).toBeGreaterThan(4000);
    await expect.poll(() => transcript.textContent(), { timeout: 30_000 }).toContain("On it, I will run the tests now.");
    await expect.poll(() => page.locator(".mrm-work-card, .mrm-work-chip").first().getAttribute("data-state"), { timeout: 30_000 }).not.toBe("running");
  }, 300_000);

  // The test build reaches no other speech service: the key test and the region probe go to its own.
  it("the key test and the region probe are answered by the test's speech service", async () => {
    const asked = () => readLines(run.speechTimeline()).filter((m) => m.route === "/v1/projects" && m.mark === "request GET").length;
    const before = asked();
    expect(await run.client!.call("deepgram_key_test", {})).toEqual({ ok: expect.objectContaining({ outcome: "ok", status: 200, last4: KEY.slice(-4) }) });
    const probe = (await run.client!.call("region_probe", {})) as { ok: { samples: { region: string; connectMs: number | null }[] } };
    expect(probe.ok.samples.map((s) => s.region).sort()).toEqual(["au", "eu", "in", "us"]);
    expect(probe.ok.samples.every((s) => typeof s.connectMs === "number")).toBe(true);
    expect(asked() - before).toBe(5);
  });

  it("a typed turn on the same session is logged, and a barge-in over its reply stops playback", async () => {
    const transcript = page.getByRole("log", { name: "Conversation transcript" });
    const audioBefore = readLines(run.speechTimeline()).filter((m) => m.mark === "audio").length;
    expect(await run.client!.call("send_text", { text: TYPED })).toEqual({ ok: null });
    await until("the typed prompt at the agent", () => leg.heard(run.dir).prompts.some((p) => p.includes(TYPED)), 60_000);
    await expect.poll(() => transcript.textContent(), { timeout: 30_000 }).toContain(TYPED);
    // The same session: one session/new for both turns.
    const heard = leg.heard(run.dir);
    expect(heard.sessions).toBe(1);
    expect(heard.prompts.length).toBeGreaterThanOrEqual(2);

    // The conversation log holds the typed turn.
    const convo = readLines(join(run.dir, "data", "io.murmel.Murmel", "conversations", "current.jsonl"));
    expect(convo.some((l) => l.role === "user" && l.text === TYPED)).toBe(true);

    // Its long spoken line plays; talking over it stops it.
    const marks = (what: string) => readLines(run.speechTimeline()).filter((m) => m.mark === what).length;
    await until("the reply's audio", () => marks("audio") > audioBefore, 60_000);
    const loud0 = speaker.loudSamples;
    await until("the reply in the speaker", () => speaker.loudSamples > loud0 + RATE / 5, 60_000);
    const interrupts = marks("interrupt");
    await speak(mic, run.dir, 2, speech[STOP]);
    await until("the reply's synthesis interrupted", () => marks("interrupt") > interrupts, 60_000);
    // The reply's line (20 ms of audio a character) is cut well before its end: once the speaker has
    // fallen quiet, less of it was heard than the whole line (what murmel says after the stop included).
    await until("the speaker quiet", () => nowUs() - speaker.lastLoudUs > 700_000, 60_000);
    const whole = (LONG_SAY.length * 20 * RATE) / 1000;
    expect(speaker.loudSamples - loud0).toBeLessThan(whole * 0.8);
  }, 300_000);
});

// ---------------------------------------------------------------- a crash and the restart that follows
interface ShownItem {
  t: string;
  text?: string;
  say?: string;
  markdown?: string;
}
const shownText = (i: ShownItem) => `${i.say ?? ""} ${i.markdown ?? ""}`;
interface Shown {
  transcript: ShownItem[];
  agentConfig: { id: string; current?: string | null }[];
  wispCaption?: { text: string } | null;
}
/** The processes whose parent is `pid`, with their command lines. */
function childrenOf(pid: number): { pid: number; cmd: string }[] {
  const out: { pid: number; cmd: string }[] = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push({ pid: Number(d), cmd: readFileSync(`/proc/${d}/cmdline`, "utf8").replace(/\0/g, " ") });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const CRASH_PROMPT = "Look into the parser.";
const AFTER_PROMPT = "And now the scheduler.";

describe.runIf(active && !opencodeMissing)("murmel end to end when OpenCode crashes mid-turn", () => {
  it("restarts it by itself: each item shown once, the question taken back, the chosen mode kept", async () => {
    const run = new Run("crash");
    try {
      const turns: Turn[] = [
        { say: "Looking at the parser now, and this will take me a little while.", slowMs: 700, prompt: CRASH_PROMPT },
        { say: "The scheduler is fine.", prompt: AFTER_PROMPT },
      ];
      await run.start(opencode, turns, [connected], { headless: true, debug: true });
      await run.connect(opencode);
      const shown = async () => ((await run.client!.call("get_snapshot")).ok as { state: Shown }).state;
      const mode = async () => (await shown()).agentConfig.find((o) => o.id === "mode")?.current;
      await until("the session's modes", async () => (await mode()) === "build", 120_000);
      expect(await run.client!.call("set_agent_config", { configId: "mode", value: "plan" })).toEqual({ ok: null });
      await until("plan mode", async () => (await mode()) === "plan", 30_000);

      expect(await run.client!.call("send_text", { text: CRASH_PROMPT })).toEqual({ ok: null });
      await until("the reply streaming", async () => (await shown()).transcript.some((i) => i.t === "agent" && shownText(i).trim() !== ""), 60_000);
      const agent = childrenOf(run.proc!.pid!).find((c) => c.cmd.includes("opencode"));
      expect(agent, "the OpenCode process murmel started").toBeTruthy();
      process.kill(agent!.pid, "SIGKILL");

      // The question is asked (its banner offers the restart), then taken back once the runner's own
      // restart is ready: the banner is cleared and the session reads as resumed. The log keeps no
      // spoken text, so the banner's own record is what is read there.
      const asked = await until("the restart question", () => {
        const at = run.log().indexOf("OpenCode stopped unexpectedly");
        return at >= 0 ? at : false;
      }, 30_000);
      const resumed = (i: ShownItem) => i.t === "sys" && i.text === "Reconnected \u00b7 session resumed";
      await until("the agent back by itself", async () => run.log().slice(asked).includes('update="Banner none') && (await shown()).transcript.some(resumed), 120_000);
      // The question's caption gives way to the next line ("… restarted by itself."), which the
      // same step sends after the resumed line: a snapshot taken between the two still shows it.
      await until("the question's caption gone", async () => !((await shown()).wispCaption?.text ?? "").includes("Want me to restart it?"), 10_000);
      const after = await shown();
      const sys = after.transcript.filter((i) => i.t === "sys").map((i) => i.text);
      expect(sys).toContain("Reconnected \u00b7 session resumed");
      // The reopened session's history is not appended again.
      const you = after.transcript.filter((i) => i.t === "you").map((i) => i.text);
      expect(you).toEqual([CRASH_PROMPT]);
      expect(after.transcript.filter((i) => i.t === "agent")).toHaveLength(1);
      // The restarted agent is in the mode the user chose.
      await until("plan mode after the restart", async () => (await mode()) === "plan", 30_000);

      expect(await run.client!.call("send_text", { text: AFTER_PROMPT })).toEqual({ ok: null });
      await until("the next reply", async () => (await shown()).transcript.some((i) => i.t === "agent" && shownText(i).includes("The scheduler is fine.")), 60_000);
      const last = await shown();
      expect(last.transcript.filter((i) => i.t === "you").map((i) => i.text)).toEqual([CRASH_PROMPT, AFTER_PROMPT]);
      expect(last.transcript.filter((i) => i.t === "agent")).toHaveLength(2);
    } finally {
      await run.stop();
      const requests = join(run.dir, "model-requests.jsonl");
      writeFileSync(join(OUT, "crash-murmel.log"), run.log() + "\n--- stderr\n" + run.stderr + (existsSync(requests) ? "\n--- model requests\n" + readFileSync(requests, "utf8") : ""));
      run.cleanup();
    }
  }, 420_000);
});

// ---------------------------------------------------------------- quitting with a parked agent
/** Whether any process of the group is still there (a zombie counts until it is reaped). */
function groupAlive(pgid: number): boolean {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (e) {
    return (e as NodeJS.ErrnoException).code !== "ESRCH";
  }
}

// OpenCode started through a launcher that forks (a shell script without exec, as npx and node
// launchers do): after End it stays parked, and Quit ends it. The death signal reaches murmel's
// direct child alone, so only closing it leaves nothing behind.
describe.runIf(active && !opencodeMissing)("murmel quit with a parked OpenCode behind a forking launcher", () => {
  it("leaves no process of the agent", async () => {
    const run = new Run("quit");
    const launcher = join(run.dir, "launch-opencode");
    const pidFile = join(run.dir, "launcher.pid");
    writeFileSync(launcher, `#!/bin/sh\necho $$ > '${pidFile}'\n'${opencodeProgram}' "$@"\n`);
    chmodSync(launcher, 0o755);
    const leg: AgentLeg = { ...opencode, name: "OpenCode behind a launcher", program: launcher };
    try {
      await run.start(leg, [], [connected], { headless: true, debug: false });
      await run.connect(leg);
      const screen = async () => JSON.stringify((await run.client!.call("get_snapshot")).ok ?? {});
      await until("the session open", async () => (await screen()).includes('"screen":"session"'), 120_000);
      const group = Number(readFileSync(pidFile, "utf8").trim());
      expect(group).toBeGreaterThan(0);
      const agent = Number(execFileSync("pgrep", ["-P", String(group)]).toString().trim().split("\n")[0]);
      expect(agent).toBeGreaterThan(0);

      expect(await run.client!.call("disconnect")).toEqual({ ok: null });
      await until("the session ended", async () => (await screen()).includes('"screen":"ended"'), 30_000);
      expect(groupAlive(group)).toBe(true); // parked for a quick way back

      await run.stop();
      expect(run.proc!.exitCode).toBe(0);
      await until("the launcher's group gone", () => !groupAlive(group), 15_000);
      expect(existsSync(`/proc/${agent}`)).toBe(false);
      expect(run.log()).toContain("closing parked agents");
    } finally {
      await run.stop();
      writeFileSync(join(OUT, "quit-murmel.log"), run.log() + "\n--- stderr\n" + run.stderr);
      run.cleanup();
    }
  }, 300_000);
});

// ---------------------------------------------------------------- a connect that fails first
/** A connected session at rest: idle, or listening while voice runs. */
const connectedPhase = (phase: string | undefined) => phase === "idle" || phase === "listening";
/** The phase the program shows, from a fresh snapshot. */
async function shownPhase(run: Run): Promise<string | undefined> {
  return ((await run.client!.call("get_snapshot", {})).ok as { state?: { phase?: string } } | undefined)?.state?.phase;
}

// The first connect names an agent program that does not exist; what murmel says about it has no
// voice to be spoken with yet. The second connect, to a working agent, must still be heard.
describe.runIf(active)("murmel end to end after a connect that fails", () => {
  it("a missing agent program, then a working one whose reply is heard", async () => {
    const run = new Run("failed-connect");
    const speaker = new Speaker(env.MRM_TEST_PULSE_SINK!);
    try {
      await run.start(fakeAgent, [{ say: "Hello, I am here and ready to help." }], [connected], { headless: true, debug: true });
      expect(await run.client!.call("deepgram_key_set", { key: KEY })).toEqual({ ok: { present: true, last4: KEY.slice(-4) } });
      const usePath = async (path: string) => expect((await run.client!.call("settings_set", { patch: { agents: { opencode: { path } } } })).ok).toBeTruthy();
      const request = { request: { agent: "opencode", folder: run.projectDir() } };
      await usePath(join(run.dir, "no-such-agent"));
      await run.client!.call("connect", request); // answered either way; the start fails
      await until("the failed start told", async () => (await shownPhase(run)) === "offline", 60_000);

      await usePath(fakeAgent.program);
      expect(await run.client!.call("connect", request)).toEqual({ ok: null });
      await until("the working agent connected", async () => connectedPhase(await shownPhase(run)), 60_000);
      const loud0 = speaker.loudSamples;
      expect(await run.client!.call("send_text", { text: "Are you there?" })).toEqual({ ok: null });
      await until("the reply in the speaker", () => speaker.loudSamples > loud0 + RATE / 5, 90_000);
    } finally {
      speaker.close();
      await run.finish("failed-connect");
    }
  }, 300_000);
});

// ---------------------------------------------------------------- an agent that dies mid-reply
/** The direct child of `parent` whose command line names `name`. */
function childPid(parent: number, name: string): number | undefined {
  const out = execFileSync("ps", ["-o", "pid=", "--ppid", String(parent)]).toString();
  for (const line of out.split("\n")) {
    const pid = Number(line.trim());
    if (!pid) continue;
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(name)) return pid;
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}

// OpenCode is killed while the reply's spoken line is still open at the synthesis (its text sent,
// no Flush yet; the fake service renders everything up to a Flush as one speech): the restart
// question is heard, and after the restart the next reply is heard too.
describe.runIf(active && !opencodeMissing)("murmel end to end when OpenCode dies mid-reply", () => {
  it("the restart question is heard, and after the restart the next reply", async () => {
    const run = new Run("crash-say");
    const speaker = new Speaker(env.MRM_TEST_PULSE_SINK!);
    try {
      const turns: Turn[] = [
        // The line's first sentences stream, then the model stalls mid-sentence: the line stays open.
        { say: "", chunks: ["<say>The tests cover the parser. They also cover the scheduler, and", " the network layer.</say>"], chunkDelayMs: 120_000 },
        { say: "Back again, and ready for the next step." },
      ];
      await run.start(opencode, turns, [connected], { headless: true, debug: true });
      await run.connect(opencode);
      await until("the recognizer's connection", () => readLines(run.speechTimeline()).some((m) => m.route === "/v2/listen"), 60_000);
      const speaks = () => readLines(run.speechTimeline()).filter((m) => m.mark === "speak").length;
      expect(await run.client!.call("send_text", { text: "What do the tests cover?" })).toEqual({ ok: null });
      await until("the reply's spoken line at the synthesis", () => speaks() >= 1, 90_000);
      const agent = await until("the agent's process", () => childPid(run.proc!.pid!, "opencode"), 10_000);
      const loud0 = speaker.loudSamples;
      process.kill(agent, "SIGKILL");
      await until("the restart question in the speaker", () => speaker.loudSamples > loud0 + RATE / 5, 60_000);
      await until("the question read out", () => nowUs() - speaker.lastLoudUs > 700_000, 60_000);

      expect(await run.client!.call("restart_agent", {})).toEqual({ ok: null });
      await until("the session back after the restart", async () => connectedPhase(await shownPhase(run)), 90_000);
      const loud1 = speaker.loudSamples;
      expect(await run.client!.call("send_text", { text: "Are you back?" })).toEqual({ ok: null });
      await until("the next prompt at the agent", () => opencode.heard(run.dir).prompts.some((p) => p.includes("Are you back?")), 90_000);
      await until("the next reply in the speaker", () => speaker.loudSamples > loud1 + RATE / 5, 90_000);
    } finally {
      speaker.close();
      await run.finish("crash-say");
    }
  }, 400_000);
});

// ---------------------------------------------------------------- the windows, pictured mid-turn
describe.runIf(active && !!env.MRM_E2E_SHOT)("murmel with its windows under Xvfb", () => {
  it("the main window mid-turn is saved for review", async () => {
    const run = new Run("gtk");
    const mic = new Mic(env.MRM_TEST_PULSE_MIC_FIFO!);
    try {
      const leg = fakeAgent;
      await run.start(leg, [{ say: "On it, I will run the tests now.", tool: { id: "tc1", title: "Run the tests", command: "make test" } }], [connected, ...hearTurn(run.dir, 0, SPOKEN_TRANSCRIPT)], { headless: false, debug: false });
      await until("both pages loaded", () => (run.log().match(/page load.*finished/g) ?? []).length >= 2, 120_000);
      await run.connect(leg);
      await until("the recognizer's connection", () => readLines(run.speechTimeline()).some((m) => m.route === "/v2/listen"), 60_000);
      await speak(mic, run.dir, 0, spoken(SPOKEN, run.dir));
      await until("the permission request", () => readLines(leg.timeline!(run.dir)).some((m) => m.method === "session/request_permission"), 60_000);
      await sleep(1500); // the card's entrance settles
      const png = join(OUT, "murmel-main-mid-turn.png");
      execFileSync(env.MRM_E2E_SHOT!, [png]);
      expect(readFileSync(png).subarray(1, 4).toString()).toBe("PNG");
    } finally {
      mic.close();
      await run.finish("gtk");
    }
  }, 300_000);
});

// ---------------------------------------------------------------- the measuring run
const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : NaN;
};
// What stops playback: the audio control thread's "playback paused" / "playback cut", or an onset
// that paused in its own step. The onset line's "during playback paused=false" is no stop.
const STOPPED = /: playback (paused|cut)\b|voice onset during playback paused=true/;
const logTimeUs = (line: string) => {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})Z/.exec(line);
  return m ? Date.parse(`${m[1]}Z`) * 1000 + Number(m[2]) : NaN;
};

describe.runIf(missing.length === 0 && MEASURE > 0)("the voice loop's latency", () => {
  it(`is measured over ${MEASURE} spoken turns with a barge-in each`, async () => {
    const run = new Run("measure");
    const mic = new Mic(env.MRM_TEST_PULSE_MIC_FIFO!);
    const speaker = new Speaker(env.MRM_TEST_PULSE_SINK!);
    const rows: Record<string, number>[] = [];
    try {
      const leg = fakeAgent;
      const turns: Turn[] = Array.from({ length: MEASURE }, () => ({ say: LONG_SAY, pauseMs: 100 }));
      const listen: unknown[] = [connected];
      for (let i = 0; i < MEASURE; i++) listen.push(...hearTurn(run.dir, 2 * i, SPOKEN_TRANSCRIPT), ...hearTurn(run.dir, 2 * i + 1, "wait stop", 900));
      const bargeWords = env.MRM_E2E_BARGE_WORDS === undefined ? undefined : Number(env.MRM_E2E_BARGE_WORDS);
      await run.start(leg, turns, listen, { headless: true, debug: true, bargeWords });
      await run.connect(leg);
      await until("the recognizer's connection", () => readLines(run.speechTimeline()).some((m) => m.route === "/v2/listen"), 60_000);
      const sentence = spoken(SPOKEN, run.dir);
      const stop = spoken(STOP, run.dir);
      const agentTl = leg.timeline!(run.dir);
      const prompts = () => readLines(agentTl).filter((m) => m.way === "in" && m.method === "session/prompt").length;
      const replies = () => readLines(agentTl).filter((m) => m.way === "out" && m.id !== undefined && m.method === undefined).length;
      const audios = () => readLines(run.speechTimeline()).filter((m) => m.mark === "audio").length;
      const pausesSoFar = () => run.log().split("\n").filter((l) => STOPPED.test(l)).length;
      for (let i = 0; i < MEASURE; i++) {
        const p0 = prompts();
        const a0 = audios();
        const onsets0 = speaker.onsets.length;
        await speak(mic, run.dir, 2 * i, sentence);
        await until("the prompt", () => prompts() > p0, 60_000);
        await until("the reply's audio", () => audios() > a0 && speaker.onsets.length > onsets0, 60_000);
        await sleep(600);
        const paused0 = pausesSoFar();
        await speak(mic, run.dir, 2 * i + 1, stop);
        const fifoOnset = mic.onsetUs;
        await until("the pause", () => pausesSoFar() > paused0, 30_000).catch(() => undefined);
        // Every prompt so far answered before the next turn.
        await until("the turn's end", () => replies() >= 2 + prompts(), 60_000).catch(() => undefined);
        await sleep(1500);
        rows.push({ turn: i, fifoOnset, speakerOnset: speaker.onsets[onsets0] ?? NaN });
      }
    } finally {
      mic.close();
      speaker.close();
      await run.stop();
    }
    // Pair the marks turn by turn.
    const tl = readLines(run.speechTimeline());
    const ag = readLines(leg_timeline(run));
    const log = run.log().split("\n");
    const eots = tl.filter((m) => m.mark === "sent EndOfTurn").map((m) => m.us as number);
    const prompts = ag.filter((m) => m.way === "in" && m.method === "session/prompt").map((m) => m.us as number);
    const deltas = ag.filter((m) => m.way === "out" && m.update === "agent_message_chunk").map((m) => m.us as number);
    const speaks = tl.filter((m) => m.mark === "speak").map((m) => m.us as number);
    const audios = tl.filter((m) => m.mark === "audio").map((m) => m.us as number);
    // The processing thread decides the onset and, when sound alone may pause (bargeIn.minWords 0),
    // pauses playback in the same 10 ms step; otherwise the session's pause or cut follows.
    const starts = log.filter((l) => l.includes("voice onset during playback")).map(logTimeUs);
    const stops = log.filter((l) => STOPPED.test(l)).map(logTimeUs);
    const stopWords = tl.filter((m) => m.mark === "sent StartOfTurn").map((m) => m.us as number).filter((_, k) => k % 2 === 1);
    const next = (xs: number[], after: number) => xs.find((x) => x >= after) ?? NaN;
    const ms = (x: number) => Math.round(x) / 1000;
    const eotToPrompt: number[] = [];
    const deltaToSpeak: number[] = [];
    const frameToSink: number[] = [];
    const onsetToStop: number[] = [];
    const wordsToStop: number[] = [];
    const fifoToStop: number[] = [];
    const fifoToOnset: number[] = [];
    for (const e of eots.filter((_, k) => k % 2 === 0)) eotToPrompt.push(ms(next(prompts, e) - e));
    for (const d of deltas) deltaToSpeak.push(ms(next(speaks, d) - d));
    // An utterance that starts within 100 ms of the last one's sound (the reply to "wait stop" right
    // after the cut) has no onset of its own: it is left out rather than paired with a later one.
    audios.forEach((a, k) => {
      const onset = next(speaker.onsets, a);
      if (onset < (audios[k + 1] ?? Infinity)) frameToSink.push(ms(onset - a));
    });
    for (const r of rows) {
      const stop = next(stops, r.fifoOnset);
      fifoToStop.push(ms(stop - r.fifoOnset));
      const onset = next(starts, r.fifoOnset);
      if (onset <= stop) {
        onsetToStop.push(ms(stop - onset));
        fifoToOnset.push(ms(onset - r.fifoOnset));
      }
      const words = next(stopWords, r.fifoOnset);
      if (words <= stop) wordsToStop.push(ms(stop - words));
    }
    const sum = (xs: number[]) => ({ n: xs.filter((x) => !Number.isNaN(x)).length, p50: pct(xs.filter((x) => !Number.isNaN(x)), 50), p95: pct(xs.filter((x) => !Number.isNaN(x)), 95), max: Math.max(...xs.filter((x) => !Number.isNaN(x))), all: xs });
    const out = {
      turns: MEASURE,
      endOfTurnToPrompt: sum(eotToPrompt),
      firstDeltaToSynthesisRequest: sum(deltaToSpeak),
      firstFrameToSink: sum(frameToSink),
      bargeInMinWords: env.MRM_E2E_BARGE_WORDS ?? "default (2)",
      bargeInVoiceOnsetToStopped: sum(onsetToStop),
      bargeInWordsToStopped: sum(wordsToStop),
      bargeInFifoToStopped: sum(fifoToStop),
      // The processing chain's own decision: the voice onset during playback (which stops nothing
      // while the words decide, bargeIn.minWords above 0).
      bargeInFifoToVoiceOnset: sum(fifoToOnset),
      // When each "wait stop" went into the microphone (wall-clock µs), to pair with the kept timelines.
      bargeInFifoOnsetsUs: rows.map((r) => r.fifoOnset),
    };
    mkdirSync(OUT, { recursive: true });
    writeFileSync(join(OUT, "latency.json"), JSON.stringify(out, null, 2));
    writeFileSync(join(OUT, "measure-murmel.log"), run.log());
    console.log(JSON.stringify(out, (k, v) => (k === "all" || k === "bargeInFifoOnsetsUs" ? undefined : v), 2));
    // KEEP_RUN=1 keeps the run's folder (the fake service's and agent's timelines) for a look afterwards.
    if (env.KEEP_RUN) console.error(`run folder kept: ${run.dir}`);
    else run.cleanup();
  }, 1_800_000);
});

function leg_timeline(run: Run): string {
  return fakeAgent.timeline!(run.dir);
}
