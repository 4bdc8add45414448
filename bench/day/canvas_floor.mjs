#!/usr/bin/env node
// The floor under one of murmel's animated pages: bare-webview (GTK and WebKitGTK only, drawing by the
// CPU as murmel does under Xvfb) shows bench/day/canvas_floor.html, a canvas of Wisp's size changing
// at Wisp's rate, in each variant given; the CPU of the window's process and its web process is read
// from /proc over WINDOW_S seconds (default 20) after SETTLE_S (default 5). Nothing is asserted.
//   scripts/services with xvfb dbus -- node bench/day/canvas_floor.mjs BARE_WEBVIEW [QUERY ...]
// Each QUERY is the page's query string, e.g. "size=120&fps=12" or "size=220&fps=12&bg=plain&scan=0"
// (see the page for its switches); one row per QUERY, in the order given. A QUERY with wisp=1 draws
// Wisp's own renderer there (bench/day/wisp_floor.ts, bundled from app/ with its rolldown; needs
// `npm ci` in app/), e.g. "wisp=1&off=glow,grain". A QUERY with toolkit=1 has no page: GTK draws the
// same shape in an area of that size and rate (bare-webview --toolkit-area), e.g. "toolkit=1&size=120&fps=12".
import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { cpuOf, loadAverage, murmelProcesses, sleep } from "./run.mjs";

const [bare, ...queries] = process.argv.slice(2);
if (!bare) {
  console.error("usage: node bench/day/canvas_floor.mjs BARE_WEBVIEW [QUERY ...]");
  process.exit(2);
}
const WINDOW_S = Number(process.env.WINDOW_S ?? 20);
const SETTLE_S = Number(process.env.SETTLE_S ?? 5);
let page = fileURLToPath(new URL("./canvas_floor.html", import.meta.url));
let bundled = null;
if (queries.some((q) => new URLSearchParams(q).get("wisp"))) {
  // The page and the renderer's bundle side by side in a folder of their own (a file page loads a
  // classic script beside it; the source tree is left as it is).
  bundled = mkdtempSync(join(tmpdir(), "mrm-wisp-floor-"));
  const app = fileURLToPath(new URL("../../app/", import.meta.url));
  const { build } = await import(pathToFileURL(join(app, "node_modules/rolldown/dist/index.mjs")).href);
  await build({
    input: fileURLToPath(new URL("./wisp_floor.ts", import.meta.url)),
    cwd: app,
    logLevel: "warn",
    output: { file: join(bundled, "wisp_floor.js"), format: "iife", minify: true },
  });
  copyFileSync(page, join(bundled, "canvas_floor.html"));
  page = join(bundled, "canvas_floor.html");
}
process.on("exit", () => bundled && rmSync(bundled, { recursive: true, force: true }));
// Wisp's page posts its renderer's counts here each second: frames drawn, bodies baked, time in frame().
let stats = null;
const reports = createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    try {
      stats = JSON.parse(body);
    } catch {}
    res.end();
  });
});
await new Promise((ok) => reports.listen(0, "127.0.0.1", ok));
reports.unref();

for (const query of queries.length ? queries : ["size=120&fps=12"]) {
  const q = new URLSearchParams(query);
  const args = q.get("toolkit")
    ? ["--toolkit-area", `${q.get("size") ?? 120}:${q.get("fps") ?? 12}`]
    : ["--cpu", "--page", `file://${page}?${query}&report=${reports.address().port}`];
  const child = spawn(bare, args, { stdio: "inherit" });
  stats = null;
  try {
    await sleep(SETTLE_S * 1000);
    const procs = murmelProcesses(child.pid);
    const names = Object.fromEntries(
      Object.entries({ window: procs.murmel, page: procs.mainPage }).filter(([, pid]) => pid),
    );
    const before = Object.fromEntries(Object.entries(names).map(([n, pid]) => [n, cpuOf(pid).ms]));
    const s0 = stats;
    const t0 = performance.now();
    await sleep(WINDOW_S * 1000);
    const wall = performance.now() - t0;
    const pct = Object.fromEntries(
      Object.entries(names).map(([n, pid]) => [n, Number((((cpuOf(pid).ms - before[n]) / wall) * 100).toFixed(1))]),
    );
    const total = Number(Object.values(pct).reduce((a, b) => a + b, 0).toFixed(1));
    const s1 = stats;
    if (s1?.micro) {
      const ms = Object.fromEntries(Object.entries(s1.micro).map(([k, v]) => [k, Number(v.toFixed(3))]));
      console.log(JSON.stringify({ query, msPerFrame: ms, load: loadAverage() }));
      continue;
    }
    const wisp =
      s0 && s1 && s1.frames > s0.frames
        ? {
            fps: Number((((s1.frames - s0.frames) / wall) * 1000).toFixed(1)),
            bakesPerS: Number((((s1.bakes - s0.bakes) / wall) * 1000).toFixed(1)),
            msPerFrame: Number(((s1.ms - s0.ms) / (s1.frames - s0.frames)).toFixed(3)),
          }
        : undefined;
    console.log(JSON.stringify({ query, total, ...pct, ...(wisp && { wisp }), load: loadAverage() }));
  } finally {
    child.kill("SIGTERM");
    await new Promise((ok) => child.once("exit", ok));
  }
}
