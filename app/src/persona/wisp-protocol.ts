// The messages between a page and the worker that draws its Wisps on canvases handed over to it.
import type { Tone, WispEmotion } from "../types/records";
import type { AudioSource } from "./levels";
import type { Quality } from "./look";
import type { Motion, Palette } from "./style";

/** One `@font-face` of the page, for the worker's own font set. */
export interface FaceSource {
  family: string;
  /** The rule's `src`, its URLs made absolute. */
  source: string;
  descriptors: FontFaceDescriptors;
}

export interface WispSetup {
  size: number;
  quality: Quality;
  emotion: WispEmotion;
  tone: Tone | null;
  palette: Palette;
  motion: Motion;
  dpr: number;
  audio: AudioSource;
}

export type ToWorker =
  | { type: "init"; faces: FaceSource[] }
  | { type: "add"; id: number; canvas: OffscreenCanvas; setup: WispSetup }
  | { type: "emotion"; id: number; emotion: WispEmotion; tone: Tone | null }
  | { type: "resize"; id: number; size: number; quality: Quality; dpr: number }
  | { type: "palette"; id: number; palette: Palette }
  | { type: "motion"; id: number; motion: Motion }
  | { type: "audio"; id: number; audio: AudioSource }
  | { type: "offscreen"; id: number; flag: boolean }
  | { type: "remove"; id: number }
  | { type: "pause"; reason: string; flag: boolean }
  /** The latest hot frame's levels; the worker stamps them with its own clock. */
  | { type: "hot"; mic: number; tts: number }
  | { type: "pixels"; id: number; ask: number };

export type FromWorker =
  /** After the fonts: `ok` false when this worker cannot draw, `fault` saying why when it should have. */
  | { type: "ready"; ok: boolean; fault?: string }
  | { type: "pixels"; ask: number; width: number; height: number; data: Uint8ClampedArray | null };
