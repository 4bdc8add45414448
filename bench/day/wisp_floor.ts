// Wisp's own renderer on the floor page (bench/day/canvas_floor.html?wisp=1, bundled by canvas_floor.mjs):
// the app's PersonaCanvas on the page's frame loop, at Wisp's rates, in place of the bare canvas. Pieces are
// switched off by dropping their drawing calls at the context, so the renderer runs unchanged:
//   emotion=idle|listening|speaking|... (idle), tone=..., size (120), dpr (1), quality=main|widget,
//   amp=0..1 (the level it is fed, 0), work=canvas (offscreen work canvases as <canvas> elements),
//   off=a,b,... of: glow, shadow, arms, sprite (the baked body's draw), face, emote, orbit, bake (all of
//   the bake), fill, clip, grad, spots, rim, grain, ink; frame (nothing is put on the canvas), all (the
//   loop runs, the renderer is not called); hide=1 (drawn, not shown).
import { PersonaCanvas, type WorkCanvas } from "../../app/src/persona/PersonaCanvas";
import { FrameScheduler } from "../../app/src/persona/frames";
import type { Tone, WispEmotion } from "../../app/src/types/records";

const q = new URLSearchParams(location.search);
let off = new Set((q.get("off") ?? "").split(",").filter(Boolean));
// micro=1: instead of the loop, 48 frames a twelfth of a second apart (each one bakes) drawn back to back
// with each piece switched off in turn, ten rounds interleaved so every variant sees the same load,
// reported as time in frame() per frame (the watched contexts cost about 0.1 ms of it; "none" switches
// nothing off). pieces=a;b,c names the variants (default all); raw=1 times the browser's own contexts.
const micro = q.get("micro") === "1";
const raw = q.get("raw") === "1";
const size = Number(q.get("size") ?? 120);
const amp = Number(q.get("amp") ?? 0);

type Kind = "main" | "body" | "glow" | "grain";
const kinds = new WeakMap<object, Kind>();
type Ctx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
/** The calls that put pixels down; the rest build paths, styles and state. */
const PAINTS = new Set(["fill", "fillRect", "clearRect", "stroke", "clip", "fillText", "strokeText", "putImageData"]);

/** What the renderer is drawing at each call, read from the order of its calls, and which calls to drop. */
function guard(g: Ctx, kind: Kind): Ctx {
  let depth = 0;
  let phase = 0; // main: 0 before the body's block, 1 arms, 2 face, 3 emote
  let gradients = 0;
  let fillStyle: unknown = null;
  const drop = (name: string): boolean => {
    if (kind === "body") {
      if (off.has("bake") && PAINTS.has(name)) return true;
      if (name === "clearRect") gradients = 0;
      if (name === "fill") return off.has("fill");
      if (name === "clip") return off.has("clip");
      if (name === "fillRect") {
        if (fillStyle instanceof CanvasPattern) return off.has("grain");
        if (fillStyle instanceof CanvasGradient) return off.has(gradients++ < 2 ? "grad" : "spots");
      }
      if (name === "stroke") return off.has(depth > 0 ? "rim" : "ink");
      return false;
    }
    if (kind !== "main") return false;
    if (off.has("frame") && PAINTS.has(name)) return true;
    if (name === "clearRect") phase = 0;
    if (name === "save" && depth++ === 0) phase = phase === 0 ? 1 : 3;
    if (name === "restore") depth--;
    const draws = name === "fill" || name === "stroke" || name === "fillText" || name === "strokeText";
    if (draws && depth === 0) {
      if (fillStyle === "rgba(0,0,0,.30)" || fillStyle === "rgba(42,37,64,.13)") return off.has("shadow");
      return off.has("orbit");
    }
    if (draws) return off.has(phase === 1 ? "arms" : phase === 2 ? "face" : "emote");
    return false;
  };
  return new Proxy(g, {
    get(target, prop) {
      const v = Reflect.get(target, prop, target);
      if (typeof v !== "function") return v;
      const name = String(prop);
      if (name === "drawImage") {
        return (src: object, ...rest: number[]) => {
          const k = kinds.get(src);
          if (kind === "main" && k === "body") phase = 2;
          if (kind === "main" && off.has("frame")) return;
          if ((k === "glow" && off.has("glow")) || (k === "body" && off.has("sprite"))) return;
          (target.drawImage as (...a: unknown[]) => void)(src, ...rest);
        };
      }
      return (...args: unknown[]) => (drop(name) ? undefined : (v as (...a: unknown[]) => unknown).apply(target, args));
    },
    set(target, prop, value) {
      if (prop === "fillStyle") fillStyle = value;
      return Reflect.set(target, prop, value, target);
    },
  });
}

