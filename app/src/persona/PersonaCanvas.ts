// Draws Wisp on one square canvas. Procedural: a seeded jitter re-rolled twelve times a second gives the
// hand-drawn look; the body is baked into a sprite so a frame costs a few image draws and strokes.
import { smoothLevel } from "../store/hot";
import type { Tone, WispEmotion } from "../types/records";
import {
  backingScale,
  clamp01,
  computeLook,
  fpsPolicy,
  rgba,
  type Colours,
  type EmotionKey,
  type Look,
  type Quality,
} from "./look";
import { chatter, frac, noise, seeded } from "./random";
import { BODY_COLOURS, DEFAULT_PALETTE, STYLES, isEmotion, type Motion, type Mouth, type Palette } from "./style";

type Ctx2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
export type WorkCanvas = HTMLCanvasElement | OffscreenCanvas;

export const JITTER_FPS = 12;
/** The first key is stamped this far in the past so the first frame shows the emotion settled. */
export const SETTLED_AGE_S = 5;
export const MAX_KEYS = 3;
export const GLOW_CACHE_LIMIT = 64;
export const GRAIN_SIDE = 96;
export const MOTION_OFF_OPEN_LEVEL = 0.55;
export const MOTION_OFF_OPEN_ABOVE = 0.12;

export interface PersonaOptions {
  size: number;
  emotion: WispEmotion;
  tone?: Tone | null;
  quality?: Quality;
  dpr?: number;
  palette?: Palette;
  motion?: Motion;
  onWake?: () => void;
  id?: number;
  now?: () => number;
  createCanvas?: (w: number, h: number) => WorkCanvas;
}

export interface PersonaStats {
  frames: number;
  bakes: number;
  skipped: number;
  ms: number;
}

let nextId = 1;

function defaultFactory(w: number, h: number): WorkCanvas {
  if (typeof OffscreenCanvas !== "undefined") return new OffscreenCanvas(w, h);
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return c;
}

function context(c: WorkCanvas): Ctx2D | null {
  try {
    return (c.getContext("2d") as Ctx2D | null) ?? null;
  } catch {
    return null;
  }
}

// ---- page-wide caches ----

const glowCache = new Map<string, WorkCanvas | null>();
let grainTile: WorkCanvas | null | undefined;
// The grain as a pattern, made once: making one copies the tile's pixels (in WebKit on every call).
let grainPattern: { tile: WorkCanvas; pattern: CanvasPattern | null } | undefined;
// The body's two shading gradients by size and colours: the same for every jitter step.
const shadingCache = new Map<string, [CanvasGradient, CanvasGradient]>();
export const SHADING_CACHE_LIMIT = 16;

export function resetPageCaches(): void {
  glowCache.clear();
  grainTile = undefined;
  grainPattern = undefined;
  shadingCache.clear();
}
export function glowCacheSize(): number {
  return glowCache.size;
}

function glowSprite(colour: string, radius: number, make: PersonaOptions["createCanvas"] & {}): WorkCanvas | null {
  const key = `${colour}|${radius}`;
  const hit = glowCache.get(key);
  if (hit !== undefined) return hit;
  if (glowCache.size > GLOW_CACHE_LIMIT) glowCache.clear();
  const side = radius * 2;
  const c = make(side, side);
  const g = context(c);
  if (!g) {
    glowCache.set(key, null);
    return null;
  }
  const grad = g.createRadialGradient(radius, radius, radius / 10, radius, radius, radius);
  grad.addColorStop(0, rgba(colour, 1));
  grad.addColorStop(1, rgba(colour, 0));
  g.fillStyle = grad;
  g.fillRect(0, 0, side, side);
  glowCache.set(key, c);
  return c;
}

function grain(make: PersonaOptions["createCanvas"] & {}): WorkCanvas | null {
  if (grainTile !== undefined) return grainTile;
  const c = make(GRAIN_SIDE, GRAIN_SIDE);
  const g = context(c);
  if (!g) return (grainTile = null);
  const img = g.createImageData(GRAIN_SIDE, GRAIN_SIDE);
  const r = seeded("grain");
  for (let i = 0; i < img.data.length; i += 4) {
    const v = Math.round(110 + 145 * r());
    img.data[i] = v;
    img.data[i + 1] = v;
    img.data[i + 2] = v;
    img.data[i + 3] = 255;
  }
  g.putImageData(img, 0, 0);
  return (grainTile = c);
}

// ---- geometry ----

type Pt = [number, number];

