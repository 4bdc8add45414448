// One whole murmel with its windows (the test build, murmel-e2e, which only points the speech
// clients at the fake speech service and hands the windows' tokens to this script) in private
// folders, against the fake speech service and the fake ACP agent, for the day-long measuring
// scripts beside this file. Nothing here asserts; it starts, drives and reads processes.
import { spawn } from "node:child_process";
import { chmodSync, closeSync, constants, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
// The page client speaks the pages' own WebSocket; the front end's dependencies carry `ws`.
const { WebSocket } = createRequire(join(REPO, "app", "package.json"))("ws");

export const KEY = "day-bench-key-0001";
export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

export async function until(what, fn, limitMs = 60_000, everyMs = 20) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

/** The programs of a build folder (Release: `-DMRM_TESTS=ON`, targets murmel-e2e and its fakes). */
export function programs(folder) {
  const build = resolve(folder);
  const p = {
    murmel: join(build, "desktop", "murmel-e2e"),
    speech: join(build, "mrm-voice", "fake-speech-service"),
    agent: join(build, "mrm-agents", "fake-acp-agent"),
  };
  for (const f of Object.values(p)) if (!existsSync(f)) throw new Error(`${f} is not built`);
  return p;
}

export function needServices() {
  const missing = ["DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "MRM_TEST_KEYRING", "MRM_TEST_PULSE_MIC_FIFO"].filter((n) => !process.env[n]);
  if (missing.length) {
    console.error(`not set: ${missing.join(", ")}; run under scripts/services with xvfb dbus keyring pulse --`);
    process.exit(2);
  }
}

async function freePort() {
  return new Promise((ok) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => ok(port));
    });
  });
}

/** Appends-only file read from where the last read stopped: counts lines without reading them again. */
export class Tail {
  constructor(path) {
    this.path = path;
    this.at = 0;
    this.rest = "";
    this.lines = [];
  }
  read() {
    if (!existsSync(this.path)) return this.lines;
    const fd = openSync(this.path, "r");
    try {
      const buf = Buffer.alloc(1 << 16);
      for (;;) {
        const n = readSync(fd, buf, 0, buf.length, this.at);
        if (n <= 0) break;
        this.at += n;
        const text = this.rest + buf.subarray(0, n).toString("utf8");
        const parts = text.split("\n");
        this.rest = parts.pop();
        for (const l of parts) if (l.trim() !== "") this.lines.push(JSON.parse(l));
      }
    } finally {
      closeSync(fd);
    }
    return this.lines;
  }
}

/** The microphone: silence written into the private sound server's FIFO in real time. */
export class Mic {
  constructor(fifo) {
    // Non-blocking: what the sound server does not take while nothing records is dropped.
    this.fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
    this.start = performance.now();
    this.sent = 0;
    this.timer = setInterval(() => this.tick(), 10);
  }
  tick() {
    const due = Math.floor(((performance.now() - this.start) * 48000) / 1000) + 960;
    const block = Buffer.alloc(960);
    while (this.sent < due) {
      try {
        writeSync(this.fd, block);
      } catch (e) {
        if (e.code !== "EAGAIN") throw e;
      }
      this.sent += 480;
    }
  }
  close() {
    clearInterval(this.timer);
    closeSync(this.fd);
  }
}

