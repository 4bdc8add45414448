// Scenario clocks: `RealClock` runs on the page's timers (scaled by the demo speed); `VirtualClock`
// stands still until `advance`, so tests step through a scenario exactly.

export interface Clock {
  now(): number;
  schedule(delayMs: number, fn: () => void): () => void;
}

export class RealClock implements Clock {
  readonly speed: number;
  readonly t0: number;

  constructor(speed = 1) {
    this.speed = speed;
    this.t0 = performance.now();
  }

  now(): number {
    return (performance.now() - this.t0) * this.speed;
  }

  schedule(delayMs: number, fn: () => void): () => void {
    const handle = setTimeout(fn, Math.max(0, delayMs / this.speed));
    return () => clearTimeout(handle);
  }
}

interface Task {
  at: number;
  order: number;
  fn: () => void;
  cancelled: boolean;
}

export class VirtualClock implements Clock {
  t = 0;
  private order = 0;
  private tasks: Task[] = [];

  now(): number {
    return this.t;
  }

  schedule(delayMs: number, fn: () => void): () => void {
    const task: Task = { at: this.t + Math.max(0, delayMs), order: this.order++, fn, cancelled: false };
    this.tasks.push(task);
    return () => {
      task.cancelled = true;
    };
  }

  /** Runs every task due by now + ms in time order (ties in scheduling order), then sets the time. */
  advance(ms: number): void {
    const target = this.t + ms;
    for (;;) {
      this.tasks = this.tasks.filter((t) => !t.cancelled);
      let next: Task | null = null;
      for (const t of this.tasks) {
        if (t.at > target) continue;
        if (!next || t.at < next.at || (t.at === next.at && t.order < next.order)) next = t;
      }
      if (!next) break;
      this.tasks.splice(this.tasks.indexOf(next), 1);
      this.t = next.at;
      next.fn();
    }
    this.t = target;
  }

  pending(): number {
    return this.tasks.filter((t) => !t.cancelled).length;
  }
}
