// One murmel run for the browser tests of the whole program: murmel-e2e (the program as it ships, with
// its speech clients on the fake speech service and the windows' tokens handed to the test) in private
// folders, with a page client that calls the commands a window calls, and the agent legs it can drive.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, closeSync, constants, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { launchChromium, type LaunchedBrowser } from "./harness";
import type { Browser, Page } from "playwright-core";
import { WebSocket as NodeSocket } from "ws";

export const env = process.env;
export const need = ["MRM_E2E_PROGRAM", "MRM_FAKE_SPEECH_SERVICE", "MRM_FAKE_ACP_AGENT", "MRM_TEST_PULSE_MIC_FIFO", "MRM_TEST_PULSE_SINK", "MRM_TEST_KEYRING", "DISPLAY"];
export const missing = need.filter((n) => !env[n]);
export const OUT = env.MRM_E2E_OUT ?? join(tmpdir(), "murmel-e2e");
export const KEY = "e2e-test-key-0001";
export const RATE = 48000;

// ---------------------------------------------------------------- agent legs
/**
 * One way to an agent: the connect request's agent and the program murmel starts for it (the
 * settings' path override), with what that program needs and how the test sees what reached it.
 */
export interface AgentLeg {
  name: string;
  agent: "opencode" | "kiro";
  program: string;
  /** Writes (and starts) what the leg needs in the run's folder `dir`; gives the environment murmel
   *  passes on to the agent, and what ends what it started. */
  prepare(dir: string, turns: Turn[]): Promise<{ env: Record<string, string>; stop?: () => void }>;
  /** What reached the agent so far. */
  heard(dir: string): Heard;
  /** The agent's own timing marks, when it writes them (the fake agent's timeline). */
  timeline?: (dir: string) => string;
}

/** What an agent was given: its prompts' texts, whether the tool step was allowed, in how many sessions. */
export interface Heard {
  prompts: string[];
  allowed: boolean;
  sessions: number;
}

/** What one agent turn does, for a leg to script. */
export interface Turn {
  say: string; // the spoken line of the reply
  tool?: { id: string; title: string; command: string }; // a tool step that asks permission first
  pauseMs?: number; // before the end of the turn
  slowMs?: number; // the reply streams as plain text, a few characters at a time this long apart (OpenCode's model)
  prompt?: string; // answers the prompt that holds this text, whenever it comes (OpenCode's model)
  /** The model's reply as these pieces, `chunkDelayMs` apart, in place of `say` (OpenCode's leg). */
  chunks?: string[];
  chunkDelayMs?: number;
}
export const TOOL_DONE = " All twelve tests passed.";

const chunk = (text: string) => ({
  notify: { method: "session/update", params: { sessionId: "sess-1", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } },
});
const update = (u: Record<string, unknown>) => ({ notify: { method: "session/update", params: { sessionId: "sess-1", update: u } } });

function fakeAgentTurn(t: Turn): unknown[] {
  const out: unknown[] = [chunk(`<say>${t.say}</say>`)];
  if (t.tool) {
    out.push(update({ sessionUpdate: "tool_call", toolCallId: t.tool.id, title: t.tool.title, kind: "execute", status: "pending", rawInput: { command: t.tool.command } }));
    out.push({ sleep: 300 });
    out.push({
      request: {
        method: "session/request_permission",
        params: {
          sessionId: "sess-1",
          toolCall: { toolCallId: t.tool.id, title: t.tool.title, kind: "execute", rawInput: { command: t.tool.command } },
          options: [
            { optionId: "allow", name: "Allow", kind: "allow_once" },
            { optionId: "reject", name: "Reject", kind: "reject_once" },
          ],
        },
      },
      await: true,
    });
    out.push(update({ sessionUpdate: "tool_call_update", toolCallId: t.tool.id, status: "in_progress" }));
    out.push({ sleep: 400 });
    out.push(update({ sessionUpdate: "tool_call_update", toolCallId: t.tool.id, status: "completed", content: [{ type: "content", content: { type: "text", text: "12 passed" } }] }));
    out.push(chunk(TOOL_DONE));
  }
  if (t.pauseMs) out.push({ sleep: t.pauseMs });
  out.push({ reply: { stopReason: "end_turn" } });
  return out;
}