/** 96 points of the body's ink outline around the origin. */
export function bodyOutline(u: number, frame: number, id: number, full: boolean): Pt[] {
  const w = full ? frame / 12 : 0;
  const e = 2 / 2.7;
  const at = (th: number): Pt => {
    const m = 1 + 0.012 * Math.sin(3 * th + 2.2 * w);
    const c = Math.cos(th);
    const s = Math.sin(th);
    return [3.7 * u * Math.sign(c) * Math.abs(c) ** e * m, 3 * u * Math.sign(s) * Math.abs(s) ** e * m];
  };
  const pts: Pt[] = [];
  const a0 = 2.5;
  const a1 = 1.95 + 2 * Math.PI;
  for (let k = 0; k <= 84; k++) pts.push(at(a0 + ((a1 - a0) * k) / 84));
  const end = pts[pts.length - 1];
  const start = pts[0];
  const tip: Pt = [-0.8 * 3.7 * u + 0.14 * u * Math.sin(1.8 * w), 1.34 * 3 * u];
  const quad = (p0: Pt, c: Pt, p1: Pt, s: number): Pt => [
    (1 - s) ** 2 * p0[0] + 2 * (1 - s) * s * c[0] + s * s * p1[0],
    (1 - s) ** 2 * p0[1] + 2 * (1 - s) * s * c[1] + s * s * p1[1],
  ];
  const c1: Pt = [(end[0] + tip[0]) / 2 + 0.3 * u, (end[1] + tip[1]) / 2 + 0.05 * u];
  for (let k = 1; k <= 6; k++) pts.push(quad(end, c1, tip, k / 6));
  const c2: Pt = [(tip[0] + start[0]) / 2 - 0.2 * u, (tip[1] + start[1]) / 2 - 0.15 * u];
  for (let k = 1; k <= 5; k++) pts.push(quad(tip, c2, start, k / 6));
  const r = seeded("b", frame, id);
  for (const p of pts) {
    p[0] += (r() - 0.5) * 0.07 * u;
    p[1] += (r() - 0.5) * 0.07 * u;
  }
  return pts;
}

function tracePath(g: Ctx2D, pts: Pt[]): void {
  g.beginPath();
  g.moveTo(pts[0][0], pts[0][1]);
  for (let i = 1; i < pts.length; i++) g.lineTo(pts[i][0], pts[i][1]);
  g.closePath();
}

function radial(g: Ctx2D, x0: number, y0: number, r0: number, x1: number, y1: number, r1: number, hex: string, a0: number) {
  const grad = g.createRadialGradient(x0, y0, r0, x1, y1, r1);
  grad.addColorStop(0, rgba(hex, a0));
  grad.addColorStop(1, rgba(hex, 0));
  return grad;
}

function shading(g: Ctx2D, u: number, colours: Colours): [CanvasGradient, CanvasGradient] {
  const key = `${u}|${colours.lt}|${colours.dk}`;
  const hit = shadingCache.get(key);
  if (hit) return hit;
  if (shadingCache.size >= SHADING_CACHE_LIMIT) shadingCache.clear();
  const made: [CanvasGradient, CanvasGradient] = [
    radial(g, -1.5 * u, -1.7 * u, 0.3 * u, -1.1 * u, -1.1 * u, 4.2 * u, colours.lt, 0.9),
    radial(g, 2.5 * u, 2.6 * u, 0.2 * u, 1.8 * u, 2 * u, 4.6 * u, colours.dk, 0.6),
  ];
  shadingCache.set(key, made);
  return made;
}

function paintBody(
  g: Ctx2D,
  u: number,
  frame: number,
  id: number,
  full: boolean,
  colours: Colours,
  grainTileCanvas: WorkCanvas | null,
): void {
  const pts = bodyOutline(u, frame, id, full);
  // Everything below is clipped to the outline, so the fills cover only its bounding box: the same
  // pixels for a fraction of the work (gradients and patterns do not depend on the filled rectangle).
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const [x, y] of pts) {
    x0 = Math.min(x0, x);
    y0 = Math.min(y0, y);
    x1 = Math.max(x1, x);
    y1 = Math.max(y1, y);
  }
  const pad = 0.5 * u;
  const box = (): [number, number, number, number] => [x0 - pad, y0 - pad, x1 - x0 + 2 * pad, y1 - y0 + 2 * pad];
  tracePath(g, pts);
  g.fillStyle = colours.col;
  g.fill();
  g.save();
  tracePath(g, pts);
  g.clip();
  const [light, dark] = shading(g, u, colours);
  g.fillStyle = light;
  g.fillRect(...box());
  g.fillStyle = dark;
  g.fillRect(...box());
  const bloom = seeded("bloom", frame, id);
  for (let k = 0; k < 5; k++) {
    const x = (bloom() - 0.5) * 6 * u;
    const y = (bloom() - 0.5) * 5 * u;
    const rad = u * (0.6 + 1.2 * bloom());
    const hex = bloom() > 0.5 ? colours.dk : colours.lt;
    g.fillStyle = radial(g, x, y, 0, x, y, rad, hex, 0.16);
    g.fillRect(x - rad, y - rad, 2 * rad, 2 * rad);
  }
  tracePath(g, pts);
  g.lineWidth = 0.95 * u;
  g.strokeStyle = rgba(colours.dk, 0.3);
  g.stroke();
  if (grainTileCanvas) {
    if (grainPattern?.tile !== grainTileCanvas)
      grainPattern = { tile: grainTileCanvas, pattern: g.createPattern(grainTileCanvas as CanvasImageSource, "repeat") };
    const pattern = grainPattern.pattern;
    if (pattern) {
      g.globalCompositeOperation = "multiply";
      g.globalAlpha = 0.13;
      g.fillStyle = pattern;
      g.fillRect(...box());
      g.globalAlpha = 1;
      g.globalCompositeOperation = "source-over";
    }
  }
  g.restore();
  // Ink outline: 96 segment widths grouped into four bands, one stroke each.
  const ink = seeded("ink", frame, id);
  const n = pts.length;
  const widths: number[] = [];
  for (let k = 0; k < n; k++) widths.push(u * (0.2 + 0.07 * Math.sin(0.33 * k + 0.7 * frame) + 0.03 * ink()));
  const lo = Math.min(...widths);
  const hi = Math.max(...widths);
  const span = hi - lo || 1;
  const bands: number[][] = [[], [], [], []];
  widths.forEach((w, k) => bands[Math.min(3, Math.floor(((w - lo) / span) * 4))].push(k));
  g.strokeStyle = BODY_COLOURS.ink;
  g.lineCap = "round";
  g.lineJoin = "round";
  for (const band of bands) {
    if (band.length === 0) continue;
    g.beginPath();
    let sum = 0;
    for (const k of band) {
      const a = pts[k];
      const b = pts[(k + 1) % n];
      g.moveTo(a[0], a[1]);
      g.lineTo(b[0], b[1]);
      sum += widths[k];
    }
    g.lineWidth = sum / band.length;
    g.stroke();
  }
}