/** A page client, as a window's page calls commands. */
export class Client {
  static open(origin, token) {
    return new Promise((ok, fail) => {
      const ws = new WebSocket(`${origin.replace("http", "ws")}/ipc`, { headers: { Origin: origin } });
      ws.on("open", () => {
        ws.send(JSON.stringify({ auth: token }));
        ok(new Client(ws));
      });
      ws.on("error", fail);
    });
  }
  constructor(ws) {
    this.ws = ws;
    this.id = 0;
    this.waiting = new Map();
    this.closed = null;
    ws.on("message", (m) => {
      const msg = JSON.parse(String(m));
      if (msg.id !== undefined) this.waiting.get(msg.id)?.ok(msg);
    });
    // No answer comes after a close: the waiting calls fail with it, so a script ends instead of hanging.
    ws.on("close", (code, reason) => {
      this.closed = new Error(`the connection to murmel closed (${code}${reason.length ? `: ${reason}` : ""})`);
      for (const w of this.waiting.values()) w.fail(this.closed);
      this.waiting.clear();
    });
  }
  async call(cmd, args = {}) {
    if (this.closed) throw new Error(`${cmd}: ${this.closed.message}`);
    const id = ++this.id;
    const answer = await new Promise((ok, fail) => {
      this.waiting.set(id, { ok, fail: (e) => fail(new Error(`${cmd}: ${e.message}`)) });
      this.ws.send(JSON.stringify({ id, cmd, args }));
    });
    this.waiting.delete(id);
    if ("err" in answer) throw new Error(`${cmd}: ${JSON.stringify(answer.err)}`);
    return answer.ok;
  }
  close() {
    this.ws.close();
  }
}

/** murmel with its windows in private folders; `agentScript` is the fake agent's script. */
export class Run {
  constructor(build, { agentScript, synth = { bytes_per_char: 1920, frame_bytes: 3840, frame_gap_ms: 35 }, headless = false }) {
    this.headless = headless;
    this.prog = programs(build);
    this.dir = mkdtempSync(join(tmpdir(), "murmel-day-"));
    this.agentScript = agentScript;
    this.synth = synth;
    this.logDir = join(this.dir, "state", "io.murmel.Murmel", "logs");
  }

  async start() {
    for (const d of ["home", "config/io.murmel.Murmel", "data", "state", "run", "project"]) mkdirSync(join(this.dir, d), { recursive: true });
    chmodSync(join(this.dir, "run"), 0o700);
    // A user who finished onboarding, with the fake agent as OpenCode's program.
    const settings = { schemaVersion: 1, onboarding: { completedRev: 1 }, agents: { opencode: { path: this.prog.agent } } };
    writeFileSync(join(this.dir, "config/io.murmel.Murmel/settings.json"), JSON.stringify(settings));
    this.agentLog = join(this.dir, "agent-timeline.jsonl");
    writeFileSync(join(this.dir, "agent-script.json"), JSON.stringify({ timeline: this.agentLog, ...this.agentScript }));
    this.speechLog = join(this.dir, "speech-timeline.jsonl");
    const speech = {
      api_key: KEY,
      timeline: this.speechLog,
      listen: [{ steps: [{ op: "send", text: JSON.stringify({ type: "Connected", request_id: "day", sequence_id: 0 }) }], idle_updates_ms: 480 }],
      speak_v2: [{ synth: this.synth }],
    };
    writeFileSync(join(this.dir, "speech-script.json"), JSON.stringify(speech));
    this.speech = spawn(this.prog.speech, ["--script", join(this.dir, "speech-script.json")], { stdio: ["pipe", "pipe", "inherit"] });
    const wsBase = (await createInterface({ input: this.speech.stdout })[Symbol.asyncIterator]().next()).value;

    const tokens = join(this.dir, "tokens.json");
    const env = {
      ...process.env,
      HOME: join(this.dir, "home"),
      XDG_CONFIG_HOME: join(this.dir, "config"),
      XDG_DATA_HOME: join(this.dir, "data"),
      XDG_STATE_HOME: join(this.dir, "state"),
      XDG_RUNTIME_DIR: join(this.dir, "run"),
      MRM_SHELL_PORT: String(await freePort()),
      MRM_E2E_SPEECH_BASE: wsBase,
      MRM_E2E_TOKENS: tokens,
      MRM_FAKE_ACP_SCRIPT: join(this.dir, "agent-script.json"),
      MURMEL_NO_HOOKS: "1",
    };
    delete env.MRM_LOG;
    if (this.headless) env.MRM_HEADLESS = "1";
    else delete env.MRM_HEADLESS;
    // The program's and its web processes' own output, for a look afterwards (KEEP_RUN=1).
    const out = openSync(join(this.dir, "stderr.txt"), "w");
    this.proc = spawn(this.prog.murmel, [], { env, stdio: ["ignore", out, out] });
    closeSync(out);
    this.tokens = await until("the program's pages", () => existsSync(tokens) && JSON.parse(readFileSync(tokens, "utf8")), 120_000, 50);
    this.client = await Client.open(this.tokens.origin, this.tokens.main);
    if (!this.headless) await until("both pages loaded", () => (this.log().match(/page load.*finished/g) ?? []).length >= 2, 120_000, 100);
    await this.client.call("deepgram_key_set", { key: KEY });
  }

