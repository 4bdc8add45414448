import { describe, expect, it } from "vitest";
import { FrameScheduler, type SchedulerClient } from "./scheduler";
import { fakeEnv } from "./testing";

function client(fps: number, opts: { dirty?: boolean } = {}) {
  const ticks: number[] = [];
  const c: SchedulerClient & { ticks: number[]; rate: number; isDirty: boolean } = {
    ticks,
    rate: fps,
    isDirty: opts.dirty ?? false,
    fps: () => c.rate,
    dirty: () => c.isDirty,
    tick: (now) => {
      ticks.push(now);
      c.isDirty = false;
    },
  };
  return c;
}

const gaps = (xs: number[]) => xs.slice(1).map((x, i) => x - xs[i]);

describe("FrameScheduler", () => {
  it("ticks each client at its own rate, drawing straight from the timers it waits in", () => {
    const env = fakeEnv();
    const s = new FrameScheduler(env);
    const fast = client(24);
    const slow = client(6);
    s.add(fast);
    s.add(slow);
    env.advance(2000);
    // 24 fps: 41.7 ms apart on average, never more than 8 ms early.
    expect(fast.ticks.length).toBeGreaterThanOrEqual(46);
    expect(fast.ticks.length).toBeLessThanOrEqual(49);
    expect(slow.ticks.length).toBeGreaterThanOrEqual(11);
    expect(slow.ticks.length).toBeLessThanOrEqual(13);
    for (const g of gaps(slow.ticks)) expect(g).toBeGreaterThan(166.7 - 8 - 17);
    // Between frames the loop sleeps in a timer, not in a chain of display frames (120 in 2 s), and the
    // timer draws: a display frame is asked for only when two clients fall due within 20 ms.
    expect(s.stats.timerTicks).toBeGreaterThan(30);
    expect(s.stats.rafTicks).toBeLessThan(s.stats.timerTicks / 2);
    expect(s.stats.rafTicks + s.stats.timerTicks).toBeLessThan(90);
    expect(s.stats.clientFrames).toBe(fast.ticks.length + slow.ticks.length);
    expect(env.timers.size + env.rafs.size).toBe(1);
  });

  it("clients whose rates divide one another draw in the same loop turns, whenever they were added", () => {
    const env = fakeEnv();
    const s = new FrameScheduler(env);
    const ticker = client(24);
    s.add(ticker);
    env.advance(137);
    // Added between two of the first client's frames, at rates that divide its own.
    const wisp = client(12);
    const halo = client(6);
    s.add(wisp);
    env.advance(301);
    s.add(halo);
    env.advance(1000);
    const turns0 = s.stats.rafTicks + s.stats.timerTicks;
    env.advance(3000);
    const turns = s.stats.rafTicks + s.stats.timerTicks - turns0;
    // After a first frame each at once, every frame of the slower clients is one of the fast one's.
    const shared = new Set(ticker.ticks);
    for (const c of [wisp, halo]) {
      const later = c.ticks.slice(1);
      expect(later.length).toBeGreaterThan(5);
      for (const t of later) expect(shared.has(t)).toBe(true);
    }
    // So the page wakes 24 times a second for all three (not 24 + 12 + 6), each frame on its grid point.
    expect(turns).toBeGreaterThanOrEqual(47);
    expect(turns).toBeLessThanOrEqual(49);
    for (const t of ticker.ticks.slice(1)) expect(Math.abs(t / (1000 / 24) - Math.round(t / (1000 / 24)))).toBeLessThan(0.25);
    // A change of rate keeps the grid: the slow client sped up to 24 draws in the same turns too.
    wisp.rate = 24;
    const n = wisp.ticks.length;
    env.advance(4000);
    expect(wisp.ticks.slice(n + 1).every((t) => shared.has(t) || ticker.ticks.includes(t))).toBe(true);
    expect(s.stats.rafTicks + s.stats.timerTicks - turns0 - turns).toBeLessThanOrEqual(26);
  });

  it("a client that stalled ticks once on resume, then one interval later", () => {
    const env = fakeEnv();
    const s = new FrameScheduler(env);
    const c = client(12);
    s.add(c);
    env.advance(200);
    s.setPaused("test", true);
    env.advance(1200);
    const before = c.ticks.length;
    s.setPaused("test", false);
    env.advance(1240);
    expect(c.ticks.length - before).toBe(1);
    env.advance(1300);
    expect(c.ticks.length - before).toBe(2);
  });

  it("sleeps when every client is at 0 and clean; a kick draws a dirty one once", () => {
    const env = fakeEnv();
    const s = new FrameScheduler(env);
    const c = client(0);
    s.add(c);
    env.advance(100);
    expect(c.ticks).toHaveLength(0);
    expect(s.running).toBe(false);
    c.isDirty = true;
    s.kick();
    env.advance(200);
    expect(c.ticks).toHaveLength(1);
    expect(s.running).toBe(false);
  });

  it("holds every pause reason; clearing one of two keeps it paused", () => {
    const env = fakeEnv();
    const s = new FrameScheduler(env);
    const c = client(24);
    s.add(c);
    env.advance(100);
    s.setPaused("document-hidden", true);
    s.setPaused("window-hidden", true);
    expect(s.running).toBe(false);
    expect(env.rafs.size + env.timers.size).toBe(0);
    s.setPaused("document-hidden", false);
    expect(s.paused).toBe(true);
    const n = c.ticks.length;
    env.advance(500);
    expect(c.ticks.length).toBe(n);
    s.setPaused("window-hidden", false);
    expect(s.running).toBe(true);
    env.advance(600);
    expect(c.ticks.length).toBeGreaterThan(n);
  });

  it("runs on 16 ms display frames alone when the page offers no timers", () => {
    const env = fakeEnv(false);
    const s = new FrameScheduler(env);
    const c = client(6);
    s.add(c);
    env.advance(1000);
    expect(c.ticks.length).toBeGreaterThanOrEqual(5);
    expect(c.ticks.length).toBeLessThanOrEqual(7);
    expect(s.stats.rafTicks).toBeGreaterThan(50);
    expect(env.timers.size).toBe(0);
  });

  it("removing a client stops its ticks; the loop sleeps without clients", () => {
    const env = fakeEnv();
    const s = new FrameScheduler(env);
    const c = client(24);
    const remove = s.add(c);
    expect(s.size).toBe(1);
    env.advance(100);
    remove();
    const n = c.ticks.length;
    env.advance(500);
    expect(c.ticks.length).toBe(n);
    expect(s.size).toBe(0);
    expect(s.running).toBe(false);
  });
});

describe("pageScheduler", () => {
  it("is one per page and pauses while the document or the window is hidden", async () => {
    const { pageScheduler } = await import("./scheduler");
    const { viewActions } = await import("../store/view");
    const s = pageScheduler();
    expect(pageScheduler()).toBe(s);
    expect(s.paused).toBe(false);
    viewActions.setHidden(true);
    expect(s.paused).toBe(true);
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
    viewActions.setHidden(false);
    expect(s.paused).toBe(true);
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    document.dispatchEvent(new Event("visibilitychange"));
    expect(s.paused).toBe(false);
  });
});