function watched<C extends WorkCanvas>(c: C, kind: Kind): C {
  kinds.set(c, kind);
  // Without switches the contexts are the browser's own (off=none: watched, nothing dropped).
  if ((off.size === 0 && !micro) || raw) return c;
  const real = c.getContext.bind(c) as (type: string, o?: unknown) => Ctx | null;
  (c as unknown as { getContext: unknown }).getContext = (type: string, o?: unknown) => {
    const g = real(type, o);
    return g && guard(g, kind);
  };
  return c;
}

const canvas = watched(document.getElementById("c") as HTMLCanvasElement, "main");
canvas.style.width = canvas.style.height = `${size}px`;
// hide=1: the canvas is drawn but not shown (the page paints nothing for it).
if (q.get("hide") === "1") canvas.style.visibility = "hidden";
const u = size / 11;
const r: PersonaCanvas = new PersonaCanvas(canvas, {
  size,
  emotion: (q.get("emotion") ?? "idle") as WispEmotion,
  tone: (q.get("tone") ?? null) as Tone | null,
  quality: q.get("quality") === "widget" ? "widget" : "main",
  dpr: Number(q.get("dpr") ?? 1),
  createCanvas: (w, h): WorkCanvas => {
    let c: WorkCanvas;
    if (q.get("work") === "canvas") {
      c = document.createElement("canvas");
      c.width = w;
      c.height = h;
    } else c = new OffscreenCanvas(w, h);
    // The renderer's work canvases, told apart by size: the grain tile, the glow (twice 5 units, rounded
    // up) and the body (12 units).
    const kind: Kind = w === 96 ? "grain" : Math.abs(w - 12 * u * r.backingScale) <= 1 ? "body" : "glow";
    return watched(c, kind);
  },
});
const PIECES = raw ? ["none"] : q.get("pieces")?.split(";") ?? ["none", "glow", "shadow", "arms", "sprite", "face", "fill", "clip", "grad", "spots", "rim", "grain", "ink", "bake", "frame,bake"];
function timings(rounds: number): Record<string, number> {
  const out: Record<string, number> = {};
  for (let round = 0; round < rounds; round++) {
    for (const piece of PIECES) {
      off = new Set(piece.split(","));
      const t0 = performance.now();
      for (let k = 0; k < 48; k++) r.frame(1000 + round * 10 + k / 12, amp, amp);
      out[piece] = (out[piece] ?? 0) + (performance.now() - t0) / 48 / rounds;
    }
  }
  return out;
}
if (micro) {
  timings(2);
  setTimeout(() => {
    const out = timings(10);
    void fetch(`http://127.0.0.1:${Number(q.get("report"))}/`, { method: "POST", mode: "no-cors", body: JSON.stringify({ micro: out }) });
  }, 500);
}
const loop = new FrameScheduler();
const frames = !off.has("all") && !micro;
loop.add({ fps: (now) => r.desiredFps(now / 1000), dirty: () => frames && r.isDirty(), tick: (now) => frames && r.frame(now / 1000, amp, amp) });
// Drawing time and counts, for a look from a browser's console, and posted each second to the bench's
// loopback port when it gives one (report=PORT).
(window as unknown as { wisp: PersonaCanvas }).wisp = r;
const report = q.get("report");
if (report && !micro) {
  setInterval(() => {
    void fetch(`http://127.0.0.1:${Number(report)}/`, { method: "POST", mode: "no-cors", body: JSON.stringify(r.stats) }).catch(() => {});
  }, 1000);
}
