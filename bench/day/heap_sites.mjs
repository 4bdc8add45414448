#!/usr/bin/env node
// What a page's web process still holds, by call site, with the JavaScript frames named. Reads the
// collapsed stacks heaptrack writes for what was allocated after it attached and not freed
// (`heaptrack_print -f FILE.zst --print-flamegraph OUT --flamegraph-cost-type leaked`) and the
// JIT dump of the same process (JavaScriptCore's `JSC_useJITDump=1 JSC_jitDumpDirectory=DIR`, one
// `jit-PID.dump` per web process), and sums the bytes by the innermost DEPTH JavaScript frames
// (by the last native frames where a stack has none). Given two runs (attached at the same turn,
// one ending later), it prints both columns: what grows with the turns beside what is only the
// current screen. Nothing is asserted; figures in docs/perf.md.
//   node bench/day/heap_sites.mjs [--depth N] [--top N] LEAKED.fg JIT.dump [LATER.fg LATER-JIT.dump]
import { readFileSync } from "node:fs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const [, v] = args.splice(i, 2);
  return Number(v);
};
const DEPTH = option("--depth", 2);
const TOP = option("--top", 30);
if (args.length !== 2 && args.length !== 4) {
  console.error("usage: node bench/day/heap_sites.mjs [--depth N] [--top N] LEAKED.fg JIT.dump [LATER.fg LATER-JIT.dump]");
  process.exit(2);
}

/** The code-load records of a perf JIT dump: [start, end, name], sorted by start. */
function jitSymbols(path) {
  const b = readFileSync(path);
  if (b.length < 40 || b.readUInt32LE(0) !== 0x4a695444) throw new Error(`${path} is not a JIT dump`);
  const syms = [];
  for (let o = b.readUInt32LE(8); o + 16 <= b.length; ) {
    const id = b.readUInt32LE(o);
    const size = b.readUInt32LE(o + 4);
    if (size === 0 || o + size > b.length) break;
    if (id === 0) {
      // JIT_CODE_LOAD: pid, tid, vma, code address, code size, index, then the name.
      const addr = b.readBigUInt64LE(o + 32);
      const len = b.readBigUInt64LE(o + 40);
      const nameEnd = b.indexOf(0, o + 56);
      const name = b.toString("utf8", o + 56, nameEnd).replace(/#\w+/g, "").trim();
      syms.push([addr, addr + len, name || "(anonymous)"]);
    }
    o += size;
  }
  return syms.sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
}

function nameOf(syms, addr) {
  let lo = 0;
  let hi = syms.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (syms[mid][0] <= addr) lo = mid + 1;
    else hi = mid - 1;
  }
  return hi >= 0 && addr < syms[hi][1] ? syms[hi][2] : null;
}

/** Bytes still held, by site. */
function sites(fgPath, jitPath) {
  const syms = jitSymbols(jitPath);
  const by = new Map();
  let total = 0;
  for (const line of readFileSync(fgPath, "utf8").split("\n")) {
    const cut = line.lastIndexOf(" ");
    const bytes = Number(line.slice(cut + 1));
    if (cut < 0 || !bytes) continue;
    total += bytes;
    const frames = line.slice(0, cut).split(";");
    const js = [];
    for (const f of frames) {
      if (!f.startsWith("0x")) continue;
      const n = nameOf(syms, BigInt(f));
      if (n) js.push(n);
    }
    const key = js.length
      ? js.slice(-DEPTH).reverse().join(" < ")
      : "native: " + frames.filter((f) => !f.startsWith("0x")).slice(-3).join(" ; ");
    by.set(key, (by.get(key) ?? 0) + bytes);
  }
  return { total, by };
}

const mb = (n) => (n / 1048576).toFixed(2).padStart(7);
const a = sites(args[0], args[1]);
if (args.length === 2) {
  console.log(`held: ${mb(a.total)} MB`);
  for (const [k, v] of [...a.by].sort((x, y) => y[1] - x[1]).slice(0, TOP)) console.log(`${mb(v)}  ${k}`);
} else {
  const b = sites(args[2], args[3]);
  console.log(`held: ${mb(a.total)} MB (first) ${mb(b.total)} MB (later)`);
  const keys = [...new Set([...a.by.keys(), ...b.by.keys()])].sort((x, y) => (b.by.get(y) ?? 0) - (b.by.get(x) ?? 0));
  for (const k of keys.slice(0, TOP)) console.log(`${mb(a.by.get(k) ?? 0)} ${mb(b.by.get(k) ?? 0)}  ${k}`);
}
