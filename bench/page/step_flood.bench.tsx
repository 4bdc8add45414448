// The main page under a flood of steps: an agent turn of N tool calls started and then N completed,
// as the projector hands them to the page (a work card appended, then one workStep event each),
// through the page's bridge connection into its mirror and, for the "page" cases, into the
// conversation panel and the stage's progress chip (React under happy-dom). Each event arrives in a
// task of its own, as a socket message does; a frame comes every FRAME events.
// Each case runs at n and at 2n in turns and reports the median of the pairs' ratios of CPU time
// (this process's, after a collection): work that does not grow with what the page already holds
// gives about 2, work that does gives about 4. Nothing asserts on a time; figures in docs/perf.md.
//   cd app && npx vitest run --config vitest.bench.config.ts
// FLOOD_N (mirror cases, default 3000) and PAGE_N (page cases, default 1000) set n; PAIRS (7) the pairs.
import { render } from "@testing-library/react";
import { it } from "vitest";
import { BridgeProvider } from "../../app/src/bridge/context";
import { connectStores } from "../../app/src/bridge/connect";
import type { Bridge, EventCallback } from "../../app/src/bridge/types";
import { lastWork } from "../../app/src/session/stage";
import { TranscriptPanel } from "../../app/src/session/TranscriptPanel";
import { WorkChip } from "../../app/src/session/Work";
import { initialSession, sessionStore, useSession } from "../../app/src/store/session";
import { initialView, viewStore } from "../../app/src/store/view";
import type { SnapshotEvent, UiEvent } from "../../app/src/types/records";

const FLOOD_N = Number(process.env.FLOOD_N ?? 3000);
const PAGE_N = Number(process.env.PAGE_N ?? 1000);
const PAIRS = Number(process.env.PAIRS ?? 7);

const cpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};

/** The turn's events after the snapshot numbered 1. */
function flood(n: number): UiEvent[] {
  const events: UiEvent[] = [];
  let seq = 1;
  events.push({ type: "transcriptAppend", seq: ++seq, item: { t: "work", id: "w", turnId: "t", title: "", state: "run", steps: [], plan: null, startedAt: 1, endedAt: null } });
  const step = (i: number, status: "in_progress" | "completed") =>
    ({ id: `t${i}`, kind: "read", title: `Read src/file${i}.ts`, status, locations: [{ path: `/p/src/file${i}.ts` }] }) as const;
  for (let i = 0; i < n; i++) events.push({ type: "workStep", seq: ++seq, workId: "w", step: step(i, "in_progress") });
  for (let i = 0; i < n; i++) events.push({ type: "workStep", seq: ++seq, workId: "w", step: { ...step(i, "completed"), durationMs: 3 } });
  return events;
}

const snapshot: SnapshotEvent = {
  type: "snapshot",
  seq: 1,
  state: { phase: "working", mic: "live", mode: "handsfree", engine: { kind: "deepgram", stt: "s", tts: "t" }, transcript: [], settings: {}, screen: "session" },
};

class FloodBridge implements Bridge {
  kind = "bench";
  onEvent: EventCallback | null = null;
  async subscribe(onEvent: EventCallback) {
    this.onEvent = onEvent;
    return () => {};
  }
  invoke<T>(): Promise<T> {
    return Promise.resolve(null as T);
  }
}

function Chip() {
  const work = useSession((s) => lastWork(s.transcript));
  return work ? <WorkChip item={work} agent="Kiro" onStop={() => {}} /> : null;
}

/** One run: a fresh page, the flood fed through it; returns the CPU milliseconds the feeding took. */
async function run(flooded: UiEvent[], frame: number, draw: boolean): Promise<number> {
  // Records of their own, as each socket message parses into new ones.
  const events = structuredClone(flooded);
  sessionStore.setState(initialSession(), true);
  viewStore.setState(initialView(), true);
  const bridge = new FloodBridge();
  const frames: (() => void)[] = [];
  const conn = await connectStores(bridge, sessionStore, { doc: null, setHidden: () => {}, schedule: (f) => frames.push(f) });
  const nextFrame = () => {
    for (const f of frames.splice(0)) f();
  };
  bridge.onEvent!(snapshot);
  nextFrame();
  const page = draw
    ? render(
        <BridgeProvider bridge={bridge}>
          <Chip />
          <TranscriptPanel agent="Kiro" composer={false} />
        </BridgeProvider>,
      )
    : null;
  await null;
  (globalThis as { gc?: () => void }).gc?.();
  const t0 = cpuMs();
  for (let i = 0; i < events.length; i++) {
    bridge.onEvent!(events[i]);
    // The socket message's task ends: what it scheduled (a redraw, where one was asked) runs now.
    await null;
    if ((i + 1) % frame === 0) {
      nextFrame();
      await null;
    }
  }
  nextFrame();
  await null;
  const ms = cpuMs() - t0;
  const held = sessionStore.getState().transcript[0];
  if (held?.t !== "work" || held.steps.length * 2 !== events.length - 1 || held.steps.some((s) => s.status !== "completed")) throw new Error("the flood did not arrive whole");
  page?.unmount();
  conn.disconnect();
  return ms;
}

/** `reps` runs, their times summed: a run of the mirror alone is short enough for one collection to
 *  swing it. */
async function runs(events: UiEvent[], frame: number, draw: boolean, reps: number): Promise<number> {
  let ms = 0;
  for (let r = 0; r < reps; r++) ms += await run(events, frame, draw);
  return ms;
}

async function grow(name: string, n: number, frame: number, draw: boolean, reps = 1) {
  const small = flood(n);
  const large = flood(2 * n);
  // Warm up: compiled code and first allocations for both sizes.
  await runs(small, frame, draw, reps);
  await runs(large, frame, draw, reps);
  const ratios: number[] = [];
  let ts = Infinity;
  let tl = Infinity;
  for (let k = 0; k < PAIRS; k++) {
    const a = await runs(small, frame, draw, reps);
    const b = await runs(large, frame, draw, reps);
    ts = Math.min(ts, a);
    tl = Math.min(tl, b);
    ratios.push(b / a);
  }
  ratios.sort((x, y) => x - y);
  const ratio = ratios[Math.floor(ratios.length / 2)];
  console.log(`${name}: n=${n} t_n=${ts.toFixed(1)} ms t_2n=${tl.toFixed(1)} ms ratio=${ratio.toFixed(2)} (per event ${((tl * 1000) / (4 * n * reps)).toFixed(1)} µs at 2n${reps > 1 ? `; times of ${reps} runs` : ""})`);
}

it("step flood, mirror only, a frame after every event", () => grow("mirror, 1 event a frame", FLOOD_N, 1, false, 8));
it("step flood, mirror only, a frame every 100 events", () => grow("mirror, 100 events a frame", FLOOD_N, 100, false, 8));
it("step flood, panel and chip drawn, a frame every 50 events", () => grow("page, 50 events a frame", PAGE_N, 50, true));
it("step flood, panel and chip drawn, a frame after every event", () => grow("page, 1 event a frame", PAGE_N, 1, true));
