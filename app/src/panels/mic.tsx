// The pieces of the microphone check: the level meter, the heard detector and the hearing state.
import { useEffect, useRef, useState } from "react";
import { hotStore, type HotStore } from "../store/hot";
import { useView } from "../store/view";
import { pageScheduler, type FrameScheduler } from "../persona/scheduler";

export const METER_BARS = 24;
export const METER_FALL = 0.86;
export const METER_GAIN = 30 * 1.6;
export const METER_MIN_PX = 4;
export const METER_VALUE_MS = 500;
export const HEARD_THRESHOLD = 0.22;
export const HEARD_HOLD_MS = 300;
export const HEARD_STEP_CAP_MS = 200;
export const HEARING_ON = 0.2;
export const HEARING_OFF = 0.1;

/** The held level: rises at once, falls smoothly. */
export function heldLevel(held: number, level: number): number {
  return level > held ? level : held * METER_FALL + level * (1 - METER_FALL);
}

export function barHeight(i: number, c: number, t: number): number {
  const shape = (1 - Math.abs(i - 11.5) / 24) * (0.55 + 0.45 * Math.abs(Math.sin(1.7 * i + 7.3 * c) * Math.cos(0.6 * i - 4.1 * c)));
  return Math.max(METER_MIN_PX, Math.round(4 + t * METER_GAIN * shape));
}

/** Hearing with hysteresis: on above 0.2, off only at or below 0.1. */
export function nextHearing(hearing: boolean, level: number): boolean {
  return hearing ? level > HEARING_OFF : level > HEARING_ON;
}

/** The live microphone meter; runs on the page's scheduler while the page is visible. */
export function MicLevelMeter({ label, hot = hotStore, scheduler }: { label: string; hot?: HotStore; scheduler?: FrameScheduler }) {
  const hidden = useView((v) => v.hidden);
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const [value, setValue] = useState(0);
  useEffect(() => {
    if (hidden) return;
    const sched = scheduler ?? pageScheduler();
    let held = 0;
    let lastValueAt = -Infinity;
    let shown = -1;
    return sched.add({
      fps: () => 30,
      dirty: () => false,
      tick: (now) => {
        held = heldLevel(held, hot.micLevel);
        const c = now / 1000;
        bars.current.forEach((el, i) => {
          if (el) el.style.height = `${barHeight(i, c, held)}px`;
        });
        if (now - lastValueAt >= METER_VALUE_MS) {
          lastValueAt = now;
          const v = Math.round(held * 100);
          if (v !== shown) {
            shown = v;
            setValue(v);
          }
        }
      },
    });
  }, [hidden, hot, scheduler]);
  return (
    <div
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
      className="flex h-[34px] items-center gap-[3px]"
    >
      {Array.from({ length: METER_BARS }, (_, i) => (
        <span key={i} ref={(el) => void (bars.current[i] = el)} className="block h-1 w-1.5 bg-mint" />
      ))}
    </div>
  );
}

const pageClock = () => performance.now();

/** Calls `onHeard` once, when the microphone was at or above the threshold for `holdMs` in all. */
export function useHeardDetector(
  onHeard: () => void,
  { threshold = HEARD_THRESHOLD, holdMs = HEARD_HOLD_MS, enabled = true } = {},
  hot: HotStore = hotStore,
  clock: () => number = pageClock,
): void {
  const cb = useRef(onHeard);
  cb.current = onHeard;
  const fired = useRef(false);
  // Kept across renders: the time heard so far must not start again when the caller redraws.
  const acc = useRef(0);
  useEffect(() => {
    if (!enabled || fired.current) return;
    let prev = clock();
    return hot.subscribe(() => {
      const now = clock();
      const step = Math.min(HEARD_STEP_CAP_MS, Math.max(0, now - prev));
      prev = now;
      if (fired.current) return;
      if (hot.micLevel >= threshold) acc.current += step;
      if (acc.current >= holdMs) {
        fired.current = true;
        cb.current();
      }
    });
  }, [enabled, threshold, holdMs, hot, clock]);
}

/** Hearing state from the microphone level, with hysteresis. */
export function useHearing(hot: HotStore = hotStore): boolean {
  const [hearing, setHearing] = useState(false);
  useEffect(() => {
    let h = false;
    return hot.subscribe(() => {
      const next = nextHearing(h, hot.micLevel);
      if (next !== h) {
        h = next;
        setHearing(next);
      }
    });
  }, [hot]);
  return hearing;
}
