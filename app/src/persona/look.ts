// The look of one frame (pose, face, colours, glow) from the emotion history, and the wanted frame rate.
import type { Tone, WispEmotion } from "../types/records";
import {
  BODY_COLOURS,
  NEUTRAL_POSE,
  POSE_CHANNELS,
  STYLES,
  type Brows,
  type EmotionStyle,
  type Emote,
  type Eyes,
  type Motion,
  type Mouth,
  type Palette,
  type Pose,
} from "./style";

export interface EmotionKey {
  /** Renderer clock, seconds. */
  t: number;
  emotion: WispEmotion;
  tone: Tone | null;
}

export interface Colours {
  col: string;
  dk: string;
  lt: string;
}

export interface Look {
  pose: Pose;
  eyes: Eyes;
  mouth: Mouth;
  emote: Emote;
  brows: Brows;
  blush: number;
  colours: Colours;
  glow: string;
  glowK: number;
  /** The glow colour being faded out, with the cross-fade weight of the new one. */
  prevGlow: { colour: string; weight: number } | null;
  orbit: number;
  squint: number;
  blink: number;
  emoteK: number;
}

/** Blend window of an emotion change, seconds. */
export const BLEND_WINDOW: Record<Motion, number> = { full: 0.6, reduced: 0.15, off: 0 };
export const POSE_BLEND_S = 0.42;
export const COLOUR_BLEND_S = 0.35;
export const SQUINT_S = 0.16;
export const HOP_DELAY_S = 0.03;
export const EMOTE_POP_FROM_S = 0.08;
export const EMOTE_POP_S = 0.34;
export const EMOTE_FADE_AFTER_S = 1.6;
export const EMOTE_FADE_S = 0.5;
export const BLINK_PERIOD = 3.3;
export const BLINK_LENGTH = 0.13;

export const clamp01 = (x: number) => (x < 0 ? 0 : x > 1 ? 1 : Number.isNaN(x) ? 0 : x);
export const lerp = (a: number, b: number, k: number) => a + (b - a) * k;
export const backOut = (x: number) => 1 + 2.9 * (x - 1) ** 3 + 1.9 * (x - 1) ** 2;
export const smoothstep = (x: number) => x * x * (3 - 2 * x);

function parseHex(hex: string): [number, number, number] {
  const h = hex.replace("#", "");
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16)];
}
const hex2 = (n: number) => n.toString(16).padStart(2, "0");

/** Linear mix of two #rrggbb colours, each channel rounded. */
export function mix(a: string, b: string, k: number): string {
  const x = parseHex(a);
  const y = parseHex(b);
  return `#${hex2(Math.round(lerp(x[0], y[0], k)))}${hex2(Math.round(lerp(x[1], y[1], k)))}${hex2(Math.round(lerp(x[2], y[2], k)))}`;
}

export function rgba(hex: string, alpha: number): string {
  const [r, g, b] = parseHex(hex);
  return `rgba(${r},${g},${b},${alpha})`;
}

export function poseOf(style: EmotionStyle, T: number, amp: number, level: number): Pose {
  return { ...NEUTRAL_POSE, ...style.body(T, amp, level) };
}

export function coloursOf(style: EmotionStyle): Colours {
  if (!style.tint) return { col: BODY_COLOURS.body, dk: BODY_COLOURS.dk, lt: BODY_COLOURS.lt };
  const k = style.tintK ?? 0;
  return {
    col: mix(BODY_COLOURS.body, style.tint, k),
    dk: mix(BODY_COLOURS.dk, style.tint, 0.8 * k),
    lt: mix(BODY_COLOURS.lt, style.tint, 0.6 * k),
  };
}

const glowOf = (key: EmotionKey, style: EmotionStyle, palette: Palette) => palette.tones[key.tone ?? style.glow];

