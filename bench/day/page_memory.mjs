#!/usr/bin/env node
// The pages' memory over a long session: typed turns through the whole program (murmel-e2e with its
// windows, the fake speech service, the fake ACP agent), each answered with a short spoken line, a
// read step and a paragraph of Markdown, and after every EVERY turns the memory of murmel's processes
// read from /proc/PID/smaps_rollup. Nothing is asserted; figures in docs/perf.md.
//   scripts/services with xvfb dbus keyring pulse -- node bench/day/page_memory.mjs BUILD [TURNS] [EVERY]
// BUILD is a Release tree configured with -DMRM_TESTS=ON holding murmel-e2e, fake-speech-service and
// fake-acp-agent. Prints one JSON line per sample and a summary; TURNS defaults to 1050, EVERY to 50.
// A sample is taken after SETTLE_MS (default 5000) without turns, so the pages' collectors had the
// same chance each time. SMAPS_DIR=folder keeps each sample's /proc/PID/smaps of every process.
// ON_SAMPLE='shell command' runs after each sample with TURNS_DONE and MAIN_PAGE_PID, WIDGET_PAGE_PID,
// MURMEL_PID in its environment (e.g. to attach a heap profiler to the main page at turn 50).
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Mic, Run, Tail, loadAverage, murmelProcesses, needServices, sleep, smapsRollup, until } from "./run.mjs";

const [build, turnsArg, everyArg] = process.argv.slice(2);
if (!build) {
  console.error("usage: node bench/day/page_memory.mjs BUILD [TURNS] [EVERY]");
  process.exit(2);
}
needServices();
const TURNS = Number(turnsArg ?? 1050);
const EVERY = Number(everyArg ?? 50);
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 5000);

const FILES = ["parser", "scheduler", "network", "config", "router", "cache", "logger", "store"];
const VERBS = ["checked", "tidied", "rewrote", "looked over", "measured", "fixed", "read", "traced"];
const chunk = (text) => ({ notify: { method: "session/update", params: { sessionId: "sess-1", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } } });
const update = (u) => ({ notify: { method: "session/update", params: { sessionId: "sess-1", update: u } } });

/** Turn i: a spoken line, one read step, a paragraph of Markdown. */
function turn(i) {
  const file = FILES[i % FILES.length];
  const verb = VERBS[Math.floor(i / FILES.length) % VERBS.length];
  const path = `src/${file}/part${i}.ts`;
  const id = `read-${i}`;
  return [
    chunk(`<say>I ${verb} the ${file}, round ${i}.</say>\n\n`),
    update({ sessionUpdate: "tool_call", toolCallId: id, title: `Read ${path}`, kind: "read", status: "in_progress", locations: [{ path: `/work/project/${path}` }] }),
    update({ sessionUpdate: "tool_call_update", toolCallId: id, status: "completed", content: [{ type: "content", content: { type: "text", text: `export const part${i} = ${i};\n` } }] }),
    chunk(
      `The **${file}** now handles \`token ${i}\` the way [the notes](https://example.com/notes/${i}) describe, and it keeps the *error* positions ` +
        `it had before. See \`${path}\` for the table of cases: nested groups, escapes, the empty input and a line of ${i % 97} characters ` +
        `that ends without a newline. Nothing else in the ${file} moved, and the tests that cover it pass as they did.`,
    ),
    { reply: { stopReason: "end_turn" } },
  ];
}

const run = new Run(build, { agentScript: { handlers: { "session/prompt": { calls: Array.from({ length: TURNS }, (_, i) => turn(i)) } } } });
const mic = new Mic(process.env.MRM_TEST_PULSE_MIC_FIFO);
const samples = [];
try {
  await run.start();
  await run.connect();
  const agent = new Tail(run.agentLog);
  const answered = () => agent.read().filter((m) => m.way === "out" && m.id !== undefined && m.method === undefined).length;
  await sleep(2000);
  const base = answered(); // initialize, session/new and whatever else the connection asked
  const sample = async (turns) => {
    await sleep(SETTLE_MS);
    const procs = murmelProcesses(run.proc.pid);
    const row = { turns, load: loadAverage() };
    for (const [name, pid] of Object.entries(procs)) {
      const m = smapsRollup(pid);
      row[name] = { rss: m.Rss, pss: m.Pss, anon: m.Anonymous, pssAnon: m.Pss_Anon };
    }
    samples.push(row);
    console.log(JSON.stringify(row));
    // Every mapping of each process, to see which allocator grows (compared between two samples).
    if (process.env.SMAPS_DIR) {
      for (const [name, pid] of Object.entries(procs)) {
        writeFileSync(join(process.env.SMAPS_DIR, `${name}-${String(turns).replace(/\W+/g, "_")}.smaps`), readFileSync(`/proc/${pid}/smaps`, "utf8"));
      }
    }
    if (process.env.ON_SAMPLE) {
      const env = { ...process.env, TURNS_DONE: String(turns), MAIN_PAGE_PID: String(procs.mainPage ?? ""), WIDGET_PAGE_PID: String(procs.widgetPage ?? ""), MURMEL_PID: String(procs.murmel) };
      spawnSync("sh", ["-c", process.env.ON_SAMPLE], { env, stdio: "inherit" });
    }
  };
  await sample(0);
  for (let i = 1; i <= TURNS; i++) {
    await run.client.call("send_text", { text: `Turn ${i}: look at the next part and tell me what changed.` });
    await until(`the end of turn ${i}`, () => answered() >= base + i, 60_000, 10);
    await sleep(150); // the spoken line and the page's last updates of the turn
    if (i % EVERY === 0 || i === TURNS) await sample(i);
  }
  const idleMs = Number(process.env.IDLE_MS ?? 60_000);
  await sleep(idleMs);
  await sample(`${TURNS}+${idleMs / 1000}s idle`);
} finally {
  mic.close();
  await run.stop();
  if (process.env.KEEP_RUN) console.error(`run folder kept: ${run.dir}`);
  else run.cleanup();
}

const at = (t) => samples.find((s) => s.turns === t);
const first = at(Math.min(EVERY, TURNS));
const last = at(TURNS);
const idle = samples[samples.length - 1];
const mb = (kb) => (kb / 1024).toFixed(1);
console.log(`\nanonymous memory, MB (RSS in brackets): after ${first.turns} turns -> after ${last.turns} turns -> after idle`);
for (const name of ["mainPage", "widgetPage", "network", "murmel"]) {
  if (!first[name] || !last[name]) continue;
  const grow = last[name].anon - first[name].anon;
  console.log(
    `${name.padEnd(11)} ${mb(first[name].anon)} [${mb(first[name].rss)}] -> ${mb(last[name].anon)} [${mb(last[name].rss)}] -> ${mb(idle[name].anon)} [${mb(idle[name].rss)}]` +
      `   growth over ${last.turns - first.turns} turns: ${mb(grow)} MB (${(grow / (last.turns - first.turns)).toFixed(1)} kB a turn)`,
  );
}