/** The fake ACP agent playing `script(dir, turns)`, to which its log and timeline files are added. */
export function fakeAgentWith(program: string, script: (dir: string, turns: Turn[]) => Record<string, unknown>): AgentLeg {
  return {
    name: "the fake ACP agent",
    agent: "opencode",
    program,
    async prepare(dir, turns) {
      const s = { log: join(dir, "agent-received.jsonl"), timeline: join(dir, "agent-timeline.jsonl"), ...script(dir, turns) };
      writeFileSync(join(dir, "agent-script.json"), JSON.stringify(s));
      return { env: { MRM_FAKE_ACP_SCRIPT: join(dir, "agent-script.json") } };
    },
    heard(dir) {
      const received = readLines(join(dir, "agent-received.jsonl"));
      return {
        prompts: received.filter((m) => m.method === "session/prompt").map((m) => JSON.stringify(m.params)),
        allowed: received.some((m) => JSON.stringify(m).includes('"optionId":"allow"')),
        sessions: received.filter((m) => m.method === "session/new" || m.method === "session/load").length,
      };
    },
    timeline: (dir) => join(dir, "agent-timeline.jsonl"),
  };
}

export const fakeAgent = fakeAgentWith(env.MRM_FAKE_ACP_AGENT ?? "", (_, turns) => ({ handlers: { "session/prompt": { calls: turns.map(fakeAgentTurn) } } }));

// ---------------------------------------------------------------- helpers
export const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
export async function until<T>(what: string, fn: () => T | undefined | false | Promise<T | undefined | false>, limitMs = 60_000): Promise<T> {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
export const nowUs = () => Math.round((performance.timeOrigin + performance.now()) * 1000);
export const readLines = (path: string): Record<string, unknown>[] =>
  existsSync(path)
    ? readFileSync(path, "utf8")
        .split("\n")
        .filter((l) => l.trim() !== "")
        .map((l) => JSON.parse(l) as Record<string, unknown>)
    : [];

export async function freePort(): Promise<number> {
  return new Promise((ok) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      const p = typeof a === "object" && a ? a.port : 0;
      s.close(() => ok(p));
    });
  });
}


/** A page client to the program's shell, as a window's page calls commands. */
export class Client {
  private ws: NodeSocket;
  private id = 0;
  private waiting = new Map<number, { ok: (v: { ok?: unknown; err?: unknown }) => void; fail: (e: Error) => void }>();
  private closed: Error | null = null;
  private constructor(ws: NodeSocket) {
    this.ws = ws;
    ws.on("message", (m) => {
      const msg = JSON.parse(String(m)) as { id?: number; ok?: unknown; err?: unknown };
      if (msg.id !== undefined) this.waiting.get(msg.id)?.ok("ok" in msg ? { ok: msg.ok } : { err: msg.err });
    });
    // No answer comes after a close: the waiting calls fail with it instead of hanging the test.
    ws.on("close", (code, reason) => {
      this.closed = new Error(`the connection to murmel closed (${code}${reason.length ? `: ${String(reason)}` : ""})`);
      for (const w of this.waiting.values()) w.fail(this.closed);
      this.waiting.clear();
    });
  }
  static open(origin: string, token: string): Promise<Client> {
    return new Promise((ok, fail) => {
      const ws = new NodeSocket(`${origin.replace("http", "ws")}/ipc`, { headers: { Origin: origin } });
      ws.on("open", () => {
        ws.send(JSON.stringify({ auth: token }));
        ok(new Client(ws));
      });
      ws.on("error", fail);
    });
  }
  call(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; err?: unknown }> {
    if (this.closed) return Promise.reject(new Error(`${cmd}: ${this.closed.message}`));
    const id = ++this.id;
    return new Promise((ok, fail) => {
      this.waiting.set(id, {
        ok: (v) => {
          this.waiting.delete(id);
          ok(v);
        },
        fail: (e) => fail(new Error(`${cmd}: ${e.message}`)),
      });
      this.ws.send(JSON.stringify({ id, cmd, args }));
    });
  }
  close() {
    this.ws.close();
  }
}

