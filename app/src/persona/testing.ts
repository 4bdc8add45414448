// Test doubles: a canvas whose 2D context records drawing calls, and a scheduler environment on a fake clock.
import type { SchedulerEnv } from "./scheduler";

export interface FakeCanvas {
  width: number;
  height: number;
  calls: string[];
  getContext(kind: string): unknown;
}

export function fakeCanvas(withContext = true): FakeCanvas {
  const calls: string[] = [];
  const gradient = { addColorStop: () => {} };
  const ctx = new Proxy(
    {
      createRadialGradient: () => (calls.push("createRadialGradient"), gradient),
      createLinearGradient: () => (calls.push("createLinearGradient"), gradient),
      createPattern: () => (calls.push("createPattern"), {}),
      createImageData: (w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4), width: w, height: h }),
      putImageData: () => {},
    } as Record<string, unknown>,
    {
      get(target, prop: string) {
        if (prop in target) return target[prop];
        return (..._args: unknown[]) => {
          calls.push(prop);
        };
      },
      set(target, prop: string, value) {
        target[prop] = value;
        return true;
      },
    },
  );
  return { width: 300, height: 150, calls, getContext: () => (withContext ? ctx : null) };
}

export interface FakeEnv extends SchedulerEnv {
  now: number;
  rafs: Map<number, (now: number) => void>;
  timers: Map<number, { at: number; cb: () => void }>;
  /** Runs every timer and frame due up to `until`, frames at the next 16.7 ms boundary after a request. */
  advance(until: number): void;
}

export function fakeEnv(withTimers = true): FakeEnv {
  let nextHandle = 1;
  const env: FakeEnv = {
    now: 0,
    rafs: new Map(),
    timers: new Map(),
    raf(cb) {
      const h = nextHandle++;
      env.rafs.set(h, cb);
      return h;
    },
    caf(h) {
      env.rafs.delete(h);
    },
    advance(until: number) {
      const FRAME = 1000 / 60;
      while (env.now < until) {
        const nextFrame = env.rafs.size > 0 ? (Math.floor(env.now / FRAME) + 1) * FRAME : Infinity;
        let nextTimer = Infinity;
        for (const t of env.timers.values()) nextTimer = Math.min(nextTimer, t.at);
        const at = Math.min(nextFrame, nextTimer);
        if (at > until || at === Infinity) {
          env.now = until;
          break;
        }
        env.now = at;
        if (at === nextTimer) {
          for (const [h, t] of [...env.timers]) {
            if (t.at === at) {
              env.timers.delete(h);
              t.cb();
            }
          }
        } else {
          const due = [...env.rafs];
          env.rafs.clear();
          for (const [, cb] of due) cb(at);
        }
      }
    },
  };
  if (withTimers) {
    env.timeout = (cb, ms) => {
      const h = nextHandle++;
      env.timers.set(h, { at: env.now + ms, cb });
      return h;
    };
    env.clearTimeout = (h) => {
      env.timers.delete(h);
    };
    env.clock = () => env.now;
  }
  return env;
}