  log() {
    try {
      return readdirSync(this.logDir).map((f) => readFileSync(join(this.logDir, f), "utf8")).join("");
    } catch {
      return "";
    }
  }

  /** Home's connect: the fake agent in the project folder, then voice up (the recognizer's socket open). */
  async connect() {
    await this.client.call("connect", { request: { agent: "opencode", folder: join(this.dir, "project") } });
    const speech = new Tail(this.speechLog);
    await until("the recognizer's connection", () => speech.read().some((m) => m.route === "/v2/listen"), 60_000, 50);
  }

  async stop() {
    this.client?.close();
    if (this.proc && this.proc.exitCode === null) {
      const ended = new Promise((ok) => this.proc.once("exit", ok));
      this.proc.kill("SIGTERM");
      await Promise.race([ended, sleep(15_000)]);
      if (this.proc.exitCode === null) this.proc.kill("SIGKILL");
    }
    this.speech?.stdin.end();
    this.speech?.kill("SIGTERM");
  }

  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- /proc

function statOf(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    const close = s.lastIndexOf(")");
    const rest = s.slice(close + 2).split(" ");
    return { pid, comm: s.slice(s.indexOf("(") + 1, close), ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]), start: Number(rest[19]) };
  } catch {
    return null;
  }
}

/**
 * murmel's own processes: the program, its web processes (the main window's page is the one that
 * started first: the widget's page loads after the main page's first screen) and the network process.
 * The agent and other children are not murmel's cost.
 */
export function murmelProcesses(rootPid) {
  const all = [];
  for (const name of readdirSync("/proc")) if (/^\d+$/.test(name)) all.push(statOf(Number(name)));
  const byParent = new Map();
  for (const st of all) if (st) byParent.set(st.ppid, [...(byParent.get(st.ppid) ?? []), st]);
  const out = [];
  const todo = [...(byParent.get(rootPid) ?? [])];
  while (todo.length) {
    const st = todo.pop();
    out.push(st);
    todo.push(...(byParent.get(st.pid) ?? []));
  }
  const web = out.filter((p) => p.comm.startsWith("WebKitWebProces")).sort((a, b) => a.start - b.start);
  const net = out.find((p) => p.comm.startsWith("WebKitNetworkP"));
  const procs = { murmel: rootPid };
  if (web[0]) procs.mainPage = web[0].pid;
  if (web[1]) procs.widgetPage = web[1].pid;
  if (net) procs.network = net.pid;
  return procs;
}

const HZ = 100; // clock ticks per second of /proc/*/stat

/** CPU time (ms) of a process, and of each of its threads by name (summed over threads of one name). */
export function cpuOf(pid) {
  const st = statOf(pid);
  const threads = {};
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const s = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const close = s.lastIndexOf(")");
        const name = s.slice(s.indexOf("(") + 1, close);
        const rest = s.slice(close + 2).split(" ");
        threads[name] = (threads[name] ?? 0) + ((Number(rest[11]) + Number(rest[12])) * 1000) / HZ;
      } catch {
        // the thread ended meanwhile
      }
    }
  } catch {
    // the process ended
  }
  return { ms: st ? (st.ticks * 1000) / HZ : NaN, threads };
}

/** The fields of /proc/PID/smaps_rollup, in kB. */
export function smapsRollup(pid) {
  const out = {};
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").split("\n")) {
    const m = /^(\w+):\s+(\d+) kB/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

export function loadAverage() {
  return readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
}
