import { beforeEach, describe, expect, it, vi } from "vitest";
import { backingScale, computeLook, fpsPolicy, mix, type EmotionKey } from "./look";
import { PersonaCanvas, bodyOutline, glowCacheSize, resetPageCaches, type WorkCanvas } from "./PersonaCanvas";
import { chatter, fnv1a, mulberry32, noise, seeded } from "./random";
import { DEFAULT_PALETTE, NEUTRAL_POSE, STYLES } from "./style";
import { fakeCanvas } from "./testing";

beforeEach(() => resetPageCaches());

describe("random numbers", () => {
  it("hashes with 32-bit FNV-1a", () => {
    expect(fnv1a("")).toBe(2166136261);
    expect(fnv1a("a")).toBe(0xe40c292c);
    expect(fnv1a("foobar")).toBe(0xbf9cf968);
  });

  it("Mulberry32 is deterministic, in [0, 1), and differs by seed", () => {
    const a = mulberry32(42);
    const b = mulberry32(42);
    const xs = Array.from({ length: 1000 }, () => a());
    expect(xs).toEqual(Array.from({ length: 1000 }, () => b()));
    expect(xs.every((x) => x >= 0 && x < 1)).toBe(true);
    // Reference value of Mulberry32 for seed 1.
    expect(mulberry32(1)()).toBeCloseTo(0.6270739405881613, 12);
    expect(seeded("ink", 3, 1)()).not.toBe(seeded("ink", 4, 1)());
    expect(seeded("ink", 3, 1)()).toBe(seeded("ink", 3, 1)());
  });

  it("noise and chatter stay in range", () => {
    for (let x = -50; x < 50; x += 0.37) {
      const n = noise(x);
      expect(n).toBeGreaterThanOrEqual(0);
      expect(n).toBeLessThan(1);
      const c = chatter(x, 3);
      expect(c).toBeGreaterThanOrEqual(0);
      expect(c).toBeLessThanOrEqual(1);
    }
  });
});

const key = (t: number, emotion: EmotionKey["emotion"], tone: EmotionKey["tone"] = null): EmotionKey => ({
  t,
  emotion,
  tone,
});

