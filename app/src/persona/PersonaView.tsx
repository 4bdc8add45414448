// The element that shows Wisp: a square canvas drawn by a PersonaCanvas on the page's scheduler.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { hotStore } from "../store/hot";
import { useSession } from "../store/session";
import type { Tone, WispEmotion } from "../types/records";
import { levelsFor, type AudioSource, type HotLevels } from "./levels";
import { loadEmoteFonts, PersonaCanvas } from "./PersonaCanvas";
import type { Quality } from "./look";
import { pageScheduler, type FrameScheduler } from "./scheduler";
import { DEFAULT_PALETTE, type Motion, type Palette } from "./style";
import { cn } from "../util/cn";
import { useMediaQuery } from "../util/mediaQuery";

export { levelsFor, LEVEL_STALE_MS, type AudioSource } from "./levels";

export interface PersonaViewProps {
  emotion: WispEmotion;
  size: number;
  audio?: AudioSource;
  quality?: Quality;
  tone?: Tone | null;
  motion?: Motion;
  palette?: Palette;
  className?: string;
  /** For tests: the scheduler and level source. */
  scheduler?: FrameScheduler;
  hot?: HotLevels;
}

/** The motion in force: the property, else the setting, else full; the system preference lowers full only. */
export function effectiveMotion(prop: Motion | undefined, setting: unknown, prefersReduced: boolean): Motion {
  const chosen: Motion =
    prop ?? (setting === "full" || setting === "reduced" || setting === "off" ? (setting as Motion) : "full");
  return chosen === "full" && prefersReduced ? "reduced" : chosen;
}

export function usePrefersReducedMotion(): boolean {
  return useMediaQuery("(prefers-reduced-motion: reduce)");
}

function useDevicePixelRatio(): number {
  const read = () => (typeof window !== "undefined" && window.devicePixelRatio) || 1;
  const [dpr, setDpr] = useState(read);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    // The query is for the current ratio; it stops matching when the ratio changes, and is rebuilt.
    const mq = matchMedia(`(resolution: ${dpr}dppx)`);
    const changed = () => setDpr(read());
    mq.addEventListener?.("change", changed);
    return () => mq.removeEventListener?.("change", changed);
  }, [dpr]);
  return dpr;
}

function outOfView(entry: IntersectionObserverEntry): boolean {
  if (entry.isIntersecting) return false;
  const b = entry.boundingClientRect;
  const w = window.innerWidth;
  const h = window.innerHeight;
  return b.width === 0 || b.bottom <= 0 || b.right <= 0 || b.top >= h || b.left >= w;
}

export function PersonaView({
  emotion,
  size,
  audio = "none",
  quality = "main",
  tone = null,
  motion,
  palette = DEFAULT_PALETTE,
  className,
  scheduler,
  hot = hotStore,
}: PersonaViewProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const rendererRef = useRef<PersonaCanvas | null>(null);
  const audioRef = useRef(audio);
  audioRef.current = audio;
  const hotRef = useRef(hot);
  hotRef.current = hot;
  const setting = useSession((s) => (s.settings as { wisp?: { motion?: unknown } }).wisp?.motion);
  const prefersReduced = usePrefersReducedMotion();
  const eff = effectiveMotion(motion, setting, prefersReduced);
  const dpr = useDevicePixelRatio();
  // The settings as they are now: a renderer made again (a new scheduler) starts from these.
  const latest = useRef({ emotion, tone, size, quality, dpr, palette, motion: eff });
  latest.current = { emotion, tone, size, quality, dpr, palette, motion: eff };

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const sched = scheduler ?? pageScheduler();
    const init = latest.current;
    const r = new PersonaCanvas(canvas, {
      size: init.size,
      quality: init.quality,
      emotion: init.emotion,
      tone: init.tone,
      palette: init.palette,
      motion: init.motion,
      dpr: init.dpr,
      onWake: sched.kick,
    });
    rendererRef.current = r;
    void loadEmoteFonts().then(() => rendererRef.current === r && r.invalidate());
    const remove = sched.add({
      fps: (now) => r.desiredFps(now / 1000),
      dirty: () => r.isDirty(),
      tick: (now) => {
        const [tts, mic] = levelsFor(audioRef.current, r.emotion, hotRef.current, now);
        r.frame(now / 1000, tts, mic);
      },
    });
    let observer: IntersectionObserver | null = null;
    if (init.quality === "main" && typeof IntersectionObserver === "function") {
      observer = new IntersectionObserver((entries) => {
        const latest = entries[entries.length - 1];
        if (latest) r.setOffscreen(outOfView(latest));
      });
      observer.observe(canvas);
    }
    return () => {
      observer?.disconnect();
      remove();
      r.dispose();
      rendererRef.current = null;
    };
  }, [scheduler]);

  useEffect(() => {
    rendererRef.current?.setEmotion(emotion, tone ?? null);
  }, [emotion, tone]);
  useEffect(() => {
    rendererRef.current?.resize(size, quality, dpr);
  }, [size, quality, dpr]);
  useEffect(() => {
    rendererRef.current?.setPalette(palette);
  }, [palette]);
  useEffect(() => {
    rendererRef.current?.setMotion(eff);
  }, [eff]);

  return (
    <canvas
      ref={canvasRef}
      aria-hidden="true"
      data-emotion={emotion}
      data-motion={eff}
      className={cn("mrm-wisp", className)}
      style={{ width: size, height: size, display: "block" }}
    />
  );
}