function drawArm(g: Ctx2D, side: -1 | 1, raise: number, u: number, col: string, frame: number, id: number): void {
  const phi0 = 1.05 - 1.05 * raise;
  const phi = side < 0 ? Math.PI - phi0 : phi0;
  const sx = 3.2 * side * u;
  const sy = 0.75 * u;
  const r = seeded(`arm${side}`, frame, id);
  const hx = sx + 1.55 * u * Math.cos(phi) + (r() - 0.5) * 0.06 * u;
  const hy = sy + 1.55 * u * Math.sin(phi) + (r() - 0.5) * 0.06 * u;
  g.lineCap = "round";
  g.beginPath();
  g.moveTo(sx, sy);
  g.lineTo(hx, hy);
  g.strokeStyle = BODY_COLOURS.ink;
  g.lineWidth = 1.25 * u;
  g.stroke();
  g.strokeStyle = col;
  g.lineWidth = 0.85 * u;
  g.stroke();
}

function ellipse(g: Ctx2D, x: number, y: number, rx: number, ry: number, rot = 0): void {
  g.beginPath();
  g.ellipse(x, y, Math.max(0, rx), Math.max(0, ry), rot, 0, Math.PI * 2);
}

function curve(g: Ctx2D, x0: number, y0: number, cx: number, cy: number, x1: number, y1: number): void {
  g.beginPath();
  g.moveTo(x0, y0);
  g.quadraticCurveTo(cx, cy, x1, y1);
  g.stroke();
}

function drawMouth(g: Ctx2D, mouth: Mouth, x: number, y: number, u: number, a: number): void {
  const ink = BODY_COLOURS.ink;
  g.strokeStyle = ink;
  g.fillStyle = ink;
  g.lineWidth = 0.21 * u;
  switch (mouth) {
    case "smile":
      return curve(g, x - 0.5 * u, y - 0.05 * u, x, y + 0.45 * u, x + 0.5 * u, y - 0.05 * u);
    case "tiny":
      return curve(g, x - 0.3 * u, y, x, y + 0.26 * u, x + 0.3 * u, y);
    case "flat":
      g.beginPath();
      g.moveTo(x - 0.36 * u, y + 0.08 * u);
      g.lineTo(x + 0.36 * u, y + 0.08 * u);
      g.stroke();
      return;
    case "o":
      ellipse(g, x, y + 0.08 * u, 0.2 * u, 0.24 * u);
      g.fill();
      return;
    case "O":
      ellipse(g, x, y + 0.12 * u, 0.36 * u, 0.44 * u);
      g.fill();
      return;
    case "frown":
      return curve(g, x - 0.44 * u, y + 0.26 * u, x, y - 0.18 * u, x + 0.44 * u, y + 0.26 * u);
    case "wobble": {
      g.beginPath();
      let px = x - 0.56 * u;
      g.moveTo(px, y + 0.1 * u);
      for (let k = 0; k < 6; k++) {
        px += 0.187 * u;
        g.lineTo(px, y + 0.1 * u + (k % 2 === 0 ? -0.1 : 0.1) * u);
      }
      g.stroke();
      return;
    }
    case "zip":
      g.beginPath();
      g.moveTo(x - 0.5 * u, y + 0.08 * u);
      g.lineTo(x + 0.5 * u, y + 0.08 * u);
      g.stroke();
      g.lineWidth = 0.12 * u;
      g.beginPath();
      for (const tx of [x - 0.28 * u, x, x + 0.28 * u]) {
        g.moveTo(tx, y - 0.06 * u);
        g.lineTo(tx, y + 0.22 * u);
      }
      g.stroke();
      return;
    case "grin":
      g.beginPath();
      g.moveTo(x - 0.62 * u, y - 0.12 * u);
      g.quadraticCurveTo(x, y + 0.95 * u, x + 0.62 * u, y - 0.12 * u);
      g.closePath();
      g.fill();
      g.save();
      g.clip();
      g.fillStyle = BODY_COLOURS.blush;
      ellipse(g, x, y + 0.5 * u, 0.32 * u, 0.2 * u);
      g.fill();
      g.restore();
      return;
    case "tongue":
      curve(g, x - 0.42 * u, y, x, y + 0.32 * u, x + 0.42 * u, y);
      g.beginPath();
      g.ellipse(x + 0.2 * u, y + 0.17 * u, 0.15 * u, 0.2 * u, -0.35, 0, Math.PI);
      g.fillStyle = BODY_COLOURS.blush;
      g.fill();
      g.lineWidth = 0.1 * u;
      g.stroke();
      return;
    case "talk": {
      const n = clamp01(1.25 * a);
      const w = u * (0.4 + 0.08 * n);
      const h = u * (0.06 + 0.5 * n);
      g.beginPath();
      g.moveTo(x - w, y);
      g.quadraticCurveTo(x, y + 0.12 * u, x + w, y);
      g.quadraticCurveTo(x + 0.95 * w, y + 1.25 * h, x, y + 1.3 * h + 0.05 * u);
      g.quadraticCurveTo(x - 0.95 * w, y + 1.25 * h, x - w, y);
      g.closePath();
      g.fill();
      if (h > 0.2 * u) {
        g.save();
        g.clip();
        g.fillStyle = BODY_COLOURS.blush;
        ellipse(g, x, y + 1.3 * h, 0.55 * w, 0.5 * h);
        g.fill();
        g.restore();
      }
      return;
    }
  }
}

