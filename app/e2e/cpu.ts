// CPU time of one browser's processes, read from /proc. Tests run in parallel, each with browsers of
// its own, so a browser is known by a tag in its environment, and only
// processes seen at both ends of a window (or born in it) count: one that ended would subtract.
import { readdirSync, readFileSync } from "node:fs";

const TICK_MS = 10; // Linux reports process times in clock ticks of 1/100 s.

function stat(pid: number): { ppid: number; ticks: number } | null {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    const rest = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}

function tagged(pid: number, tag: string): boolean {
  try {
    return readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(`MRM_CPU_TAG=${tag}`);
  } catch {
    return false;
  }
}

/** Ticks used so far by each process of the browser started with `tag`: it and all below it. */
function taggedTicks(tag: string): Map<number, number> {
  const all = new Map<number, { ppid: number; ticks: number }>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const st = stat(Number(name));
    if (st) all.set(Number(name), st);
  }
  const kids = new Map<number, number[]>();
  for (const [pid, st] of all) kids.set(st.ppid, [...(kids.get(st.ppid) ?? []), pid]);
  const out = new Map<number, number>();
  // The browser's helpers start with a scrubbed environment: only its top process carries the tag.
  const todo = [...all.keys()].filter((pid) => !tagged(all.get(pid)!.ppid, tag) && tagged(pid, tag));
  while (todo.length > 0) {
    const pid = todo.pop()!;
    out.set(pid, all.get(pid)!.ticks);
    todo.push(...(kids.get(pid) ?? []));
  }
  return out;
}

/** CPU milliseconds per wall second over `windowMs`, after `settleMs`, of the processes tagged `tag`. */
export async function cpuPerSecond(tag: string, windowMs: number, settleMs = 1000): Promise<number> {
  await new Promise((ok) => setTimeout(ok, settleMs));
  const a = taggedTicks(tag);
  const t0 = performance.now();
  await new Promise((ok) => setTimeout(ok, windowMs));
  const b = taggedTicks(tag);
  let ticks = 0;
  for (const [pid, t] of b) ticks += Math.max(0, t - (a.get(pid) ?? 0));
  return (ticks * TICK_MS * 1000) / (performance.now() - t0);
}
