// Which audio level moves Wisp's mouth and body, read from the latest hot frame.
import type { HotStore } from "../store/hot";
import type { WispEmotion } from "../types/records";

export type AudioSource = "none" | "auto" | "tts" | "mic";

/** Hot frames older than this count as silence. */
export const LEVEL_STALE_MS = 250;

export type HotLevels = Pick<HotStore, "micLevel" | "ttsLevel" | "lastFrameAt">;

/** Playback and microphone levels for a tick at `now` (ms). */
export function levelsFor(audio: AudioSource, emotion: WispEmotion, hot: HotLevels, now: number): [tts: number, mic: number] {
  if (audio === "none" || hot.lastFrameAt === 0 || now - hot.lastFrameAt > LEVEL_STALE_MS) return [0, 0];
  const source = audio === "auto" ? (emotion === "speaking" ? "tts" : "mic") : audio;
  return source === "tts" ? [hot.ttsLevel, 0] : [0, hot.micLevel];
}