function drawFace(g: Ctx2D, L: Look, u: number, a: number, frame: number, id: number): void {
  const ink = BODY_COLOURS.ink;
  const gx = L.pose.lookX * 0.5 * u;
  const gy = L.pose.lookY * 0.35 * u;
  const eyeY = -0.35 * u + gy;
  g.lineCap = "round";
  g.lineJoin = "round";
  g.strokeStyle = ink;
  g.fillStyle = ink;
  for (const side of [-1, 1] as const) {
    const r = seeded(`e${side}`, frame, id);
    const x = side * 1.3 * u + gx + (r() - 0.5) * 0.04 * u;
    const y = eyeY;
    g.lineWidth = 0.24 * u;
    if (L.eyes === "happy") {
      curve(g, x - 0.38 * u, y + 0.12 * u, x, y - 0.5 * u, x + 0.38 * u, y + 0.12 * u);
    } else if (L.eyes === "closed") {
      curve(g, x - 0.38 * u, y, x, y + 0.32 * u, x + 0.38 * u, y);
    } else {
      const c = L.eyes === "calm" ? 0.5 : 0;
      const o = 1 - Math.max(0.86 * clamp01(Math.max(L.squint, c)), 0.92 * L.blink);
      const wide = L.eyes === "wide";
      const rx = (wide ? 0.44 : 0.34) * u;
      const ry = (wide ? 0.54 : 0.46) * u * o;
      const cy = y + (1 - o) * 0.16 * u;
      if (ry < 0.08 * u) {
        g.beginPath();
        g.moveTo(x - rx, cy);
        g.lineTo(x + rx, cy);
        g.stroke();
      } else {
        ellipse(g, x, cy, rx, ry);
        g.fill();
      }
      if (o > 0.45) {
        g.fillStyle = "#ffffff";
        ellipse(g, x + 0.35 * rx, cy - 0.38 * ry, (wide ? 0.15 : 0.12) * u, (wide ? 0.15 : 0.12) * u);
        g.fill();
        g.fillStyle = ink;
      }
    }
    if (L.brows !== "none") {
      const bx = 1.3 * side * u + gx;
      const by = eyeY - 0.88 * u;
      g.lineWidth = 0.19 * u;
      if (L.brows === "up") {
        curve(g, bx - 0.36 * u, by + 0.06 * u, bx, by - 0.25 * u, bx + 0.36 * u, by + 0.06 * u);
      } else {
        const h = L.brows === "worried" ? 0.15 : 0.22;
        g.beginPath();
        g.moveTo(bx + 0.4 * side * u, by + h * u);
        g.lineTo(bx - 0.32 * side * u, by - h * u);
        g.stroke();
      }
    }
  }
  if (L.blush > 0.02) {
    g.fillStyle = rgba(BODY_COLOURS.blush, 0.5 * L.blush);
    for (const side of [-1, 1]) {
      ellipse(g, side * 2.1 * u + 0.6 * gx, 0.5 * u + gy, 0.46 * u, 0.26 * u);
      g.fill();
    }
  }
  drawMouth(g, L.mouth, 0.7 * gx, 0.95 * u + 0.6 * gy, u, a);
}