/**
 * The program's main page in chromium with the shell's bridge, as the main window loads it (the token
 * given at document start); `before` sees the page before it loads (to listen to its socket, say).
 */
export async function openMain(browser: Browser, tokens: Tokens, opts: { viewport?: { width: number; height: number }; before?: (page: Page) => void } = {}): Promise<Page> {
  const page = await browser.newPage(opts.viewport ? { viewport: opts.viewport } : {});
  opts.before?.(page);
  await page.addInitScript(
    ([origin, t]) => {
      (window as unknown as Record<string, unknown>).__MURMEL_SHELL__ = { origin, token: t };
    },
    [tokens.origin, tokens.main],
  );
  await page.goto(`${tokens.origin}/index.html`);
  await page.locator('#root[data-bridge="shell"]').waitFor({ state: "attached" });
  return page;
}

export interface Tokens {
  origin: string;
  main: string;
  widget: string;
}

/** The fake speech service's routes, one entry per connection (the last one for the rest). */
export interface SpeechRoutes {
  listen: unknown[];
  speak: unknown[];
  projects?: unknown[]; // the key test's request (GET /v1/projects); the fake's own answer when absent
}
/** The recognizer's route running `steps`, then hearing nothing while audio flows, as the service does. */
export const listenRoute = (steps: unknown[], more: Record<string, unknown> = {}) => ({ steps, idle_updates_ms: 480, ...more });
/** The synthesis route: 20 ms of audio per character, streamed a little faster than it plays, as the service does. */
export const speakRoute = (more: Record<string, unknown> = {}, steps: unknown[] = []) => ({ steps, synth: { bytes_per_char: 1920, frame_bytes: 3840, frame_gap_ms: 35 }, ...more });

export interface Shown {
  phase?: string;
  mic?: string;
  banner: string;
  toasts: string[];
  transcript: string;
  status: string; // the dock's microphone line
  composer: string; // the composer's placeholder
}

