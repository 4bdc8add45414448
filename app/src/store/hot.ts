// The latest high-rate frame, read directly by animation code; frames never enter the component tree.
import type { HotFrame } from "../bindings";

export interface HotUtterance {
  utteranceId: string;
  playedMs: number;
  /** Page-clock time at which the frame carrying this record arrived. */
  recvAt: number;
  wordStartsMs: number[] | null;
}

export const ESTIMATED_WORDS_PER_SECOND = 2.7;
export const LEVEL_ATTACK_S = 0.025;
export const LEVEL_RELEASE_S = 0.12;
/** After a longer pause the level snaps to its target. */
export const LEVEL_SNAP_AFTER_S = 0.5;

function pageNow(): number {
  return performance.now();
}

function clampLevel(v: unknown): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return 0;
  return Math.min(1, Math.max(0, v));
}

export class HotStore {
  micLevel = 0;
  ttsLevel = 0;
  tts: HotUtterance | null = null;
  /** 0 until the first frame. */
  lastFrameAt = 0;
  private readonly listeners = new Set<() => void>();

  push(frame: HotFrame, now: number = pageNow()): void {
    this.micLevel = clampLevel(frame.micLevel);
    this.ttsLevel = clampLevel(frame.ttsLevel);
    if (frame.tts === null) this.tts = null;
    else if (frame.tts !== undefined && typeof frame.tts === "object") {
      const t = frame.tts;
      this.tts = { utteranceId: t.utteranceId, playedMs: t.playedMs, recvAt: now, wordStartsMs: t.wordStartsMs ?? null };
    }
    this.lastFrameAt = now;
    for (const fn of [...this.listeners]) fn();
  }

  /** Position of the playing utterance, extrapolated to `now`; 0 for any other utterance. */
  ttsPositionMs(utteranceId?: string, now: number = pageNow()): number {
    const t = this.tts;
    if (!t || (utteranceId !== undefined && utteranceId !== t.utteranceId)) return 0;
    return t.playedMs + Math.max(0, now - t.recvAt);
  }

  subscribe(listener: () => void): () => void {
    // A Set keeps subscription order; wrap so the same function may subscribe twice.
    const entry = () => listener();
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }
}

/** The page's one store, created with the shared module and never replaced. */
export const hotStore = new HotStore();

export function spokenWordCount(positionMs: number, wordCount: number, wordStartsMs: readonly number[] | null): number {
  if (wordCount <= 0 || !(positionMs > 0)) return 0;
  if (wordStartsMs && wordStartsMs.length > 0) {
    let n = 0;
    for (const start of wordStartsMs) if (start <= positionMs) n++;
    return Math.min(n, wordCount);
  }
  return Math.min(wordCount, Math.floor((positionMs / 1000) * ESTIMATED_WORDS_PER_SECOND) + 1);
}

export function smoothLevel(previous: number, target: number, elapsedS: number): number {
  if (!(elapsedS > 0) || elapsedS > LEVEL_SNAP_AFTER_S) return target;
  const tau = target > previous ? LEVEL_ATTACK_S : LEVEL_RELEASE_S;
  return previous + (target - previous) * (1 - Math.exp(-elapsedS / tau));
}