export function computeLook(
  keys: readonly EmotionKey[],
  t: number,
  ampIn: number,
  levelIn: number,
  motion: Motion,
  seed: number,
  palette: Palette,
): Look {
  const K = keys[keys.length - 1];
  const Q = keys.length > 1 ? keys[keys.length - 2] : null;
  const S = STYLES[K.emotion];
  const A = t - K.t;
  const full = motion === "full";
  const T = full ? t + seed : 0;
  const amp = full ? ampIn : 0;
  const level = full ? levelIn : 0;

  const pose = poseOf(S, T, amp, level);
  let colours = coloursOf(S);
  const glow = glowOf(K, S, palette);
  let glowK = S.gk * (S.breath && full ? 0.8 + 0.2 * Math.sin(2.1 * T) : 1);
  let blush = S.blush;
  let orbit = S.orbit ?? 0;
  let prevGlow: Look["prevGlow"] = null;
  let squint = 0;
  let blink = 0;
  let emoteK = 1;

  const W = BLEND_WINDOW[motion];
  if (Q && A < W) {
    const R = STYLES[Q.emotion];
    const p = full ? backOut(clamp01(A / POSE_BLEND_S)) : smoothstep(clamp01(A / W));
    const c = full ? smoothstep(clamp01(A / COLOUR_BLEND_S)) : p;
    const from = poseOf(R, T, amp, level);
    for (const ch of POSE_CHANNELS) pose[ch] = lerp(from[ch], pose[ch], p);
    const fromColours = coloursOf(R);
    colours = {
      col: mix(fromColours.col, colours.col, c),
      dk: mix(fromColours.dk, colours.dk, c),
      lt: mix(fromColours.lt, colours.lt, c),
    };
    const qGlow = glowOf(Q, R, palette);
    if (qGlow !== glow && c < 1) prevGlow = { colour: qGlow, weight: c };
    glowK = lerp(R.gk, glowK, c);
    blush = lerp(R.blush, blush, c);
    orbit = lerp(R.orbit ?? 0, orbit, c);
    if (full) {
      if (A < SQUINT_S) squint = 1 - A / SQUINT_S;
      const r = A - HOP_DELAY_S;
      if (r >= 0) {
        const k = S.take;
        pose.sq += -0.26 * k * Math.exp(-6 * r) * Math.cos(16 * r);
        pose.dy += -1.2 * k * Math.exp(-7 * r) * Math.max(0, Math.cos(9 * r));
      }
    }
  }

  if (full) {
    if (Q && STYLES[Q.emotion].emote !== S.emote) {
      emoteK = backOut(clamp01((A - EMOTE_POP_FROM_S) / EMOTE_POP_S));
    }
    if (S.eyes === "dot" || S.eyes === "wide" || S.eyes === "calm") {
      const x = (((0.9 * t + 1.7 * seed) % BLINK_PERIOD) + BLINK_PERIOD) % BLINK_PERIOD;
      if (x < BLINK_LENGTH) blink = 1 - Math.abs(x - 0.065) / 0.065;
    }
  }
  if (S.fade && motion !== "off") emoteK *= 1 - clamp01((A - EMOTE_FADE_AFTER_S) / EMOTE_FADE_S);
  emoteK = Math.min(2, Math.max(0, emoteK));

  return {
    pose,
    eyes: S.eyes,
    mouth: S.mouth,
    emote: S.emote,
    brows: S.brows,
    blush,
    colours,
    glow,
    glowK,
    prevGlow,
    orbit,
    squint,
    blink,
    emoteK,
  };
}

/** Frames per second the renderer wants; 0 means only when something changed. */
export function fpsPolicy(keys: readonly EmotionKey[], now: number, motion: Motion): number {
  const K = keys[keys.length - 1];
  const A = now - K.t;
  const blending = keys.length > 1 && A < BLEND_WINDOW[motion];
  const E = K.emotion;
  if (motion === "full") {
    if (blending || E === "speaking" || E === "hearing" || E === "recording") return 24;
    return E === "sleepy" ? 6 : 12;
  }
  if (motion === "reduced") {
    if (blending) return 24;
    if (E === "speaking") return 12;
    // A fading emote still has to fade on screen.
    if (STYLES[E].fade && A < EMOTE_FADE_AFTER_S + EMOTE_FADE_S) return 12;
    return 0;
  }
  return E === "speaking" ? 12 : 0;
}

export const BACKING_CAP = { main: 1.25, widget: 1 } as const;
export type Quality = keyof typeof BACKING_CAP;

/** Pixels per CSS pixel of the canvas's backing store. */
export function backingScale(dpr: number | undefined, quality: Quality): number {
  const d = dpr && Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  return Math.min(BACKING_CAP[quality], Math.max(0.5, d));
}
