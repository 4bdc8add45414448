#!/usr/bin/env node
// CPU of murmel at rest, as a user's day has it: the whole program (murmel-e2e with its windows, the
// fake speech service, the fake ACP agent) idle on Home, then listening with nothing said, then
// speaking a long reply; in each state the CPU time of each of murmel's processes (murmel, the main
// window's and the widget's web processes, the network process) is read from /proc over WINDOW_S
// seconds (default 60), with murmel's threads by name. Nothing is asserted; figures in docs/perf.md.
//   scripts/services with xvfb dbus keyring pulse -- node bench/day/rest_cpu.mjs BUILD [RUNS]
// DISPLAYS_EVENT names a perf probe on gtk_widget_queue_draw_region whose first field is the widget
// (docs/perf.md has the command that adds it); with it each row also counts the areas murmel's
// windows were handed to copy, a second per window: the pages' rendering updates that painted.
// BUILD is a Release tree configured with -DMRM_TESTS=ON holding murmel-e2e, fake-speech-service and
// fake-acp-agent. RUNS (default 3) starts the program afresh each time. Pin it with taskset to keep
// other work off the measured cores.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Mic, Run, Tail, cpuOf, loadAverage, murmelProcesses, needServices, sleep, until } from "./run.mjs";

const [build, runsArg] = process.argv.slice(2);
if (!build) {
  console.error("usage: node bench/day/rest_cpu.mjs BUILD [RUNS]");
  process.exit(2);
}
needServices();
const RUNS = Number(runsArg ?? 3);
const WINDOW_S = Number(process.env.WINDOW_S ?? 60);
const SETTLE_S = Number(process.env.SETTLE_S ?? 10);
const STATES = (process.env.STATES ?? "home,listening,speaking").split(",");

// The long reply: sentences the speech queue takes one after another, long enough to keep speaking
// through the settle time and the window (the fake synthesis renders 60 ms of audio a character).
const SENTENCES = [
  "The parser now reads every nested group in one pass and keeps the positions of its errors.",
  "The scheduler hands each job to the first free worker and no longer waits on the slowest one.",
  "The network layer retries a dropped connection twice before it reports the failure to you.",
  "The cache keeps the newest entries and drops the oldest ones once it holds a thousand of them.",
  "The logger writes one line per event and flushes the file when the program ends cleanly.",
  "The router matches the longest path first, so the more specific handlers always win now.",
  "The store saves to a temporary file and renames it over the old one, so nothing is lost.",
  "The tests cover the empty input, a very long line and a file that ends without a newline.",
  "The build runs the slow suites last, so a failure in the quick ones shows up in seconds.",
  "The config reader names the key and the line of every value it could not understand.",
];
const chunk = (text) => ({ notify: { method: "session/update", params: { sessionId: "sess-1", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } } });
const speakingTurn = [chunk(`<say>${SENTENCES.join(" ")}</say>\n\nThat is all for this round.`), { reply: { stopReason: "end_turn" } }];

const DISPLAYS_EVENT = process.env.DISPLAYS_EVENT ?? "";

/** Records the probe on murmel for `seconds`; resolves to draws a second per widget, most first. */
function countDisplays(pid, seconds) {
  const dir = mkdtempSync(join(tmpdir(), "mrm-displays-"));
  const out = join(dir, "perf.data");
  const rec = spawn("perf", ["record", "-q", "-e", DISPLAYS_EVENT, "-p", String(pid), "-o", out, "--", "sleep", String(seconds)], { stdio: "ignore" });
  return new Promise((ok) => {
    rec.on("exit", () => {
      const text = spawnSync("perf", ["script", "-i", out], { encoding: "utf8", maxBuffer: 256 << 20 }).stdout ?? "";
      rmSync(dir, { recursive: true, force: true });
      const per = new Map();
      for (const m of text.matchAll(/w=(0x[0-9a-f]+)/g)) per.set(m[1], (per.get(m[1]) ?? 0) + 1);
      ok([...per.values()].sort((a, b) => b - a).map((n) => Number((n / seconds).toFixed(1))));
    });
  });
}

