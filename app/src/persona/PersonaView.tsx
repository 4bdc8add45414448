// The element that shows Wisp: a square canvas drawn by a PersonaCanvas on the page's scheduler, or in
// Wisp's worker.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { hotStore } from "../store/hot";
import { useSession } from "../store/session";
import type { Tone, WispEmotion } from "../types/records";
import { levelsFor, type AudioSource, type HotLevels } from "./levels";
import { loadEmoteFonts, PersonaCanvas } from "./PersonaCanvas";
import type { Quality } from "./look";
import { pageScheduler, type FrameScheduler } from "./scheduler";
import { DEFAULT_PALETTE, type Motion, type Palette } from "./style";
import { canDrawInWorker, wispWorker, wispWorkerNow, type WispWorker } from "./wisp-host";
import type { WispSetup } from "./wisp-protocol";
import { cn } from "../util/cn";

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
  /** For tests: the scheduler and level source; either keeps the drawing on the page. */
  scheduler?: FrameScheduler;
  hot?: HotLevels;
  /**
   * Where the frames are drawn: on the page (the default), or in Wisp's worker where the browser can
   * draw there. Not the default: in Chromium a worker's canvas clips without anti-aliasing, so the open
   * mouth's edges differ a little, and in WebKitGTK the worker costs more than the page (docs/perf.md).
   */
  drawIn?: "page" | "worker";
}

/** What the component tells a renderer, on the page or in the worker. */
interface Drawer {
  setEmotion(emotion: WispEmotion, tone: Tone | null): void;
  resize(size: number, quality: Quality, dpr: number): void;
  setPalette(palette: Palette): void;
  setMotion(motion: Motion): void;
  setOffscreen(flag: boolean): void;
  setAudio?(audio: AudioSource): void;
}

/** The motion in force: the property, else the setting, else full; the system preference lowers full only. */
export function effectiveMotion(prop: Motion | undefined, setting: unknown, prefersReduced: boolean): Motion {
  const chosen: Motion =
    prop ?? (setting === "full" || setting === "reduced" || setting === "off" ? (setting as Motion) : "full");
  return chosen === "full" && prefersReduced ? "reduced" : chosen;
}

export function usePrefersReducedMotion(): boolean {
  const query = "(prefers-reduced-motion: reduce)";
  const [on, setOn] = useState(() => typeof matchMedia === "function" && matchMedia(query).matches);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const mq = matchMedia(query);
    const read = () => setOn(mq.matches);
    read();
    mq.addEventListener?.("change", read);
    return () => mq.removeEventListener?.("change", read);
  }, []);
  return on;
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
  drawIn = "page",
}: PersonaViewProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const rendererRef = useRef<Drawer | null>(null);
  const audioRef = useRef(audio);
  audioRef.current = audio;
  const hotRef = useRef(hot);
  hotRef.current = hot;
  const setting = useSession((s) => (s.settings as { wisp?: { motion?: unknown } }).wisp?.motion);
  const prefersReduced = usePrefersReducedMotion();
  const eff = effectiveMotion(motion, setting, prefersReduced);
  const dpr = useDevicePixelRatio();
  // The settings as they are now: a renderer made once the worker has answered starts from these.
  const latest = useRef<WispSetup>(null as never);
  latest.current = { emotion, tone, size, quality, dpr, palette, motion: eff, audio };
  const offload = drawIn === "worker" && scheduler === undefined && hot === hotStore && canDrawInWorker();

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const quality = latest.current.quality;
    let stop: (() => void) | null = null;
    let ended = false;

    const onPage = (): (() => void) => {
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
      return () => {
        remove();
        r.dispose();
      };
    };
    const inWorker = (host: WispWorker): (() => void) => {
      const w = host.attach(canvas, latest.current);
      rendererRef.current = w;
      return () => w.release();
    };
    const start = (host: WispWorker | null) => {
      stop = host ? inWorker(host) : onPage();
      observer?.observe(canvas);
    };

    let observer: IntersectionObserver | null = null;
    if (quality === "main" && typeof IntersectionObserver === "function") {
      observer = new IntersectionObserver((entries) => {
        const latestEntry = entries[entries.length - 1];
        if (latestEntry) rendererRef.current?.setOffscreen(outOfView(latestEntry));
      });
    }
    const now = offload ? wispWorkerNow() : null;
    if (now !== undefined) start(now);
    else void wispWorker().then((host) => ended || start(host));
    return () => {
      ended = true;
      observer?.disconnect();
      stop?.();
      rendererRef.current = null;
    };
  }, [scheduler, offload]);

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
  useEffect(() => {
    rendererRef.current?.setAudio?.(audio);
  }, [audio]);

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