describe("look and blend", () => {
  it("a settled emotion shows its own pose, face and glow, no hop or squint", () => {
    const L = computeLook([key(-5, "happy")], 0, 0, 0, "full", 0, DEFAULT_PALETTE);
    expect(L.squint).toBe(0);
    expect(L.emoteK).toBe(1);
    expect(L.pose.aL).toBe(1.2);
    expect(L.glow).toBe(DEFAULT_PALETTE.tones.mint);
    expect(L.eyes).toBe("happy");
    expect(L.prevGlow).toBeNull();
  });

  it("a given tone replaces the emotion's glow colour", () => {
    const L = computeLook([key(-5, "idle", "amber")], 0, 0, 0, "full", 0, DEFAULT_PALETTE);
    expect(L.glow).toBe(DEFAULT_PALETTE.tones.amber);
  });

  it("tints pull the body colours towards the tint", () => {
    const L = computeLook([key(-5, "sad")], 0, 0, 0, "reduced", 0, DEFAULT_PALETTE);
    expect(L.colours.col).toBe(mix("#8B93FF", "#8E8FB0", 0.35));
    expect(mix("#000000", "#ffffff", 0.5)).toBe("#808080");
  });

  it("blends from the previous emotion's own pose with a hop scaled by the new take", () => {
    const keys = [key(0, "idle"), key(0.1, "thinking"), key(0.2, "surprised")];
    const atStart = computeLook(keys, 0.2, 0, 0, "reduced", 0, DEFAULT_PALETTE);
    // Motion not full: time frozen at 0, the blend starts at B's (thinking) pose exactly.
    expect(atStart.pose).toEqual({ ...NEUTRAL_POSE, ...STYLES.thinking.body(0, 0, 0) });
    const full = (t: number) => computeLook(keys, t, 0, 0, "full", 0, DEFAULT_PALETTE);
    expect(full(0.2).squint).toBe(1);
    expect(full(0.2 + 0.08).squint).toBeCloseTo(0.5, 5);
    // The hop lifts the body (dy below the blended pose) once it starts 0.03 s after the key.
    const hopped = full(0.25).pose.dy;
    const noHop = computeLook(keys, 0.25, 0, 0, "reduced", 0, DEFAULT_PALETTE).pose.dy;
    expect(hopped).toBeLessThan(noHop - 0.5);
    // After the window the look is the new emotion's own.
    const after = full(0.9);
    expect(after.pose.aL).toBe(1.5);
    expect(after.squint).toBe(0);
  });

  it("cross-fades the glow colour while the colours blend", () => {
    const keys = [key(0, "listening"), key(1, "thinking")];
    const mid = computeLook(keys, 1.1, 0, 0, "full", 0, DEFAULT_PALETTE);
    expect(mid.prevGlow?.colour).toBe(DEFAULT_PALETTE.tones.mint);
    expect(mid.prevGlow!.weight).toBeGreaterThan(0);
    expect(mid.prevGlow!.weight).toBeLessThan(1);
    expect(computeLook(keys, 1.5, 0, 0, "full", 0, DEFAULT_PALETTE).prevGlow).toBeNull();
  });

  it("pops a new emote in from 0.08 s to 0.42 s, only in full motion", () => {
    const keys = [key(0, "idle"), key(10, "asking")];
    const k = (t: number, m: "full" | "reduced") => computeLook(keys, 10 + t, 0, 0, m, 0, DEFAULT_PALETTE).emoteK;
    expect(k(0.05, "full")).toBe(0);
    expect(k(0.3, "full")).toBeGreaterThan(0.5);
    expect(k(0.42, "full")).toBeCloseTo(1, 6);
    expect(k(0.05, "reduced")).toBe(1);
  });

  it("fades the surprise mark between 1.6 s and 2.1 s unless motion is off", () => {
    const keys = [key(0, "idle"), key(10, "surprised")];
    const k = (t: number, m: "full" | "reduced" | "off") => computeLook(keys, 10 + t, 0, 0, m, 0, DEFAULT_PALETTE).emoteK;
    expect(k(1.5, "reduced")).toBe(1);
    expect(k(1.85, "reduced")).toBeCloseTo(0.5, 5);
    expect(k(2.2, "reduced")).toBe(0);
    expect(k(2.2, "off")).toBe(1);
  });

  it("blinks every 3.67 s for 0.14 s in full motion only", () => {
    const keys = [key(-5, "idle")];
    const blinks = (m: "full" | "reduced") => {
      let n = 0;
      for (let t = 0; t < 3.67; t += 0.005) if (computeLook(keys, t, 0, 0, m, 0, DEFAULT_PALETTE).blink > 0) n++;
      return n;
    };
    expect(blinks("full")).toBeGreaterThan(20);
    expect(blinks("full")).toBeLessThan(30);
    expect(blinks("reduced")).toBe(0);
  });
});

describe("frame-rate policy", () => {
  const settled = (e: EmotionKey["emotion"]) => [key(-5, "idle"), key(0, e)];
  it.each([
    ["full", "sleepy", 6],
    ["full", "speaking", 24],
    ["full", "hearing", 24],
    ["full", "recording", 24],
    ["full", "idle", 12],
    ["full", "thinking", 12],
    ["reduced", "speaking", 12],
    ["reduced", "idle", 0],
    ["off", "speaking", 12],
    ["off", "working", 0],
  ] as const)("%s motion, %s settled → %s fps", (motion, e, fps) => {
    expect(fpsPolicy(settled(e), 10, motion)).toBe(fps);
  });

  it.each([
    ["full", 0.59, 24],
    ["full", 0.61, 12],
    ["reduced", 0.14, 24],
    ["reduced", 0.16, 0],
    ["off", 0, 0],
  ] as const)("%s motion, %s s after a change → %s fps", (motion, age, fps) => {
    expect(fpsPolicy([key(0, "sleepy"), key(10, "idle")], 10 + age, motion)).toBe(fps);
  });

  it("keeps a reduced-motion surprise drawn until its mark has faded", () => {
    const keys = [key(0, "idle"), key(10, "surprised")];
    expect(fpsPolicy(keys, 11, "reduced")).toBe(12);
    expect(fpsPolicy(keys, 12.2, "reduced")).toBe(0);
  });
});

