#!/usr/bin/env node
// The floor under one of murmel's animated pages: bare-webview (GTK and WebKitGTK only, drawing by the
// CPU as murmel does under Xvfb) shows bench/day/canvas_floor.html, a canvas of Wisp's size changing
// at Wisp's rate, in each variant given; the CPU of the window's process and its web process is read
// from /proc over WINDOW_S seconds (default 20) after SETTLE_S (default 5). Nothing is asserted.
//   scripts/services with xvfb dbus -- node bench/day/canvas_floor.mjs BARE_WEBVIEW [QUERY ...]
// Each QUERY is the page's query string, e.g. "size=120&fps=12" or "size=220&fps=12&bg=plain&scan=0"
// (see the page for its switches); one row per QUERY, in the order given.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { cpuOf, loadAverage, murmelProcesses, sleep } from "./run.mjs";

const [bare, ...queries] = process.argv.slice(2);
if (!bare) {
  console.error("usage: node bench/day/canvas_floor.mjs BARE_WEBVIEW [QUERY ...]");
  process.exit(2);
}
const WINDOW_S = Number(process.env.WINDOW_S ?? 20);
const SETTLE_S = Number(process.env.SETTLE_S ?? 5);
const page = fileURLToPath(new URL("./canvas_floor.html", import.meta.url));

for (const query of queries.length ? queries : ["size=120&fps=12"]) {
  const child = spawn(bare, ["--cpu", "--page", `file://${page}?${query}`], { stdio: "inherit" });
  try {
    await sleep(SETTLE_S * 1000);
    const procs = murmelProcesses(child.pid);
    const names = { window: procs.murmel, page: procs.mainPage };
    const before = Object.fromEntries(Object.entries(names).map(([n, pid]) => [n, cpuOf(pid).ms]));
    const t0 = performance.now();
    await sleep(WINDOW_S * 1000);
    const wall = performance.now() - t0;
    const pct = Object.fromEntries(
      Object.entries(names).map(([n, pid]) => [n, Number((((cpuOf(pid).ms - before[n]) / wall) * 100).toFixed(1))]),
    );
    const total = Number((pct.window + pct.page).toFixed(1));
    console.log(JSON.stringify({ query, total, ...pct, load: loadAverage() }));
  } finally {
    child.kill("SIGTERM");
    await new Promise((ok) => child.once("exit", ok));
  }
}
