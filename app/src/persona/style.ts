// Each emotion's face, pose, idle motion and glow.
import type { Tone, WispEmotion } from "../types/records";

export type Eyes = "dot" | "wide" | "happy" | "closed" | "calm";
export type Mouth = "smile" | "tiny" | "flat" | "tongue" | "talk" | "o" | "O" | "grin" | "wobble" | "frown" | "zip";
export type Emote = "none" | "dots" | "code" | "speech" | "?" | "!" | "sparkle" | "sweat" | "zzz";
export type Brows = "none" | "up" | "worried" | "sad";
export type Motion = "full" | "reduced" | "off";

export interface Pose {
  dx: number;
  dy: number;
  sq: number;
  rot: number;
  lookX: number;
  lookY: number;
  aL: number;
  aR: number;
}

export const NEUTRAL_POSE: Pose = { dx: 0, dy: 0, sq: 0, rot: 0, lookX: 0, lookY: 0, aL: 0.1, aR: 0.1 };
export const POSE_CHANNELS = Object.keys(NEUTRAL_POSE) as (keyof Pose)[];

export interface EmotionStyle {
  eyes: Eyes;
  mouth: Mouth;
  emote: Emote;
  brows: Brows;
  glow: Tone;
  gk: number;
  take: number;
  blush: number;
  breath?: boolean;
  tint?: string;
  tintK?: number;
  orbit?: number;
  fade?: boolean;
  body: (T: number, amp: number, level: number) => Partial<Pose>;
}

const sin = Math.sin;

export const BODY_COLOURS = {
  body: "#8B93FF",
  dk: "#5A61D1",
  lt: "#DADDFF",
  ink: "#1E1C33",
  blush: "#FF8FB1",
  drop: "#9FD8FF",
} as const;

const hearing = (T: number, _amp: number, level: number): Partial<Pose> => ({
  dy: 0.08 * sin(1.6 * T) - 0.12 * level,
  rot: 0.11 + 0.02 * sin(1.3 * T) + 0.03 * level,
  lookX: -0.4,
  lookY: -0.3,
  aL: 0.3,
  aR: 0.45 + 0.05 * sin(2.1 * T),
});

