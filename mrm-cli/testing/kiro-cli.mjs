#!/usr/bin/env node
// A stand-in for the Kiro CLI, for whole-program runs of `mrm kiro` by hand: it answers typed
// prompts on its terminal and writes Kiro's session store as Kiro does (session.json, .lock,
// messages.jsonl, the ready token, turn markers). Run it through the `kiro-cli` script beside it.
// MRM_STANDIN_TURNS names a JSON file of turns, one per prompt in order:
//   {"reply": "text", "delay_ms": 500, "crash": false, "exit": false, "huge": 0}
// (crash: exit 3 mid-turn, leaving its marker and lock; exit: end cleanly mid-turn; huge: an extra
// assistant record of that many bytes). Without a file every prompt is echoed back.
import { createHash, randomBytes } from "node:crypto";
import { appendFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const env = process.env;
const turns = env.MRM_STANDIN_TURNS && existsSync(env.MRM_STANDIN_TURNS) ? JSON.parse(readFileSync(env.MRM_STANDIN_TURNS, "utf8")) : [];
const home = env.KIRO_HOME || join(env.HOME || homedir(), ".kiro");
const cwd = process.cwd();
const hash = createHash("sha256").update(cwd.replace(/\/+$/, "").toLowerCase()).digest("hex").slice(0, 16);
const name = "sess_" + randomBytes(8).toString("hex");
const dir = join(home, "sessions", hash, name);
mkdirSync(dir, { recursive: true });
writeFileSync(join(dir, "session.json"), JSON.stringify({ id: name, workspacePaths: [cwd], title: "stand-in chat" }));
writeFileSync(join(dir, ".lock"), JSON.stringify({ pid: process.pid, started_at: new Date().toISOString() }));
const messages = join(dir, "messages.jsonl");
let seq = 0;
const record = (type, fields = {}) =>
  appendFileSync(messages, JSON.stringify({ id: `m${++seq}`, timestamp: new Date().toISOString(), payload: { type, ...fields } }) + "\n");
record("session_start", { agentType: "kiro_default" });

const markers = env.KIRO_TURN_MARKER_DIR;
let turnNo = 0;
let marker = null;
const cleanExit = (code) => {
  if (marker) rmSync(marker, { force: true });
  rmSync(join(dir, ".lock"), { force: true });
  process.exit(code);
};
process.on("SIGINT", () => {
  process.stdout.write("\r\n^C (stand-in ends)\r\n");
  cleanExit(130);
});
process.on("SIGHUP", () => cleanExit(129));
process.on("SIGTERM", () => cleanExit(143));

process.stdout.write(`stand-in kiro-cli in ${cwd}\r\nsession ${name}\r\n> `);
if (env.KIRO_TUI_READY_FILE) writeFileSync(env.KIRO_TUI_READY_FILE, env.KIRO_TUI_READY_TOKEN || "");

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
let busy = Promise.resolve();
createInterface({ input: process.stdin }).on("line", (line) => {
  // murmel types its prompts as bracketed pastes, as Kiro's interface asks its terminal to.
  busy = busy.then(() => turn(line.replaceAll("\x1b[200~", "").replaceAll("\x1b[201~", "")));
});
process.stdin.on("end", () => busy.then(() => cleanExit(0)));

async function turn(prompt) {
  if (prompt.trim() === "/quit") cleanExit(0);
  const t = turns[turnNo] ?? {};
  const exec = `exec-${++turnNo}`;
  record("user", { content: prompt });
  record("turn_start", { executionId: exec });
  if (markers) {
    marker = join(markers, `${process.pid}-${turnNo}.json`);
    const now = Date.now();
    writeFileSync(marker, JSON.stringify({ pid: process.pid, turn_started_at_ms: now, last_alive_at_ms: now }));
  }
  await sleep(t.delay_ms ?? 300);
  if (t.crash) process.exit(3);
  if (t.exit) cleanExit(0);
  if (t.huge) record("assistant", { content: "x".repeat(t.huge), executionId: exec });
  const reply = t.reply ?? `You said: ${prompt}`;
  record("assistant", { content: reply, executionId: exec });
  record("turn_end", { stopReason: "end_turn", executionId: exec });
  if (marker) rmSync(marker, { force: true });
  marker = null;
  process.stdout.write(`${reply}\r\n> `);
}