describe("backing scale", () => {
  it.each([
    [2, "main", 1.25],
    [2, "widget", 1],
    [1, "main", 1],
    [0.3, "main", 0.5],
    [0, "main", 1],
    [Number.NaN, "widget", 1],
    [1.1, "main", 1.1],
  ] as const)("ratio %s in %s → %s", (dpr, q, want) => {
    expect(backingScale(dpr, q)).toBe(want);
  });

  it("sizes the backing store and wakes only on a change", () => {
    const canvas = fakeCanvas();
    const wake = vi.fn();
    const r = new PersonaCanvas(canvas as unknown as WorkCanvas, {
      size: 220, emotion: "idle", dpr: 2, onWake: wake, now: () => 0, createCanvas: () => fakeCanvas() as unknown as WorkCanvas,
    });
    expect(canvas.width).toBe(275);
    expect(canvas.height).toBe(275);
    wake.mockClear();
    r.resize(220, "main", 2);
    expect(wake).not.toHaveBeenCalled();
    r.resize(56, "widget", 2);
    expect(canvas.width).toBe(56);
    expect(wake).toHaveBeenCalledOnce();
  });
});

function renderer(opts: Partial<ConstructorParameters<typeof PersonaCanvas>[1]> = {}, clock = { t: 100 }) {
  const canvas = fakeCanvas();
  const wake = vi.fn();
  const r = new PersonaCanvas(canvas as unknown as WorkCanvas, {
    size: 220,
    emotion: "idle",
    onWake: wake,
    now: () => clock.t,
    id: 1,
    createCanvas: () => fakeCanvas() as unknown as WorkCanvas,
    ...opts,
  });
  return { r, canvas, wake, clock };
}

