import { describe, expect, it, vi } from "vitest";
import type { HotFrame, SnapshotEvent, TranscriptItem, UiEvent } from "../types/records";
import { createSessionStore, initialSession } from "../store/session";
import { HotStore } from "../store/hot";
import { connectStores } from "./connect";
import type { Bridge, EventCallback, FrameCallback } from "./types";

const snap = (seq: number, phase: "idle" | "thinking" = "idle"): SnapshotEvent => ({
  type: "snapshot",
  seq,
  state: { phase, mic: "live", mode: "handsfree", engine: { kind: "deepgram", stt: "s", tts: "t" }, transcript: [], settings: {} },
});
const mic = (seq: number, m: "muted" | "live" = "muted"): UiEvent => ({ type: "mic", seq, mic: m });

/** A bridge whose answers the test controls. */
class TestBridge implements Bridge {
  kind = "test";
  onEvent: EventCallback | null = null;
  onFrame: FrameCallback | null = null;
  calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  subscribeFailures = 0;
  snapshots: { resolve(v: SnapshotEvent): void; reject(e: unknown): void }[] = [];
  unsubscribed = false;

  async subscribe(onEvent: EventCallback, onFrame: FrameCallback) {
    this.calls.push({ cmd: "ui_subscribe" });
    if (this.subscribeFailures > 0) {
      this.subscribeFailures--;
      throw { kind: "window", message: "could not deliver the snapshot" };
    }
    this.onEvent = onEvent;
    this.onFrame = onFrame;
    return () => {
      this.unsubscribed = true;
    };
  }

  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    this.calls.push({ cmd, args });
    if (cmd === "get_snapshot") return new Promise((resolve, reject) => this.snapshots.push({ resolve: resolve as never, reject }));
    return Promise.resolve(null as T);
  }

  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

const flush = () => new Promise((ok) => setTimeout(ok, 0));

async function setup() {
  const bridge = new TestBridge();
  const store = createSessionStore(initialSession());
  const hot = new HotStore();
  // Each event is applied as it arrives, as if a frame came between every two.
  const conn = await connectStores(bridge, store, { hot, now: () => 0, setHidden: () => {}, doc: null, schedule: (run) => run() });
  return { bridge, store, hot, conn };
}