function measureWindow(procs, seconds) {
  const before = Object.fromEntries(Object.entries(procs).map(([n, pid]) => [n, cpuOf(pid)]));
  const t0 = performance.now();
  const displays = DISPLAYS_EVENT ? countDisplays(procs.murmel, seconds) : Promise.resolve(null);
  return Promise.all([sleep(seconds * 1000), displays]).then(([, shown]) => {
    const wall = performance.now() - t0;
    const row = { load: loadAverage() };
    let total = 0;
    for (const [name, pid] of Object.entries(procs)) {
      const after = cpuOf(pid);
      const pct = ((after.ms - before[name].ms) / wall) * 100;
      total += pct;
      const threads = Object.entries(after.threads)
        .map(([t, ms]) => [t, ((ms - (before[name].threads[t] ?? 0)) / wall) * 100])
        .filter(([, p]) => p >= 0.5)
        .sort((a, b) => b[1] - a[1])
        .slice(0, 6)
        .map(([t, p]) => `${t} ${p.toFixed(1)}`);
      row[name] = { pct: Number(pct.toFixed(1)), threads };
    }
    row.total = Number(total.toFixed(1));
    if (shown) row.displaysPerS = shown;
    return row;
  });
}

const results = [];
for (let r = 1; r <= RUNS; r++) {
  const run = new Run(build, {
    agentScript: { handlers: { "session/prompt": { calls: [speakingTurn] } } },
    synth: { bytes_per_char: 5760, frame_bytes: 3840, frame_gap_ms: 35 },
  });
  const mic = new Mic(process.env.MRM_TEST_PULSE_MIC_FIFO);
  try {
    await run.start();
    const procs = () => murmelProcesses(run.proc.pid);
    if (STATES.includes("home")) {
      await sleep(SETTLE_S * 1000);
      const row = { run: r, state: "home", ...(await measureWindow(procs(), WINDOW_S)) };
      results.push(row);
      console.log(JSON.stringify(row));
    }
    await run.connect();
    if (STATES.includes("listening")) {
      await sleep(SETTLE_S * 1000);
      const row = { run: r, state: "listening", ...(await measureWindow(procs(), WINDOW_S)) };
      results.push(row);
      console.log(JSON.stringify(row));
    }
    if (STATES.includes("speaking")) {
      const speech = new Tail(run.speechLog);
      const audio = () => speech.read().filter((m) => m.mark === "audio").length;
      const a0 = audio();
      await run.client.call("send_text", { text: "Tell me everything that changed today." });
      await until("the reply's audio", () => audio() > a0, 60_000, 20);
      await sleep(SETTLE_S * 1000);
      const row = { run: r, state: "speaking", ...(await measureWindow(procs(), WINDOW_S)) };
      // Still speaking at the end of the window: the last utterance had not ended.
      row.stillSpeaking = !/playback (finished|drained|ended)/.test(run.log().split("\n").slice(-200).join("\n")) || undefined;
      results.push(row);
      console.log(JSON.stringify(row));
    }
  } finally {
    mic.close();
    await run.stop();
    if (process.env.KEEP_RUN) console.error(`run folder kept: ${run.dir}`);
    else run.cleanup();
  }
}

console.log("\n% of one core over", WINDOW_S, "s, per run: total (murmel / main page / widget page / network)");
for (const state of STATES) {
  const rows = results.filter((x) => x.state === state);
  const cell = (x) => `${x.total} (${["murmel", "mainPage", "widgetPage", "network"].map((n) => x[n]?.pct ?? "-").join(" / ")})${x.displaysPerS ? ` [${x.displaysPerS.join(" / ")}]` : ""}`;
  console.log(`${state.padEnd(10)} ${rows.map(cell).join("   ")}`);
}
