// Deterministic frame generators and speech timing for the scenarios.
import type { HotFrame } from "../types/records";

export const WORDS_PER_SECOND = 2.7;
export const TTS_FRAME_MS = 33;
export const IDLE_FRAME_MS = 66;

export const QUIET: HotFrame = { micLevel: 0.04, ttsLevel: 0, tts: null };

function hash(x: number): number {
  const v = Math.sin(x * 127.1 + 311.7) * 43758.5453;
  return v - Math.floor(v);
}

/** A speech-like level between 0 and 1 at time `t` seconds for seed `s`. */
export function speechEnvelope(t: number, s: number): number {
  const n = t * 4.6 + s;
  const r = Math.floor(n);
  const f = n - r;
  if (hash(Math.floor(t * 1.35 + s * 0.37) * 3.1 + s) < 0.16) return 0.03;
  return Math.pow(Math.sin(f * Math.PI), 0.7) * (0.45 + 0.55 * hash(r * 1.7 + s));
}

export function wordCount(text: string): number {
  const t = text.trim();
  return t === "" ? 0 : t.split(/\s+/).length;
}

export function wordStarts(text: string, rate = WORDS_PER_SECOND): number[] {
  const n = wordCount(text);
  return Array.from({ length: n }, (_, i) => Math.round((i / rate) * 1000));
}

export function speechDuration(text: string, rate = WORDS_PER_SECOND): number {
  return Math.round((wordCount(text) / rate) * 1000);
}

export function ttsFrames(utteranceId: string, text: string, rate = WORDS_PER_SECOND): (e: number) => HotFrame {
  const starts = wordStarts(text, rate);
  return (e) => ({
    micLevel: 0.04,
    ttsLevel: speechEnvelope(e / 1000, 1),
    tts: { utteranceId, playedMs: Math.round(e), wordStartsMs: e === 0 ? starts : null },
  });
}

export function speakingMicFrames(seed = 5): (e: number) => HotFrame {
  return (e) => ({ micLevel: Math.min(1, speechEnvelope((e / 1000) * 1.1, seed) * 0.95), ttsLevel: 0, tts: null });
}

export function idleMicFrames(): (e: number) => HotFrame {
  return (e) => ({ micLevel: 0.06 + 0.04 * Math.sin((e / 1000) * 3), ttsLevel: 0, tts: null });
}
