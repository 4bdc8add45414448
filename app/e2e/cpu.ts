// CPU time of the browser's processes, read from /proc: every descendant of this test process.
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

/** Milliseconds of CPU used so far by every process below `root`. */
export function descendantCpuMs(root: number = process.pid): number {
  const all = new Map<number, { ppid: number; ticks: number }>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const st = stat(Number(name));
    if (st) all.set(Number(name), st);
  }
  const kids = new Map<number, number[]>();
  for (const [pid, st] of all) kids.set(st.ppid, [...(kids.get(st.ppid) ?? []), pid]);
  let ticks = 0;
  const todo = [...(kids.get(root) ?? [])];
  while (todo.length > 0) {
    const pid = todo.pop()!;
    ticks += all.get(pid)?.ticks ?? 0;
    todo.push(...(kids.get(pid) ?? []));
  }
  return ticks * TICK_MS;
}

/** CPU milliseconds per wall second over `windowMs`, after `settleMs`. */
export async function cpuPerSecond(windowMs: number, settleMs = 1000): Promise<number> {
  await new Promise((ok) => setTimeout(ok, settleMs));
  const a = descendantCpuMs();
  const t0 = performance.now();
  await new Promise((ok) => setTimeout(ok, windowMs));
  const b = descendantCpuMs();
  return ((b - a) * 1000) / (performance.now() - t0);
}
