#!/usr/bin/env node
// The pages' JavaScript heaps over a run, from JavaScriptCore's collector log (`JSC_logGC=1` in the
// environment of the run; with `KEEP_RUN=1` the log is in the kept run folder's stderr.txt). One
// line per heap (one per web process) that collected at least MIN times: how many collections,
// how many of them full, and each collection as kind, the heap's capacity before it and its size
// after it, in MB (`E31->10` an eden collection of a 31 MB heap leaving 10 MB; `F77->13` a full one).
// The size after the full collections is what the page keeps alive; the capacity is what its
// process holds for the heap. Nothing is asserted; figures in docs/perf.md.
//   node bench/day/gc_log.mjs STDERR.txt [MIN]
import { readFileSync } from "node:fs";

const [path, minArg] = process.argv.slice(2);
if (!path) {
  console.error("usage: node bench/day/gc_log.mjs STDERR.txt [MIN]");
  process.exit(2);
}
const MIN = Number(minArg ?? 10);
const heaps = new Map();
const pending = new Map();
for (const line of readFileSync(path, "utf8").split("\n")) {
  const heap = /^\[GC<(0x[0-9a-f]+)>:/.exec(line)?.[1];
  if (!heap) continue;
  const start = /START \S+ (\d+)kb => (\w)\w*Collection/.exec(line);
  if (start) pending.set(heap, { kind: start[2], before: Number(start[1]) });
  const end = /=> (\d+)kb, p=.*END\]/.exec(line);
  const began = pending.get(heap);
  if (end && began) {
    if (!heaps.has(heap)) heaps.set(heap, []);
    heaps.get(heap).push({ ...began, after: Number(end[1]) });
    pending.delete(heap);
  }
}
const mb = (kb) => Math.round(kb / 1024);
for (const [heap, runs] of heaps) {
  if (runs.length < MIN) continue;
  const full = runs.filter((r) => r.kind === "F");
  console.log(`heap ${heap}: ${runs.length} collections, ${full.length} full; kept after the full ones: ${full.map((r) => mb(r.after)).join(", ") || "none"} MB`);
  console.log("  " + runs.map((r) => `${r.kind}${mb(r.before)}->${mb(r.after)}`).join(" "));
}