const CHECK_GLYPH = "✓";
const CODE_GLYPHS = ["</>", "{ }", CHECK_GLYPH, "=>", "#", "( )"];

/** The check mark is stroked, not set: the bundled face has no "✓", and a machine's own fallback face
 * (or none, a box) would draw Wisp differently from one machine to the next. */
function drawCheck(g: Ctx2D, x: number, y: number, em: number): void {
  g.lineWidth = 0.15 * em;
  g.lineCap = "round";
  g.lineJoin = "round";
  g.beginPath();
  g.moveTo(x - 0.3 * em, y + 0.02 * em);
  g.lineTo(x - 0.09 * em, y + 0.24 * em);
  g.lineTo(x + 0.31 * em, y - 0.26 * em);
  g.stroke();
}

/** The bundled faces the emotes draw with; a canvas does not load a face by itself. */
export const EMOTE_FONTS = ['900 16px "Inter Tight Variable"', '800 16px "Inter Tight Variable"', '700 16px "Chivo Mono Variable"'];

let emoteFonts: Promise<unknown> | null = null;
export function loadEmoteFonts(): Promise<unknown> {
  if (typeof document === "undefined" || !document.fonts?.load) return Promise.resolve();
  emoteFonts ??= Promise.all(EMOTE_FONTS.map((f) => document.fonts.load(f, "?!z</>"))).catch(() => undefined);
  return emoteFonts;
}

function drawEmote(g: Ctx2D, L: Look, u: number, e: number, a: number, seed: number, palette: Palette): void {
  const k = L.emoteK;
  const ink = BODY_COLOURS.ink;
  const dark = palette.dark;
  g.save();
  switch (L.emote) {
    case "speech": {
      g.translate(3.45 * u, -3.35 * u);
      g.rotate(-0.06);
      const s = k * (1 + 0.06 * a);
      g.scale(s, s);
      const w = 1.25 * u;
      const h = 0.72 * u;
      const r = 0.6 * u;
      g.beginPath();
      g.moveTo(-w + r, -h);
      g.arcTo(w, -h, w, h, r);
      g.arcTo(w, h, -w, h, r);
      g.lineTo(-0.25 * u, h);
      g.lineTo(-0.9375 * u, 1.27 * u);
      g.lineTo(-0.6875 * u, h);
      g.arcTo(-w, h, -w, -h, r);
      g.arcTo(-w, -h, w, -h, r);
      g.closePath();
      g.fillStyle = dark ? "#23273D" : "#FFFFFF";
      g.fill();
      g.strokeStyle = ink;
      g.lineWidth = 0.14 * u;
      g.stroke();
      g.fillStyle = dark ? "#C9CDFF" : BODY_COLOURS.dk;
      for (let n = 0; n < 3; n++) {
        const hh = clamp01(chatter(e - 0.11 * n, seed + n)) * (a > 0.02 ? 1 : 0.15);
        ellipse(g, (n - 1) * 0.52 * u, -0.28 * hh * u, u * (0.12 + 0.07 * hh), u * (0.12 + 0.07 * hh));
        g.fill();
      }
      break;
    }
    case "dots": {
      g.translate(3.35 * u, -3.55 * u);
      g.scale(k, k);
      g.fillStyle = dark ? "#23273D" : "#FFFFFF";
      g.strokeStyle = ink;
      g.lineWidth = 0.14 * u;
      for (const [x, y, rx, ry] of [
        [-0.95, 1.05, 0.2, 0.2],
        [-0.55, 0.62, 0.28, 0.28],
        [0.45, -0.45, 1.15, 0.72],
      ]) {
        ellipse(g, x * u, y * u, rx * u, ry * u);
        g.fill();
        g.stroke();
      }
      g.fillStyle = dark ? "#ECEAF6" : ink;
      for (let n = 0; n < 3; n++) {
        const lift = 0.2 * u * Math.max(0, Math.sin(6 * e - 0.9 * n));
        ellipse(g, u * (0.45 + 0.45 * (n - 1)), -0.45 * u - lift, 0.13 * u, 0.13 * u);
        g.fill();
      }
      break;
    }
    case "?":
    case "!": {
      const q = L.emote === "?";
      g.translate(3.7 * u, -3.3 * u + 0.1 * u * Math.sin(3 * e));
      g.rotate(q ? 0.18 : 0.12);
      g.scale(k, k);
      g.font = `900 ${2.3 * u}px "Inter Tight Variable", "Instrument Sans Variable", system-ui, sans-serif`;
      g.textAlign = "center";
      g.textBaseline = "middle";
      g.lineJoin = "round";
      g.lineWidth = 0.34 * u;
      g.strokeStyle = ink;
      g.strokeText(L.emote, 0, 0);
      g.fillStyle = q ? palette.tones.amber : palette.tones.coral;
      g.fillText(L.emote, 0, 0);
      break;
    }
    case "zzz": {
      g.font = `800 ${u}px "Inter Tight Variable", "Instrument Sans Variable", system-ui, sans-serif`;
      g.textAlign = "center";
      g.textBaseline = "middle";
      g.fillStyle = dark ? "#C9CDFF" : "#5A61D1";
      for (let n = 0; n < 3; n++) {
        const p = frac(0.32 * e + n / 3);
        g.save();
        g.translate(u * (2.6 + 1.7 * p), -u * (2.4 + 2.6 * p));
        g.scale(0.7 + 0.9 * p, 0.7 + 0.9 * p);
        g.rotate(-0.15);
        g.globalAlpha = 0.9 * Math.sin(Math.PI * p);
        g.fillText("z", 0, 0);
        g.restore();
      }
      break;
    }
    case "sweat": {
      const p = frac(0.45 * e);
      g.translate(3.55 * u, -1.9 * u + 0.7 * p * u);
      g.scale(k, k);
      g.globalAlpha = 1 - clamp01((p - 0.75) / 0.25);
      g.beginPath();
      g.moveTo(0, -0.55 * u);
      g.quadraticCurveTo(0.42 * u, 0.05 * u, 0, 0.32 * u);
      g.quadraticCurveTo(-0.42 * u, 0.05 * u, 0, -0.55 * u);
      g.closePath();
      g.fillStyle = BODY_COLOURS.drop;
      g.fill();
      g.strokeStyle = ink;
      g.lineWidth = 0.12 * u;
      g.stroke();
      break;
    }
    case "sparkle": {
      g.fillStyle = palette.tones.amber;
      g.strokeStyle = ink;
      g.lineWidth = 0.08 * u;
      g.lineJoin = "round";
      for (const [x, y, phase] of [
        [-3.9, -3.1, 0],
        [3.9, -2.6, 1.7],
        [3.1, -4.3, 3.1],
      ]) {
        const c = (0.45 + 0.55 * Math.abs(Math.sin(4 * e + phase))) * k * 0.55 * u;
        g.save();
        g.translate(x * u, y * u);
        g.rotate(0.8 * e + phase);
        g.beginPath();
        for (let j = 0; j < 8; j++) {
          const rad = j % 2 === 0 ? c : 0.32 * c;
          const ang = (j * Math.PI) / 4;
          if (j === 0) g.moveTo(rad * Math.cos(ang), rad * Math.sin(ang));
          else g.lineTo(rad * Math.cos(ang), rad * Math.sin(ang));
        }
        g.closePath();
        g.fill();
        g.stroke();
        g.restore();
      }
      break;
    }
    case "code": {
      const em = 0.95 * u;
      g.font = `700 ${em}px "Chivo Mono Variable", ui-monospace, monospace`;
      g.textAlign = "center";
      g.textBaseline = "middle";
      g.fillStyle = g.strokeStyle = dark ? "#C9B8FF" : "#6A4FD6";
      for (let r = 0; r < 3; r++) {
        const q = 0.55 * e + r / 3;
        const p = frac(q);
        const c = Math.floor(q);
        g.globalAlpha = clamp01(0.95 * k * Math.sin(Math.PI * p));
        const glyph = CODE_GLYPHS[(c + 2 * r) % 6];
        const x = u * (2.9 + 1.3 * noise(3 * c + r));
        const y = -u * (2.3 + 2.7 * p);
        if (glyph === CHECK_GLYPH) drawCheck(g, x, y, em);
        else g.fillText(glyph, x, y);
      }
      break;
    }
    case "none":
      break;
  }
  g.restore();
}