describe("connectStores", () => {
  it("applies in order, drops stale numbers and asks one snapshot at a time on gaps", async () => {
    const { bridge, store } = await setup();
    bridge.onEvent!(snap(10));
    bridge.onEvent!(mic(11));
    expect(store.getState().seq).toBe(11);
    const before = store.getState();
    bridge.onEvent!(mic(11, "live"));
    expect(store.getState()).toBe(before);
    bridge.onEvent!(mic(13));
    bridge.onEvent!(mic(14));
    expect(bridge.count("get_snapshot")).toBe(1);
    bridge.snapshots[0].reject({ kind: "internal", message: "boom" });
    await flush();
    bridge.onEvent!(mic(15));
    expect(bridge.count("get_snapshot")).toBe(2);
    bridge.snapshots[1].resolve(snap(15, "thinking"));
    await flush();
    expect(store.getState()).toMatchObject({ seq: 15, phase: "thinking" });
  });

  it("does not rewind newer state with a fetched snapshot already passed on the channel", async () => {
    const { bridge, store } = await setup();
    bridge.onEvent!(snap(1));
    bridge.onEvent!(mic(5)); // gap → get_snapshot
    // The application pushes the snapshot on the channel, then newer events, then the reply arrives.
    bridge.onEvent!(snap(6));
    bridge.onEvent!(mic(7));
    bridge.onEvent!(mic(8, "live"));
    bridge.snapshots[0].resolve(snap(6));
    await flush();
    expect(store.getState()).toMatchObject({ seq: 8, mic: "live" });
    bridge.onEvent!(mic(9));
    expect(store.getState().seq).toBe(9);
    expect(bridge.count("get_snapshot")).toBe(1);
  });

  it("applies a fetched snapshot that is newer than the mirror", async () => {
    const { bridge, store } = await setup();
    bridge.onEvent!(mic(3)); // not synced yet: a gap
    bridge.snapshots[0].resolve(snap(4, "thinking"));
    await flush();
    expect(store.getState()).toMatchObject({ seq: 4, synced: true, phase: "thinking" });
  });

  it("hands frames to the hot store and stops after disconnect", async () => {
    const { bridge, hot, conn } = await setup();
    const frame: HotFrame = { micLevel: 0.5, ttsLevel: 0, tts: null };
    bridge.onFrame!(frame);
    expect(hot.micLevel).toBe(0.5);
    conn.disconnect();
    expect(bridge.unsubscribed).toBe(true);
  });

  it("retries a failed subscription with back-off instead of giving up", async () => {
    const bridge = new TestBridge();
    bridge.subscribeFailures = 2;
    const waits: number[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await connectStores(bridge, createSessionStore(), {
      doc: null,
      setHidden: () => {},
      sleep: async (ms) => {
        waits.push(ms);
      },
      retryMinMs: 100,
      retryMaxMs: 150,
    });
    expect(bridge.count("ui_subscribe")).toBe(3);
    expect(waits).toEqual([100, 150]);
    expect(error).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });

  it("reports visibility changes to the view store and the application", async () => {
    const bridge = new TestBridge();
    const hidden: boolean[] = [];
    let state: DocumentVisibilityState = "visible";
    const target = new EventTarget();
    Object.defineProperty(target, "visibilityState", { get: () => state });
    const doc = target as unknown as Document;
    await connectStores(bridge, createSessionStore(), { doc, setHidden: (h) => hidden.push(h) });
    expect(bridge.count("ui_visibility")).toBe(0);
    state = "hidden";
    doc.dispatchEvent(new Event("visibilitychange"));
    state = "visible";
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(hidden).toEqual([true, false]);
    expect(bridge.calls.filter((c) => c.cmd === "ui_visibility").map((c) => c.args)).toEqual([{ visible: false }, { visible: true }]);
  });

  it("applies the events of one frame together, in order, after what the page changed itself", async () => {
    const bridge = new TestBridge();
    const store = createSessionStore(initialSession());
    const frames: (() => void)[] = [];
    await connectStores(bridge, store, { doc: null, setHidden: () => {}, now: () => 0, schedule: (run) => frames.push(run) });
    bridge.onEvent!(snap(1));
    frames.shift()!();
    const work: TranscriptItem = { t: "work", id: "w", turnId: "t", state: "run", title: "", startedAt: 1, steps: [] };
    const step = (n: number, status: "in_progress" | "completed") => ({ id: `s${n}`, kind: "read", title: `Read f${n}`, status }) as const;
    const events: UiEvent[] = [{ type: "transcriptAppend", seq: 2, item: work }];
    for (let n = 0; n < 50; n++) events.push({ type: "workStep", seq: 3 + n, workId: "w", step: step(n, "in_progress") });
    for (let n = 0; n < 50; n++) events.push({ type: "workStep", seq: 53 + n, workId: "w", step: step(n, "completed") });
    let changes = 0;
    store.subscribe(() => changes++);
    for (const e of events) bridge.onEvent!(e);
    // The page's own change while the events wait is kept under them.
    const typed = { text: "typed", spans: [] };
    store.setState({ composer: typed });
    changes = 0;
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(changes).toBe(1);
    const s = store.getState();
    expect(s).toMatchObject({ seq: 102, composer: typed });
    const steps = s.transcript[0].t === "work" ? s.transcript[0].steps : [];
    expect(steps.map((x) => `${x.id}:${x.status}`)).toEqual(Array.from({ length: 50 }, (_, n) => `s${n}:completed`));
    // A gap inside a frame asks for one snapshot; the rest of the frame waits for it.
    bridge.onEvent!(mic(200));
    bridge.onEvent!(mic(201));
    frames.shift()!();
    expect(bridge.count("get_snapshot")).toBe(1);
    expect(store.getState().seq).toBe(102);
  });
});