describe("PersonaCanvas", () => {
  it("keeps at most three keys; a tone change replaces the last key in place", () => {
    const { r, wake, clock } = renderer();
    clock.t = 101;
    r.setEmotion("thinking");
    clock.t = 101.1;
    r.setEmotion("working");
    clock.t = 101.2;
    r.setEmotion("speaking");
    expect(r.keyHistory.map((k) => k.emotion)).toEqual(["thinking", "working", "speaking"]);
    wake.mockClear();
    r.setEmotion("speaking", "red");
    expect(r.keyHistory).toHaveLength(3);
    expect(r.tone).toBe("red");
    expect(wake).toHaveBeenCalledOnce();
    r.setEmotion("speaking", "red");
    r.setEmotion("nope" as never);
    expect(wake).toHaveBeenCalledOnce();
    expect(r.emotion).toBe("speaking");
  });

  it("draws when dirty, then is clean; paused and offscreen want nothing", () => {
    const { r, wake } = renderer();
    expect(r.isDirty()).toBe(true);
    r.frame(100, 0, 0);
    expect(r.isDirty()).toBe(false);
    expect(r.stats.frames).toBe(1);
    expect(r.desiredFps(100)).toBe(12);
    r.setOffscreen(true);
    expect(r.desiredFps(100)).toBe(0);
    expect(r.debugState()).toBe("idle/full/offscreen");
    wake.mockClear();
    r.setOffscreen(false);
    expect(wake).toHaveBeenCalledOnce();
    expect(r.isDirty()).toBe(true);
  });

  it("draws nothing without a 2D context", () => {
    const canvas = fakeCanvas(false);
    const r = new PersonaCanvas(canvas as unknown as WorkCanvas, { size: 100, emotion: "idle" });
    expect(r.desiredFps(0)).toBe(0);
    expect(r.isDirty()).toBe(false);
    expect(r.debugState()).toBe("idle/full/no-ctx");
    r.frame(0, 0, 0);
    expect(r.stats.frames).toBe(0);
  });

  it("with motion off skips frames that would look the same, and opens the mouth above 0.12", () => {
    const { r } = renderer({ motion: "off", emotion: "speaking" });
    r.frame(100, 0, 0);
    r.frame(100.1, 0, 0);
    expect(r.stats).toMatchObject({ frames: 1, skipped: 1 });
    // The first frame takes the targets as they are; later ones smooth towards them.
    r.frame(100.2, 0.5, 0);
    expect(r.stats.frames).toBe(2);
    r.frame(100.3, 0.5, 0);
    expect(r.stats.skipped).toBe(2);
  });

  it("takes level targets unsmoothed on the first frame", () => {
    const { r } = renderer({ motion: "off", emotion: "speaking" });
    r.frame(100, 0.13, 0);
    // Open mouth on the first frame: the signature carries 0.55.
    r.setEmotion("speaking");
    r.frame(100.01, 0.13, 0);
    expect(r.stats.skipped).toBe(1);
  });

  it("bakes the body at most once per jitter frame in full motion, once with motion reduced", () => {
    const full = renderer({ emotion: "idle" }).r;
    for (let k = 0; k < 24; k++) full.frame(100 + k / 24, 0, 0);
    expect(full.stats.bakes).toBe(12);
    const still = renderer({ emotion: "idle", motion: "reduced" }).r;
    for (let k = 0; k < 24; k++) still.frame(100 + k / 24, 0, 0);
    expect(still.stats.bakes).toBe(1);
  });

  it("shares glow sprites across renderers and caps the cache", () => {
    const a = renderer({ id: 1 }).r;
    const b = renderer({ id: 2 }).r;
    a.frame(100, 0, 0);
    b.frame(100, 0, 0);
    expect(glowCacheSize()).toBe(1);
    for (let s = 10; s < 90; s++) renderer({ size: s * 3 }).r.frame(100, 0, 0);
    expect(glowCacheSize()).toBeLessThanOrEqual(65);
  });

  it("outlines the body with 96 points and bakes it with four ink strokes, not 96", () => {
    const pts = bodyOutline(20, 3, 1, true);
    expect(pts).toHaveLength(96);
    for (const [x, y] of pts) {
      expect(Math.abs(x)).toBeLessThan(3.8 * 20);
      expect(Math.abs(y)).toBeLessThan(4.1 * 20);
    }
    expect(bodyOutline(20, 3, 1, true)).toEqual(pts);
    expect(bodyOutline(20, 4, 1, true)).not.toEqual(pts);
    const work: ReturnType<typeof fakeCanvas>[] = [];
    const canvas = fakeCanvas();
    const r = new PersonaCanvas(canvas as unknown as WorkCanvas, {
      size: 220,
      emotion: "idle",
      now: () => 0,
      createCanvas: () => {
        const c = fakeCanvas();
        work.push(c);
        return c as unknown as WorkCanvas;
      },
    });
    r.frame(1, 0, 0);
    const sprite = work.find((c) => c.calls.includes("clip"))!;
    // One inner-edge stroke plus the four width bands of the ink outline.
    expect(sprite.calls.filter((c) => c === "stroke")).toHaveLength(5);
  });

  it("makes the grain pattern and the body's shading once, not at every bake", () => {
    const work: ReturnType<typeof fakeCanvas>[] = [];
    // Counted on the body's work canvas (the one clipped to the outline), not the glow's.
    const made = (what: string) =>
      work.filter((c) => c.calls.includes("clip")).reduce((n, c) => n + c.calls.filter((x) => x === what).length, 0);
    const { r } = renderer({
      createCanvas: () => {
        const c = fakeCanvas();
        work.push(c);
        return c as unknown as WorkCanvas;
      },
    });
    r.frame(100, 0, 0);
    const first = made("createRadialGradient");
    for (let k = 1; k <= 12; k++) r.frame(100 + k / 12, 0, 0);
    expect(r.stats.bakes).toBe(13);
    expect(made("createPattern")).toBe(1);
    // Each later bake makes only its five blooms' gradients (they move with the jitter).
    expect(made("createRadialGradient") - first).toBe(12 * 5);
    // Other colours (a tinted emotion) get shading of their own.
    r.setEmotion("sad");
    r.frame(200, 0, 0);
    expect(made("createRadialGradient") - first).toBe(12 * 5 + 5 + 2);
  });

  it("shows a created emotion settled on its first frame", () => {
    const { r } = renderer({ emotion: "happy" });
    r.frame(100, 0, 0);
    expect(r.lastPose).toMatchObject({ squint: 0, emoteK: 1 });
  });
});
