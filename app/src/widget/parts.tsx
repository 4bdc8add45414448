// The widget's small parts: the microphone button with its halo, the one line of text (with the
// spoken line lit word by word), the elapsed timer and the scan bar. High-rate data never re-renders
// them: the halo and the spoken line write their own elements on the page's frame scheduler.
import { Fragment, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { Icon } from "../icons";
import { pageScheduler, type FrameScheduler } from "../persona/scheduler";
import { hotStore, smoothLevel, spokenWordCount, type HotStore } from "../store/hot";
import { elapsedClock } from "../texts/format";
import { Texts } from "../texts/texts";
import type { MicState } from "../types/records";
import { cn } from "../util/cn";
import { karaokeShift, litWords, micIconFor, wordAlignedShift, type WidgetLine } from "./logic";

const W = Texts.widget;

/** Hot frames older than this put the halo at rest. */
export const HALO_FRESH_MS = 300;
/**
 * The halo's and the spoken line's rates: Wisp's own (12, and 6 when sleepy) or divisors of them, so on
 * the page loop's grid their frames fall in Wisp's rendering updates instead of adding their own.
 */
export const KARAOKE_FPS = 12;
export const HALO_FPS = { moving: 12, resting: 6 } as const;
/**
 * The pill's line slides to its new place over this long (ease-out), stepped at the rate below on the
 * page loop: a transform transition would run the page's display frames at their own rate each slide.
 */
export const KARAOKE_SLIDE_MS = 200;
export const KARAOKE_SLIDE_FPS = 24;

const prefersReducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

/** Where a slide from `from` to `to` started at `start` stands at `now` (ease-out). */
export function slideAt(from: number, to: number, start: number, now: number): number {
  const p = Math.min(1, Math.max(0, (now - start) / KARAOKE_SLIDE_MS));
  return from + (to - from) * (1 - (1 - p) * (1 - p));
}


export function MicHalo({
  active,
  scheduler,
  hot = hotStore,
}: {
  active: boolean;
  scheduler?: FrameScheduler;
  hot?: HotStore;
}) {
  const ref = useRef<HTMLSpanElement>(null);
  const activeRef = useRef(active);
  activeRef.current = active;
  const dirty = useRef(true);

  useEffect(() => {
    const sched = scheduler ?? pageScheduler();
    let level = 0;
    let lastTick: number | null = null;
    const fresh = (now: number) => hot.lastFrameAt > 0 && now - hot.lastFrameAt < HALO_FRESH_MS;
    const remove = sched.add({
      fps: (now) => (!activeRef.current || !fresh(now) ? 0 : level > 0.15 || hot.micLevel > 0.15 ? HALO_FPS.moving : HALO_FPS.resting),
      dirty: () => dirty.current,
      tick: (now) => {
        dirty.current = false;
        const on = activeRef.current;
        const target = on && fresh(now) ? hot.micLevel : 0;
        level = smoothLevel(level, target, lastTick === null ? 0 : (now - lastTick) / 1000);
        lastTick = now;
        const el = ref.current;
        if (!el) return;
        const l = Math.min(1, Math.max(0, level));
        el.style.transform = `scale(${(1 + 0.45 * l).toFixed(3)})`;
        el.style.opacity = on ? (0.18 + 0.42 * l).toFixed(3) : "0";
      },
    });
    const unsub = hot.subscribe(() => {
      if (activeRef.current && !sched.running) sched.kick();
    });
    return () => {
      unsub();
      remove();
    };
  }, [scheduler, hot]);

  useEffect(() => {
    dirty.current = true;
    (scheduler ?? pageScheduler()).kick();
  }, [active, scheduler]);

  return <span ref={ref} aria-hidden className="mrm-whalo" />;
}

export function MicButton({ mic, size, onToggle }: { mic: MicState; size: 40 | 48; onToggle: () => void }) {
  const { icon, live } = micIconFor(mic);
  const label = mic === "muted" ? W.mic.unmute : W.mic.mute;
  return (
    <span className={cn("mrm-wmic-wrap", size === 48 ? "size-12" : "size-10")} data-tone={mic === "ptt-hold" ? "coral" : "mint"}>
      <MicHalo active={live} />
      <button
        type="button"
        className="mrm-wmic chamfer-sm"
        data-mic={mic}
        aria-pressed={mic === "muted"}
        aria-label={label}
        title={label}
        onClick={onToggle}
      >
        <Icon name={icon} size={size >= 48 ? "m" : "s"} />
      </button>
    </span>
  );
}

export function ElapsedTimer({ startedAt, className }: { startedAt: number | null; className?: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (startedAt === null) return;
    const write = () => {
      if (ref.current) ref.current.textContent = elapsedClock(Date.now() - startedAt);
    };
    write();
    const timer = setInterval(write, 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  if (startedAt === null) return null;
  return <span ref={ref} aria-label={W.work.elapsed} className={cn("font-mono tabular-nums", className)} />;
}

export function ScanBar() {
  return (
    <span aria-hidden className="mrm-wprog mrm-wscan">
      <i />
    </span>
  );
}

export function KaraokeLine({
  line,
  inPill,
  scheduler,
  hot = hotStore,
}: {
  line: Extract<WidgetLine, { kind: "karaoke" }>;
  inPill: boolean;
  scheduler?: FrameScheduler;
  hot?: HotStore;
}) {
  const words = useMemo(() => line.text.split(/\s+/).filter((w) => w !== ""), [line.text]);
  const boxRef = useRef<HTMLSpanElement>(null);
  const rowRef = useRef<HTMLSpanElement>(null);

  useLayoutEffect(() => {
    const sched = scheduler ?? pageScheduler();
    let count = -1;
    let lastCount = 0;
    // The row's slide: where it stands, where it goes, and from where and when it set out.
    let shown = 0;
    let target = 0;
    let from = 0;
    let start = 0;
    const sliding = () => shown !== target;
    const slide = (now: number) => {
      if (!sliding()) return;
      shown = now - start >= KARAOKE_SLIDE_MS ? target : slideAt(from, target, start, now);
      if (rowRef.current) rowRef.current.style.transform = `translateX(${-shown}px)`;
    };
    const allLit = () => count >= words.length || line.cutAt !== null;
    const draw = (n: number, now: number) => {
      const row = rowRef.current;
      if (!row) return;
      const spans = row.children;
      for (let i = 0; i < spans.length; i++) {
        if (i < n) spans[i].setAttribute("data-on", "");
        else spans[i].removeAttribute("data-on");
      }
      const box = boxRef.current;
      if (!inPill || !box) return;
      const last = n > 0 ? (spans[n - 1] as HTMLElement) : null;
      const right = last ? last.offsetLeft + last.offsetWidth : 0;
      const starts = Array.from(spans, (w) => (w as HTMLElement).offsetLeft);
      const shift = wordAlignedShift(karaokeShift(right, box.clientWidth, row.scrollWidth), starts);
      if (shift !== target) {
        // The first placement stands at once, and every one with reduced motion; later ones slide from
        // wherever the row is.
        if (count < 0 || prefersReducedMotion()) shown = shift;
        else {
          from = shown;
          start = now;
        }
        target = shift;
        row.style.transform = `translateX(${-shown}px)`;
      }
      // The cut ends fade, so the line reads as sliding rather than clipped.
      box.toggleAttribute("data-clip-start", shift > 0);
      box.toggleAttribute("data-clip-end", row.scrollWidth - shift > box.clientWidth + 1);
    };
    const remove = sched.add({
      fps: () => (sliding() ? KARAOKE_SLIDE_FPS : count >= 0 && allLit() ? 0 : KARAOKE_FPS),
      dirty: () => count < 0,
      tick: (now) => {
        slide(now);
        const n = litWords(line, words.length, hot.tts, hot.ttsPositionMs(line.utteranceId, now), lastCount, spokenWordCount);
        lastCount = n;
        if (n !== count) draw(n, now);
        count = n;
      },
    });
    const unsub = hot.subscribe(() => {
      if (!allLit() && !sched.running) sched.kick();
    });
    return () => {
      unsub();
      remove();
    };
  }, [line, words, inPill, scheduler, hot]);

  return (
    <span ref={boxRef} className={cn("mrm-wkaraoke", inPill && "mrm-wkaraoke-pill")}>
      <span ref={rowRef} className="mrm-wkaraoke-row">
        {words.map((w, i) => (
          <Fragment key={i}>
            <span className="mrm-wword">{w}</span>
            {i < words.length - 1 ? " " : null}
          </Fragment>
        ))}
      </span>
    </span>
  );
}

/** The one line of text of the pill and the card. */
export function LineView({ line, inPill }: { line: WidgetLine; inPill: boolean }) {
  if (line.kind === "karaoke") return <KaraokeLine key={`${line.utteranceId}\u0000${line.text}`} line={line} inPill={inPill} />;
  if (line.kind === "you") {
    const stable = line.text.slice(0, line.stableChars);
    const rest = line.text.slice(line.stableChars);
    return (
      <span className={cn("mrm-wyou", inPill && "mrm-wyou-pill")} data-line="you">
        <span>
          “{stable}
          <span className="text-muted-foreground">{rest}</span>
          {line.final ? "”" : "…"}
        </span>
      </span>
    );
  }
  const why = line.kind === "muted" ? line.why : undefined;
  return (
    <span title={why} className={cn("mrm-wtext", inPill && "truncate", line.kind === "muted" && "text-muted-foreground")} data-line={line.kind}>
      {/* The pill's short line leaves the reason to its tooltip; a screen reader hears the reason. */}
      {inPill && why ? (
        <>
          <span aria-hidden>{line.text}</span>
          <span className="sr-only">{why}</span>
        </>
      ) : (
        (why ?? line.text)
      )}
    </span>
  );
}
