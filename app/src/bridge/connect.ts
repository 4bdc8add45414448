// Feeds the page's stores from its bridge: ordered events through the sequence rules into the
// session mirror, high-rate frames into the hot store, and the page's visibility back to the app.
import type { SnapshotEvent } from "../types/records";
import { sessionStore, type Batch, type SessionStore } from "../store/session";
import { hotStore, type HotStore } from "../store/hot";
import { viewActions } from "../store/view";
import { seqAfter, sequenceEvent } from "./sequence";
import { describeFailure, type Bridge } from "./types";

/** Back-off of a failed subscription: first retry after this, doubling up to the maximum. */
export const SUBSCRIBE_RETRY_MIN_MS = 500;
export const SUBSCRIBE_RETRY_MAX_MS = 10_000;
/** A hidden page gets no animation frames: its events are applied after this long instead. */
export const HIDDEN_FLUSH_MS = 100;

/** Asks for `run` to be called once, later: when the page next draws. */
export type Schedule = (run: () => void) => void;

/**
 * The next frame, or the fallback time when no frame comes (a hidden page): events that arrive in
 * between are applied together, so an agent that reports thousands of steps a second costs one
 * change of the mirror and one redraw per frame, not one per event.
 */
export const nextFrame: Schedule = (run) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(once);
  setTimeout(once, HIDDEN_FLUSH_MS);
};

export interface StoreConnection {
  disconnect(): void;
  resync(): Promise<void>;
}

export interface ConnectOptions {
  hot?: HotStore;
  now?: () => number;
  setHidden?: (hidden: boolean) => void;
  doc?: Document | null;
  sleep?: (ms: number) => Promise<void>;
  retryMinMs?: number;
  retryMaxMs?: number;
  /** When events that arrived are applied (default: the next frame). */
  schedule?: Schedule;
}

const defaultSleep = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

export async function connectStores(
  bridge: Bridge,
  store: SessionStore = sessionStore,
  opts: ConnectOptions = {},
): Promise<StoreConnection> {
  const hot = opts.hot ?? hotStore;
  const now = opts.now ?? (() => performance.now());
  const setHidden = opts.setHidden ?? viewActions.setHidden;
  const doc = opts.doc === undefined ? (typeof document !== "undefined" ? document : null) : opts.doc;
  const sleep = opts.sleep ?? defaultSleep;
  const schedule = opts.schedule ?? nextFrame;

  // Events that arrived and wait for the next frame, each with its arrival time.
  let queue: { event: Parameters<typeof sequenceEvent>[1]; at: number }[] = [];
  let scheduled = false;
  let live = true;
  const apply = () => {
    scheduled = false;
    const events = queue;
    queue = [];
    if (!live || events.length === 0) return;
    const batch: Batch = new WeakSet();
    let state = store.getState();
    let applied = false;
    let gap = false;
    for (const { event, at } of events) {
      const result = sequenceEvent(state, event, at, batch);
      if (result.kind === "applied") {
        state = result.state;
        applied = true;
      } else if (result.kind === "gap") gap = true;
    }
    if (applied) store.setState(state, true);
    if (gap) void resync();
  };

  let outstanding: Promise<void> | null = null;
  const resync = (): Promise<void> => {
    if (outstanding) return outstanding;
    outstanding = bridge
      .invoke<SnapshotEvent>("get_snapshot")
      .then((snapshot) => {
        apply();
        const current = store.getState();
        // The application also pushes this snapshot on the ordered channel, usually ahead of this
        // reply; when the mirror has already moved past it, applying the reply would rewind newer state.
        if (current.synced && !seqAfter(snapshot.seq, current.seq)) return;
        const result = sequenceEvent(current, snapshot, now());
        store.setState(result.state, true);
      })
      .catch((err) => {
        console.error("[bridge] get_snapshot failed", describeFailure(err));
      })
      .finally(() => {
        outstanding = null;
      });
    return outstanding;
  };

  const onEvent = (event: Parameters<typeof sequenceEvent>[1]) => {
    queue.push({ event, at: now() });
    if (scheduled) return;
    scheduled = true;
    schedule(apply);
  };

  // A failed subscription is retried with back-off rather than leaving the page silent on its splash.
  let unsubscribe: () => void;
  let wait = opts.retryMinMs ?? SUBSCRIBE_RETRY_MIN_MS;
  const maxWait = opts.retryMaxMs ?? SUBSCRIBE_RETRY_MAX_MS;
  for (;;) {
    try {
      unsubscribe = await bridge.subscribe(onEvent, (frame) => hot.push(frame, now()));
      break;
    } catch (err) {
      console.error(`[bridge] ui_subscribe failed; retrying in ${wait} ms`, describeFailure(err));
      await sleep(wait);
      wait = Math.min(maxWait, wait * 2);
    }
  }

  const onVisibility = () => {
    if (!doc) return;
    const hidden = doc.visibilityState === "hidden";
    setHidden(hidden);
    bridge.invoke("ui_visibility", { visible: !hidden }).catch(() => {});
  };
  doc?.addEventListener("visibilitychange", onVisibility);

  return {
    disconnect() {
      live = false;
      queue = [];
      unsubscribe();
      doc?.removeEventListener("visibilitychange", onVisibility);
    },
    resync,
  };
}