// ---- the renderer ----

export class PersonaCanvas {
  readonly canvas: WorkCanvas;
  readonly g: Ctx2D | null;
  readonly id: number;
  readonly seed: number;
  readonly stats: PersonaStats = { frames: 0, bakes: 0, skipped: 0, ms: 0 };
  lastPose: Look | null = null;

  private readonly now: () => number;
  private readonly factory: (w: number, h: number) => WorkCanvas;
  private size = 0;
  private quality: Quality = "main";
  private dpr = 1;
  private scale = 1;
  private palette: Palette;
  private motion: Motion;
  private keys: EmotionKey[];
  private sprite: WorkCanvas | null = null;
  private spriteKey = "";
  private spriteFailed = false;
  private amp = 0;
  private level = 0;
  private lastT = -1;
  private paused = false;
  private offscreen = false;
  private disposed = false;
  private dirtyFlag = true;
  private lastSig = "";
  private onWake: (() => void) | null;

  constructor(canvas: WorkCanvas, options: PersonaOptions) {
    this.canvas = canvas;
    this.id = options.id ?? nextId++;
    this.seed = noise(this.id * 9.7) * 20;
    this.now = options.now ?? (() => performance.now() / 1000);
    this.factory = options.createCanvas ?? defaultFactory;
    this.palette = options.palette ?? DEFAULT_PALETTE;
    this.motion = options.motion ?? "full";
    this.onWake = options.onWake ?? null;
    this.g = context2d(canvas);
    const emotion = isEmotion(options.emotion) ? options.emotion : "idle";
    this.keys = [{ t: this.now() - SETTLED_AGE_S, emotion, tone: options.tone ?? null }];
    this.resize(options.size, options.quality ?? "main", options.dpr ?? 1);
  }