/** What the main window shows now, and the phase and microphone the program reports. */
export async function shown(run: Run, page: Page): Promise<Shown> {
  const snap = (await run.client!.call("get_snapshot", {})).ok as { state?: { phase?: string; mic?: string } } | undefined;
  const text = async (sel: string) => (await page.locator(sel).allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
  return {
    phase: snap?.state?.phase,
    mic: snap?.state?.mic,
    banner: (await text(".mrm-banner")).join(" | "),
    toasts: await text(".mrm-toast"),
    transcript: (await text('[role="log"]')).join(" "),
    status: (await text(".mrm-mic-line")).join(" "),
    composer: (await page.locator(".mrm-composer-text").evaluateAll((els) => els.map((e) => e.getAttribute("placeholder") ?? ""))).join(" "),
  };
}

/** Polls what the main window shows until `ok` holds, and answers it. */
export const shownUntil = (run: Run, page: Page, what: string, ok: (s: Shown) => boolean, limitMs = 60_000) =>
  until(what, async () => {
    const s = await shown(run, page);
    return ok(s) && s;
  }, limitMs);

/** Chromium on the run's main page, then the key stored and the agent connected, until the transcript shows. */
export async function openSession(run: Run, leg: AgentLeg): Promise<{ chrome: LaunchedBrowser; page: Page }> {
  const chrome = await launchChromium();
  const page = await openMain(chrome.browser, run.tokens!);
  await run.connect(leg);
  await page.getByRole("log", { name: "Conversation transcript" }).waitFor({ timeout: 60_000 });
  return { chrome, page };
}

/** One murmel run in private folders against one fake speech service and one agent leg. */
export class Run {
  dir: string;
  home: string;
  proc?: ChildProcess;
  speech?: ChildProcess;
  tokens?: Tokens;
  client?: Client;
  legStop?: () => void;
  logDir: string;
  stderr = "";
  constructor(name: string) {
    mkdirSync(OUT, { recursive: true });
    this.dir = mkdtempSync(join(tmpdir(), `murmel-e2e-${name}-`));
    this.home = join(this.dir, "home");
    this.logDir = join(this.dir, "state", "io.murmel.Murmel", "logs");
  }
  speechTimeline = () => join(this.dir, "speech-timeline.jsonl");

  /** `settings` are written over the finished-onboarding ones, section by section. */
  /** `listen` is the recognizer's steps, or (`routes`) its routes and the synthesis's, connection by connection. */
  async start(leg: AgentLeg, turns: Turn[], listen: unknown[] | SpeechRoutes, opts: { headless: boolean; debug: boolean; bargeWords?: number; settings?: Record<string, unknown>; speechReturnMs?: string }) {
    for (const d of ["home", "config/io.murmel.Murmel", "data", "state", "run", "project"]) mkdirSync(join(this.dir, d), { recursive: true });
    chmodSync(join(this.dir, "run"), 0o700);
    // A user who finished onboarding, with the agent's program named in the settings.
    const settings: Record<string, unknown> = {
      schemaVersion: 1,
      onboarding: { completedRev: 1 },
      agents: leg.program ? { [leg.agent]: { path: leg.program } } : {},
      // The fake synthesis renders 20 ms of audio per character; the player's audio is what we listen to.
      advanced: { logLevel: opts.debug ? "debug" : "info" },
      ...(env.MRM_E2E_NO_AEC ? { mic: { echoCancellation: false } } : {}),
      ...(opts.bargeWords === undefined ? {} : { bargeIn: { minWords: opts.bargeWords } }),
      ...opts.settings,
    };
    writeFileSync(join(this.dir, "config/io.murmel.Murmel/settings.json"), JSON.stringify(settings));
    const prepared = await leg.prepare(this.dir, turns);
    this.legStop = prepared.stop;
    const legEnv = prepared.env;

    const script = {
      api_key: KEY,
      timeline: this.speechTimeline(),
      listen: Array.isArray(listen) ? [listenRoute(listen)] : listen.listen,
      speak_v2: Array.isArray(listen) ? [speakRoute()] : listen.speak,
      ...(!Array.isArray(listen) && listen.projects ? { projects: listen.projects } : {}),
    };
    writeFileSync(join(this.dir, "speech-script.json"), JSON.stringify(script));
    this.speech = spawn(env.MRM_FAKE_SPEECH_SERVICE!, ["--script", join(this.dir, "speech-script.json")], { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: this.speech.stdout! })[Symbol.asyncIterator]();
    const wsBase = (await lines.next()).value as string;

    const port = await freePort();
    const tokens = join(this.dir, "tokens.json");
    const e: Record<string, string> = {
      ...(env as Record<string, string>),
      ...legEnv,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.dir, "config"),
      XDG_DATA_HOME: join(this.dir, "data"),
      XDG_STATE_HOME: join(this.dir, "state"),
      XDG_RUNTIME_DIR: join(this.dir, "run"),
      MRM_SHELL_PORT: String(port),
      MRM_E2E_SPEECH_BASE: wsBase,
      MRM_E2E_TOKENS: tokens,
      MURMEL_NO_HOOKS: "1",
      ...(opts.speechReturnMs ? { MRM_E2E_SPEECH_RETURN_MS: opts.speechReturnMs } : {}),
    };
    delete e.MRM_LOG;
    if (opts.headless) e.MRM_HEADLESS = "1";
    else delete e.MRM_HEADLESS;
    this.proc = spawn(env.MRM_E2E_PROGRAM!, [], { env: e, stdio: ["ignore", "pipe", "pipe"] });
    this.proc.stderr!.on("data", (d: Buffer) => (this.stderr = (this.stderr + d.toString()).slice(-20_000)));
    this.tokens = await until("the program's pages", () => existsSync(tokens) && (JSON.parse(readFileSync(tokens, "utf8")) as Tokens), 120_000);
    this.client = await Client.open(this.tokens.origin, this.tokens.main);
  }

  log(): string {
    try {
      return execFileSync("sh", ["-c", `cat "${this.logDir}"/*.log 2>/dev/null || true`]).toString();
    } catch {
      return "";
    }
  }
  projectDir = () => join(this.dir, "project");

  /** The key, as the settings screen stores it, then the agent, as Home's connect does. */
  async connect(leg: AgentLeg) {
    expect(await this.client!.call("deepgram_key_set", { key: KEY })).toEqual({ ok: { present: true, last4: KEY.slice(-4) } });
    expect(await this.client!.call("connect", { request: { agent: leg.agent, folder: this.projectDir() } })).toEqual({ ok: null });
  }

  async stop() {
    // Every program of a test run shares the one test keyring: a key this run stored must not reach
    // the next run, which may start from no key.
    if (this.client && this.proc && this.proc.exitCode === null)
      await Promise.race([this.client.call("deepgram_key_clear", {}).catch(() => undefined), sleep(5_000)]);
    this.client?.close();
    if (this.proc && this.proc.exitCode === null) {
      const ended = new Promise((ok) => this.proc!.once("exit", ok));
      this.proc.kill("SIGTERM");
      await Promise.race([ended, sleep(15_000)]);
      if (this.proc.exitCode === null) this.proc.kill("SIGKILL");
    }
    this.speech?.stdin?.end();
    this.speech?.kill("SIGTERM");
    this.legStop?.();
  }
  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }
  /** Stops it, keeps its log as `<name>-murmel.log` in the output folder, removes its folders. */
  async finish(name: string) {
    await this.stop();
    writeFileSync(join(OUT, `${name}-murmel.log`), this.log() + "\n--- stderr\n" + this.stderr);
    this.cleanup();
  }
}

