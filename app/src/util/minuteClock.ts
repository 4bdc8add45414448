// The wall clock of texts that name a time against now ("5 min ago", "Good afternoon"): read fresh
// when a text mounts, then moved on once a minute, on the minute, by one timer for all of them. It
// stands still while the page cannot be seen and moves on at once when it is seen again; nothing
// runs while no text reads it, so a page at rest pays one timer a minute at most.
import { useEffect, useRef, useState } from "react";
import { viewStore } from "../store/view";

export const MINUTE_MS = 60_000;

const readers = new Set<() => void>();
let timer: ReturnType<typeof setTimeout> | null = null;
let unwatch: (() => void) | null = null;

const pageHidden = () => viewStore.getState().hidden || (typeof document !== "undefined" && document.visibilityState === "hidden");

function arm(): void {
  if (timer !== null) clearTimeout(timer);
  timer = readers.size === 0 || pageHidden() ? null : setTimeout(tick, MINUTE_MS - (Date.now() % MINUTE_MS));
}

function tick(): void {
  timer = null;
  for (const read of [...readers]) read();
  arm();
}

function watch(): () => void {
  let hidden = pageHidden();
  const changed = () => {
    const now = pageHidden();
    if (now === hidden) return;
    hidden = now;
    // Seen again after a while: every text moves on now, not at the next minute.
    if (!now) tick();
    else arm();
  };
  const unsubscribe = viewStore.subscribe(changed);
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", changed);
  return () => {
    unsubscribe();
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", changed);
  };
}

/** Calls `read` each time the clock moves on; returns the call that stops it. */
export function onMinute(read: () => void): () => void {
  readers.add(read);
  if (readers.size === 1) {
    unwatch = watch();
    arm();
  }
  return () => {
    if (!readers.delete(read) || readers.size > 0) return;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    unwatch?.();
    unwatch = null;
  };
}

/** Now in ms since the epoch, as of the clock's last move (or this component's mount); `on` false
 *  leaves it at the mount's time, for a text that names no time right now. */
export function useMinuteClock(on = true): number {
  const [now, setNow] = useState(Date.now);
  const mounting = useRef(true);
  useEffect(() => {
    const fresh = mounting.current;
    mounting.current = false;
    if (!on) return;
    // Turned on later: the mount's time may be long gone.
    if (!fresh) setNow(Date.now());
    return onMinute(() => setNow(Date.now()));
  }, [on]);
  return now;
}