  get emotion(): WispEmotion {
    return this.keys[this.keys.length - 1].emotion;
  }
  get tone(): Tone | null {
    return this.keys[this.keys.length - 1].tone;
  }
  get backingScale(): number {
    return this.scale;
  }
  get currentMotion(): Motion {
    return this.motion;
  }
  get keyHistory(): readonly EmotionKey[] {
    return this.keys;
  }

  private wake(): void {
    this.dirtyFlag = true;
    this.onWake?.();
  }

  setEmotion(emotion: WispEmotion, tone: Tone | null = this.tone): void {
    if (!isEmotion(emotion)) return;
    const last = this.keys[this.keys.length - 1];
    if (last.emotion === emotion && last.tone === tone) return;
    if (last.emotion === emotion) {
      this.keys[this.keys.length - 1] = { ...last, tone };
    } else {
      this.keys.push({ t: this.now(), emotion, tone });
      if (this.keys.length > MAX_KEYS) this.keys.shift();
    }
    this.wake();
  }

  /** Draws the next frame even when nothing it reads changed (a font it uses has arrived). */
  invalidate(): void {
    this.wake();
  }

  setTone(tone: Tone | null): void {
    this.setEmotion(this.emotion, tone);
  }

  resize(size: number, quality: Quality = this.quality, dpr: number = this.dpr): void {
    this.dpr = dpr;
    const scale = backingScale(dpr, quality);
    if (size === this.size && scale === this.scale && quality === this.quality) return;
    this.size = size;
    this.scale = scale;
    this.quality = quality;
    const px = Math.max(1, Math.round(size * scale));
    if (this.canvas.width !== px) this.canvas.width = px;
    if (this.canvas.height !== px) this.canvas.height = px;
    this.sprite = null;
    this.spriteKey = "";
    this.wake();
  }

  setPalette(palette: Palette): void {
    if (palette === this.palette) return;
    this.palette = palette;
    this.wake();
  }

  setMotion(motion: Motion): void {
    if (motion === this.motion) return;
    this.motion = motion;
    this.wake();
  }

  setPaused(flag: boolean): void {
    if (flag === this.paused) return;
    this.paused = flag;
    if (!flag) this.wake();
  }

  setOffscreen(flag: boolean): void {
    if (flag === this.offscreen) return;
    this.offscreen = flag;
    if (!flag) this.wake();
  }

  isPaused(): boolean {
    return this.paused || this.offscreen || this.disposed;
  }

  desiredFps(now: number): number {
    if (this.isPaused() || !this.g) return 0;
    return fpsPolicy(this.keys, now, this.motion);
  }

  isDirty(): boolean {
    return this.dirtyFlag && !this.isPaused() && this.g !== null;
  }

  debugState(): string {
    return (
      `${this.emotion}/${this.motion}` +
      (this.paused ? "/paused" : "") +
      (this.offscreen ? "/offscreen" : "") +
      (this.g ? "" : "/no-ctx")
    );
  }

  dispose(): void {
    this.disposed = true;
    this.sprite = null;
    this.onWake = null;
  }

  frame(t: number, ampTarget: number, levelTarget: number): void {
    if (!this.g || this.disposed) return;
    const started = performance.now();
    this.draw(this.g, t, ampTarget, levelTarget);
    this.stats.ms += performance.now() - started;
  }

  private draw(g: Ctx2D, t: number, ampTarget: number, levelTarget: number): void {
    const dt = this.lastT < 0 ? 0 : t - this.lastT;
    this.lastT = t;
    this.amp = smoothLevel(this.amp, ampTarget, dt);
    this.level = smoothLevel(this.level, levelTarget, dt);
    const motion = this.motion;
    const full = motion === "full";
    const a = motion === "off" ? (this.amp > MOTION_OFF_OPEN_ABOVE ? MOTION_OFF_OPEN_LEVEL : 0) : this.amp;
    const L = computeLook(this.keys, t, a, this.level, motion, this.seed, this.palette);
    const i = full ? Math.floor(JITTER_FPS * t) : 0;
    const e = full ? t : 0.25;
    // Everything the pixels depend on; a frame that would draw the same pixels again is skipped.
    const sig = frameSignature(L, i, e, full ? t : 0.4, a, this.size, this.scale);
    if (!this.dirtyFlag && sig === this.lastSig) {
      this.stats.skipped++;
      return;
    }
    this.lastSig = sig;
    this.dirtyFlag = false;
    this.stats.frames++;
    this.lastPose = L;
    const size = this.size;
    const u = size / 11;
    const { pose } = L;

    g.setTransform(this.scale, 0, 0, this.scale, 0, 0);
    g.clearRect(0, 0, size, size);
    const bx = size / 2 + pose.dx * u;
    const by = size / 2 + pose.dy * u;

    if (L.glowK > 0.01) this.drawGlow(g, L, u, a, bx, by);
    // Shadow stays under the rest point and breathes a little with the hop.
    g.fillStyle = this.palette.dark ? "rgba(0,0,0,.30)" : "rgba(42,37,64,.13)";
    ellipse(g, size / 2, size / 2 + 4.3 * u, 2.7 * u * (1 + 0.1 * pose.dy), 0.42 * u * (1 + 0.1 * pose.dy));
    g.fill();
    const tau = full ? t : 0.4;
    if (L.orbit > 0.02) this.drawOrbit(g, L.orbit, u, bx, by, tau, false);

    g.save();
    g.translate(bx, by);
    g.rotate(pose.rot);
    g.scale(1 + pose.sq, 1 - pose.sq);
    drawArm(g, -1, pose.aL, u, L.colours.col, i, this.id);
    drawArm(g, 1, pose.aR, u, L.colours.col, i, this.id);
    const sprite = this.bodySprite(L.colours, u, i, full);
    if (sprite) g.drawImage(sprite as CanvasImageSource, -6 * u, -6 * u, 12 * u, 12 * u);
    else paintBody(g, u, i, this.id, full, L.colours, null);
    drawFace(g, L, u, a, i, this.id);
    g.restore();

    if (L.orbit > 0.02) this.drawOrbit(g, L.orbit, u, bx, by, tau, true);
    if (L.emote !== "none" && L.emoteK > 0.01) {
      g.save();
      g.translate(bx, by);
      drawEmote(g, L, u, e, a, this.seed, this.palette);
      g.restore();
    }
  }