export const turnInfo = (event: string, transcript: string, turn: number) => ({
  op: "send",
  text: JSON.stringify({ type: "TurnInfo", sequence_id: 1, event, turn_index: turn, audio_window_start: 0, audio_window_end: 1, transcript, words: transcript.split(" ").map((word) => ({ word, confidence: 0.97 })), end_of_turn_confidence: 0.9 }),
});
/**
 * The service hears utterance `n` (counted once the test has written its trigger file: the program's
 * own playback must not be taken for it), then says it began and ended with this transcript.
 * `maxMs` ends it that long after it was first loud (for talking over playback).
 */
export const trigger = (dir: string, n: number) => join(dir, `speak-${n}`);
export const hearTurn = (dir: string, n: number, transcript: string, maxMs = 0) => [
  { op: "hear", after_file: trigger(dir, n), max_ms: maxMs },
  turnInfo("StartOfTurn", transcript, n),
  turnInfo("EndOfTurn", transcript, n),
];
export const connected = { op: "send", text: JSON.stringify({ type: "Connected", request_id: "e2e", sequence_id: 0 }) };

// ---------------------------------------------------------------- the microphone and the speaker
/** An espeak-ng sentence as 48 kHz mono 16-bit samples. */
export function spoken(text: string, dir: string): Int16Array {
  const wav = join(dir, "say.wav");
  const raw = join(dir, "say.raw");
  execFileSync("espeak-ng", ["-v", "en-us", "-s", "160", "-w", wav, text]);
  execFileSync("sox", [wav, "-r", String(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw, "gain", "-n", "-3"]);
  const b = readFileSync(raw);
  return new Int16Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength));
}

