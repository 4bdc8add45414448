// Feeds the page's stores from its bridge: ordered events through the sequence rules into the
// session mirror, high-rate frames into the hot store, and the page's visibility back to the app.
import type { SnapshotEvent } from "../types/records";
import { sessionStore, type SessionStore } from "../store/session";
import { hotStore, type HotStore } from "../store/hot";
import { viewActions } from "../store/view";
import { seqAfter, sequenceEvent } from "./sequence";
import { describeFailure, type Bridge } from "./types";

/** Back-off of a failed subscription: first retry after this, doubling up to the maximum. */
export const SUBSCRIBE_RETRY_MIN_MS = 500;
export const SUBSCRIBE_RETRY_MAX_MS = 10_000;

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

  let outstanding: Promise<void> | null = null;
  const resync = (): Promise<void> => {
    if (outstanding) return outstanding;
    outstanding = bridge
      .invoke<SnapshotEvent>("get_snapshot")
      .then((snapshot) => {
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
    const result = sequenceEvent(store.getState(), event, now());
    if (result.kind === "applied") store.setState(result.state, true);
    else if (result.kind === "gap") void resync();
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
      unsubscribe();
      doc?.removeEventListener("visibilitychange", onVisibility);
    },
    resync,
  };
}