  private drawGlow(g: Ctx2D, L: Look, u: number, a: number, bx: number, by: number): void {
    const s = this.emotion === "speaking" ? a : 0;
    const radius = u * (5 + 1.3 * s);
    const base = (this.palette.dark ? 0.45 : 0.32) * L.glowK;
    const spritePx = Math.max(8, Math.ceil(5 * u * this.scale));
    const layers: [string, number][] = L.prevGlow
      ? [
          [L.prevGlow.colour, base * (1 - L.prevGlow.weight)],
          [L.glow, base * L.prevGlow.weight],
        ]
      : [[L.glow, base]];
    for (const [colour, alpha] of layers) {
      if (alpha <= 0.002) continue;
      const sprite = glowSprite(colour, spritePx, this.factory);
      if (!sprite) continue;
      g.globalAlpha = Math.min(1, alpha);
      g.drawImage(sprite as CanvasImageSource, bx - radius, by - radius, 2 * radius, 2 * radius);
    }
    g.globalAlpha = 1;
  }

  private drawOrbit(g: Ctx2D, o: number, u: number, bx: number, by: number, tau: number, front: boolean): void {
    for (let j = 0; j < 7; j++) {
      const ang = 2.6 * tau - 0.12 * j;
      const inFront = Math.sin(ang) > 0;
      if (inFront !== front) continue;
      g.fillStyle = rgba(this.palette.tones.violet, clamp01((front ? 1 : 0.35) * o * (1 - j / 7)));
      const r = u * (0.22 - 0.022 * j);
      ellipse(g, bx + 4.7 * u * Math.cos(ang), by - 0.3 * u + 1.4 * u * Math.sin(ang), r, r);
      g.fill();
    }
  }

  private bodySprite(colours: Colours, u: number, frame: number, full: boolean): WorkCanvas | null {
    if (this.spriteFailed) return null;
    const key = `${frame}|${colours.col}|${colours.dk}|${colours.lt}|${this.size}|${this.scale}`;
    if (this.sprite && key === this.spriteKey) return this.sprite;
    const side = Math.ceil(12 * u * this.scale);
    let sprite = this.sprite;
    if (!sprite || sprite.width !== side) sprite = this.factory(side, side);
    const g = context(sprite);
    if (!g) {
      this.spriteFailed = true;
      this.sprite = null;
      return null;
    }
    const k = side / (12 * u);
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, side, side);
    g.setTransform(k, 0, 0, k, side / 2, side / 2);
    paintBody(g, u, frame, this.id, full, colours, grain(this.factory));
    this.sprite = sprite;
    this.spriteKey = key;
    this.stats.bakes++;
    return sprite;
  }
}

/** The inputs of one frame's pixels: the look, and the times only where something drawn reads them. */
export function frameSignature(L: Look, jitter: number, e: number, tau: number, a: number, size: number, scale: number): string {
  const emoteTime = L.emote !== "none" && L.emoteK > 0.01 ? e : 0;
  const orbitTime = L.orbit > 0.02 ? tau : 0;
  return JSON.stringify(L) + `|${jitter}|${emoteTime}|${orbitTime}|${a}|${size}|${scale}`;
}

function context2d(canvas: WorkCanvas): Ctx2D | null {
  try {
    // Desynchronized: Chromium hands each frame of the canvas to the compositor by itself, damaging only
    // the canvas, instead of through a frame of the page; half the CPU of showing it, the same pixels.
    return (
      (canvas.getContext("2d", { alpha: true, desynchronized: true, willReadFrequently: false }) as Ctx2D | null) ??
      null
    );
  } catch {
    return null;
  }
}

export { STYLES };