/** The microphone: writes silence into the FIFO in real time, and queued speech when asked. */
export class Mic {
  private fd: number;
  private queue: { samples: Int16Array; started: boolean }[] = [];
  private timer: NodeJS.Timeout;
  private sent = 0;
  private readonly start = performance.now();
  /** When the last queued sentence began to be written (wall clock, µs). */
  onsetUs = 0;
  constructor(fifo: string) {
    // Non-blocking: the sound server reads the FIFO only while something records from it; what it
    // does not take is dropped (silence before voice starts), never a stalled test.
    this.fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
    this.timer = setInterval(() => this.tick(), 10);
  }
  async say(samples: Int16Array): Promise<void> {
    this.queue.push({ samples, started: false });
    await until("the sentence to be written", () => this.queue.length === 0, 120_000);
  }
  private tick() {
    // 20 ms ahead of real time, so the source never runs dry.
    const due = Math.floor(((performance.now() - this.start) * RATE) / 1000) + RATE / 50;
    while (this.sent < due) {
      const n = Math.min(480, due - this.sent);
      // A microphone's own noise floor between sentences (a few LSB): exact digital silence during
      // playback is what a half-duplex device delivers, and would make murmel take this one for one.
      let block: Int16Array<ArrayBufferLike> = Int16Array.from({ length: n }, () => Math.round((Math.random() - 0.5) * 16));
      const head = this.queue[0];
      if (head) {
        if (!head.started) {
          head.started = true;
          this.onsetUs = nowUs();
        }
        block = head.samples.subarray(0, n);
        head.samples = head.samples.subarray(block.length);
        if (head.samples.length === 0) this.queue.shift();
      }
      try {
        writeSync(this.fd, Buffer.from(block.buffer, block.byteOffset, block.byteLength));
      } catch (e) {
        if ((e as NodeJS.ErrnoException).code !== "EAGAIN") throw e;
      }
      this.sent += block.length;
    }
  }
  close() {
    clearInterval(this.timer);
    closeSync(this.fd);
  }
}

/** The speaker: the null sink's monitor, with when each loud stretch began. */
export class Speaker {
  private proc: ChildProcess;
  peak = 0;
  loudSamples = 0;
  /** Wall-clock µs of the first loud sample after each silence of 100 ms or more. */
  onsets: number[] = [];
  /** Wall-clock µs of the last loud sample. */
  lastLoudUs = 0;
  private quiet = RATE;
  constructor(sink: string) {
    this.proc = spawn("parec", ["-d", `${sink}.monitor`, "--raw", "--format=s16le", `--rate=${RATE}`, "--channels=1", "--latency-msec=5", "--process-time-msec=5"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    let carry = Buffer.alloc(0);
    this.proc.stdout!.on("data", (d: Buffer) => {
      const at = nowUs();
      const b = Buffer.concat([carry, d]);
      const n = Math.floor(b.length / 2);
      carry = b.subarray(n * 2);
      for (let i = 0; i < n; i++) {
        const v = Math.abs(b.readInt16LE(i * 2));
        if (v > this.peak) this.peak = v;
        if (v > 1000) {
          if (this.quiet >= RATE / 10) this.onsets.push(at - Math.round(((n - i) * 1e6) / RATE));
          this.quiet = 0;
          this.loudSamples++;
          this.lastLoudUs = at;
        } else this.quiet++;
      }
    });
  }
  close() {
    this.proc.kill("SIGTERM");
  }
}

/** Speaks utterance `n` into the microphone. */
export async function speak(mic: Mic, dir: string, n: number, samples: Int16Array) {
  writeFileSync(trigger(dir, n), "");
  await mic.say(samples);
}

/**
 * The hooks of a file of program tests: one chromium for the file; after each test its page is closed
 * and its run stopped, its log kept as `<prefix>-<test>-murmel.log` in the output folder.
 */
export function programTests(prefix: string): { chrome: LaunchedBrowser; run?: Run; page?: Page } {
  const t = {} as { chrome: LaunchedBrowser; run?: Run; page?: Page };
  beforeAll(async () => {
    t.chrome = await launchChromium();
  }, 60_000);
  afterAll(async () => {
    await t.chrome?.close();
  });
  afterEach(async (ctx) => {
    await t.page?.close();
    t.page = undefined;
    const run = t.run;
    t.run = undefined;
    if (!run) return;
    await run.stop();
    writeFileSync(join(OUT, `${prefix}-${ctx.task.name.replace(/\W+/g, "-").slice(0, 60)}-murmel.log`), run.log() + "\n--- stderr\n" + run.stderr);
    run.cleanup();
  });
  return t;
}
