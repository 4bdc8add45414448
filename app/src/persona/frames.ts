// An animation loop for every continuous animation of a page: each client ticks at its own rate, low
// rates wait in timers and draw straight from them instead of spinning through display frames, and
// nothing runs when nothing moves. Frames fall on one grid of the page clock (multiples of the
// interval), so clients whose rates divide one another (12, 24 and 6 a second) draw in the same
// rendering update: where the page is drawn by the CPU each update costs about the same whatever
// changes in it, so updates, not pixels, are what moving things cost.

export interface SchedulerClient {
  /** Wanted frames per second at this time (ms); 0: only when dirty. */
  fps(now: number): number;
  dirty(): boolean;
  tick(now: number): void;
}

export interface SchedulerEnv {
  raf(cb: (now: number) => void): number;
  caf(handle: number): void;
  timeout?(cb: () => void, ms: number): number;
  clearTimeout?(handle: number): void;
  /** The clock animation frames are stamped with (ms); a timer-woken frame reads it. */
  clock?(): number;
}

/** A frame counts as due this early. */
export const EARLY_MS = 8;
/** Waits longer than this are bridged by a timer that draws the frame itself. */
export const TIMER_BRIDGE_MS = 20;
/** Frame period of the timer loop on pages without animation frames. */
export const FALLBACK_FRAME_MS = 16;

interface Entry {
  client: SchedulerClient;
  next: number;
}

export class FrameScheduler {
  readonly stats = { rafTicks: 0, timerTicks: 0, clientFrames: 0 };
  private readonly entries: Entry[] = [];
  private handle = 0;
  private timer = 0;
  /** The due time a timer woke the loop for: that frame draws even if the clock is a little earlier. */
  private wokeFor = -Infinity;
  private readonly pauses = new Set<string>();
  private readonly env: SchedulerEnv;

  constructor(env: SchedulerEnv = defaultEnv()) {
    this.env = env;
  }

  get size(): number {
    return this.entries.length;
  }
  get running(): boolean {
    return this.handle !== 0 || this.timer !== 0;
  }
  get paused(): boolean {
    return this.pauses.size > 0;
  }

  add(client: SchedulerClient): () => void {
    const entry: Entry = { client, next: 0 };
    this.entries.push(entry);
    this.kick();
    return () => {
      const i = this.entries.indexOf(entry);
      if (i >= 0) this.entries.splice(i, 1);
    };
  }

  kick = (): void => {
    if (this.paused || this.entries.length === 0) return;
    this.cancelTimer();
    if (this.handle === 0) this.handle = this.env.raf(this.loop);
  };

  setPaused(reason: string, flag: boolean): void {
    const was = this.paused;
    if (flag) this.pauses.add(reason);
    else this.pauses.delete(reason);
    if (!was && this.paused) {
      if (this.handle !== 0) this.env.caf(this.handle);
      this.handle = 0;
      this.cancelTimer();
    } else if (was && !this.paused) {
      this.kick();
    }
  }

  private cancelTimer(): void {
    if (this.timer !== 0) this.env.clearTimeout?.(this.timer);
    this.timer = 0;
  }

  private readonly loop = (now: number): void => {
    this.handle = 0;
    if (this.paused) return;
    this.stats.rafTicks++;
    this.run(now);
  };

  private run(now: number): void {
    // A timer's clock may read a little short of the due time it was set for; that frame is drawn.
    const horizon = Math.max(now, this.wokeFor);
    this.wokeFor = -Infinity;
    let soonest = Infinity;
    let needNow = false;
    for (const entry of [...this.entries]) {
      const { client } = entry;
      const f = client.fps(now);
      if (f > 0) {
        const interval = 1000 / f;
        if (horizon + EARLY_MS >= entry.next) {
          client.tick(now);
          this.stats.clientFrames++;
          // The next grid point after this one; a client that fell behind skips the missed frames
          // instead of catching up.
          entry.next = gridAfter(horizon, interval);
        }
        soonest = Math.min(soonest, entry.next);
      } else if (client.dirty()) {
        client.tick(now);
        this.stats.clientFrames++;
        entry.next = now;
      }
      if (client.dirty()) needNow = true;
    }
    if (needNow) this.schedule(now, now);
    else if (soonest !== Infinity) this.schedule(soonest, now);
  }

  private schedule(due: number, now: number): void {
    const wait = due - now;
    const clock = this.env.clock;
    if (this.env.timeout && clock && wait > TIMER_BRIDGE_MS) {
      // The timer draws the frame itself: asking for an animation frame from it costs the page nearly
      // a frame's work more (a small canvas changed 12 times a second: 87 against 55 ms of CPU a
      // second), and the browser shows a canvas drawn outside an animation frame at its next frame.
      this.cancelTimer();
      this.timer = this.env.timeout(() => {
        this.timer = 0;
        if (this.paused || this.handle !== 0) return;
        this.stats.timerTicks++;
        this.wokeFor = due;
        this.run(clock());
      }, wait);
      return;
    }
    if (this.handle === 0) this.handle = this.env.raf(this.loop);
  }
}

/** The first multiple of `interval` more than EARLY_MS after `t`: a frame drawn early belongs to its grid point. */
export function gridAfter(t: number, interval: number): number {
  // The small slack keeps a frame drawn exactly EARLY_MS early from landing on its own grid point again.
  return (Math.floor((t + EARLY_MS) / interval + 1e-6) + 1) * interval;
}

export function defaultEnv(): SchedulerEnv {
  if (typeof requestAnimationFrame === "function") {
    return {
      raf: (cb) => requestAnimationFrame(cb),
      caf: (h) => cancelAnimationFrame(h),
      timeout: (cb, ms) => setTimeout(cb, ms) as unknown as number,
      clearTimeout: (h) => clearTimeout(h),
      clock: () => performance.now(),
    };
  }
  return {
    raf: (cb) => setTimeout(() => cb(performance.now()), FALLBACK_FRAME_MS) as unknown as number,
    caf: (h) => clearTimeout(h),
  };
}