export const STYLES: Record<WispEmotion, EmotionStyle> = {
  idle: {
    eyes: "dot", mouth: "smile", emote: "none", brows: "none", glow: "brand", gk: 0.35, take: 0.3, blush: 0,
    body: (T) => ({ dy: 0.16 * sin(1.6 * T), rot: 0.02 * sin(0.9 * T) }),
  },
  listening: {
    eyes: "dot", mouth: "smile", emote: "none", brows: "none", glow: "mint", gk: 0.55, take: 0.4, blush: 0, breath: true,
    body: (T) => ({
      dy: 0.14 * sin(1.8 * T), rot: 0.025 * sin(1.1 * T), lookY: -0.05, aL: 0.18, aR: 0.18, sq: 0.015 * sin(1.8 * T),
    }),
  },
  hearing: {
    eyes: "dot", mouth: "tiny", emote: "none", brows: "none", glow: "mint", gk: 0.75, take: 0.45, blush: 0.3, breath: true,
    body: hearing,
  },
  recording: {
    eyes: "dot", mouth: "tiny", emote: "none", brows: "none", glow: "coral", gk: 0.8, take: 0.5, blush: 0.3, breath: true,
    body: hearing,
  },
  thinking: {
    eyes: "dot", mouth: "flat", emote: "dots", brows: "none", glow: "violet", gk: 0.5, take: 0.4, blush: 0,
    body: (T) => ({ dy: 0.12 * sin(1.4 * T), rot: 0.07 + 0.02 * sin(1.2 * T), lookX: 0.55, lookY: -0.75, aL: 0.1, aR: 1.25 }),
  },
  working: {
    eyes: "dot", mouth: "tongue", emote: "code", brows: "none", glow: "violet", gk: 0.6, take: 0.5, blush: 0.25, orbit: 1,
    body: (T) => ({
      dy: -0.14 * Math.abs(sin(3.4 * T)),
      sq: 0.02 * sin(6.8 * T),
      rot: 0.03 * sin(1.7 * T),
      lookX: 0.25 + 0.25 * sin(0.8 * T),
      lookY: 0.55,
      aL: 0.45 + 0.25 * Math.max(0, sin(13 * T)),
      aR: 0.45 + 0.25 * Math.max(0, sin(13 * T + Math.PI)),
    }),
  },
  speaking: {
    eyes: "dot", mouth: "talk", emote: "speech", brows: "none", glow: "brand", gk: 0.7, take: 0.4, blush: 0.35,
    body: (T, amp) => ({
      dy: 0.12 * sin(1.7 * T) - 0.12 * amp,
      sq: 0.035 * amp,
      rot: 0.03 * sin(1.3 * T),
      lookY: -0.05,
      aL: 0.2 + 0.25 * amp,
      aR: 0.5 + 0.2 * sin(2.2 * T) + 0.2 * amp,
    }),
  },
  asking: {
    eyes: "wide", mouth: "o", emote: "?", brows: "up", glow: "amber", gk: 0.75, take: 0.8, blush: 0,
    body: (T) => ({ dy: 0.12 * sin(1.6 * T), rot: -0.13 + 0.02 * sin(1.4 * T), lookX: -0.25, lookY: -0.1, aL: 0.2, aR: 1.5 + 0.08 * sin(3 * T) }),
  },
  happy: {
    eyes: "happy", mouth: "grin", emote: "sparkle", brows: "none", glow: "mint", gk: 0.7, take: 1, blush: 0.8,
    body: (T) => ({ dy: -0.35 * Math.abs(sin(5 * T)), sq: 0.03 * sin(10 * T), rot: 0.05 * sin(2.5 * T), aL: 1.2, aR: 1.2 }),
  },
  surprised: {
    eyes: "wide", mouth: "O", emote: "!", brows: "up", glow: "coral", gk: 0.65, take: 1.4, blush: 0, fade: true,
    body: (T) => ({ dy: 0.1 * sin(1.6 * T), lookX: -0.2, aL: 1.5, aR: 1.5 }),
  },
  nervous: {
    eyes: "dot", mouth: "wobble", emote: "sweat", brows: "worried", glow: "amber", gk: 0.5, take: 0.6, blush: 0,
    tint: "#A7A6C4", tintK: 0.25,
    body: (T) => ({ dx: 0.04 * sin(28 * T), dy: 0.1 * sin(1.6 * T), rot: 0.02 * sin(1.1 * T), lookX: 0.35, lookY: 0.25, aL: 0.9, aR: 0.9 }),
  },
  sad: {
    eyes: "dot", mouth: "frown", emote: "none", brows: "sad", glow: "red", gk: 0.45, take: 0.5, blush: 0,
    tint: "#8E8FB0", tintK: 0.35,
    body: (T) => ({ dy: 0.25 + 0.08 * sin(1.1 * T), sq: 0.05, rot: -0.03, lookY: 0.6, aL: -0.1, aR: -0.1 }),
  },
  sleepy: {
    eyes: "closed", mouth: "tiny", emote: "zzz", brows: "none", glow: "gray", gk: 0.15, take: 0.3, blush: 0,
    tint: "#6F74B8", tintK: 0.35,
    body: (T) => ({ dy: 0.35 + 0.1 * sin(0.9 * T), sq: 0.06 + 0.03 * sin(0.9 * T), rot: 0.05 * sin(0.6 * T), aL: -0.15, aR: -0.15 }),
  },
  resting: {
    eyes: "calm", mouth: "smile", emote: "none", brows: "none", glow: "gray", gk: 0.25, take: 0.3, blush: 0,
    body: (T) => ({ dy: 0.12 * sin(1.2 * T), rot: 0.02 * sin(0.7 * T), aL: 0, aR: 0 }),
  },
  muted: {
    eyes: "calm", mouth: "zip", emote: "none", brows: "none", glow: "red", gk: 0.3, take: 0.4, blush: 0,
    body: (T) => ({ dy: 0.12 * sin(1.2 * T), rot: 0.015 * sin(0.7 * T), aL: 0.95, aR: 0.95 }),
  },
  reading: {
    eyes: "dot", mouth: "tiny", emote: "none", brows: "none", glow: "brand", gk: 0.45, take: 0.3, blush: 0,
    body: (T) => ({ dy: 0.1 * sin(1.5 * T), rot: 0.05, lookX: 0.6, lookY: 0.8, aL: 0.2, aR: 0.4 }),
  },
  waving: {
    eyes: "happy", mouth: "grin", emote: "none", brows: "none", glow: "brand", gk: 0.6, take: 0.9, blush: 0.6,
    body: (T) => ({ dy: 0.15 * sin(2 * T), rot: 0.04 * sin(2 * T), aL: 0.2, aR: 1.65 + 0.4 * sin(13 * T) }),
  },
  connecting: {
    eyes: "dot", mouth: "tiny", emote: "dots", brows: "none", glow: "brand", gk: 0.5, take: 0.4, blush: 0,
    body: (T) => ({ dy: 0.2 * sin(2.4 * T), rot: 0.04 * sin(1.2 * T), lookX: 0.6 * sin(1.3 * T), aL: 0.3, aR: 0.3 }),
  },
};

export function isEmotion(e: unknown): e is WispEmotion {
  return typeof e === "string" && Object.prototype.hasOwnProperty.call(STYLES, e);
}

export interface Palette {
  tones: Record<Tone, string>;
  dark: boolean;
}

export const DEFAULT_PALETTE: Palette = {
  tones: {
    mint: "#4ade80",
    coral: "#ed462d",
    violet: "#8f86f0",
    amber: "#d38d14",
    red: "#ed462d",
    brand: "#2981e0",
    gray: "#8d8b85",
  },
  dark: true,
};
