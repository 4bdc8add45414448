// The page's side of Wisp's worker: hands a canvas over, forwards what the page knows (emotion, size,
// palette, motion, visibility, the hot levels) and reads pixels back for the browser tests. Browsers
// that cannot draw in a worker keep Wisp on the page; nothing is sent there.
import { hotStore } from "../store/hot";
import type { Tone, WispEmotion } from "../types/records";
import type { AudioSource } from "./levels";
import type { Quality } from "./look";
import { EMOTE_FAMILIES } from "./PersonaCanvas";
import { watchPageHidden } from "./scheduler";
import type { Motion, Palette } from "./style";
import type { FaceSource, FromWorker, ToWorker, WispSetup } from "./wisp-protocol";

/** A worker that has not answered by then is given up, and Wisp drawn on the page. */
export const READY_TIMEOUT_MS = 5000;

/** Whether this page could hand a canvas to a worker; the worker itself answers for its side. */
export function canDrawInWorker(): boolean {
  return (
    typeof Worker === "function" &&
    typeof OffscreenCanvas === "function" &&
    typeof HTMLCanvasElement === "function" &&
    "transferControlToOffscreen" in HTMLCanvasElement.prototype
  );
}

// CSSRule's type numbers; not every engine names the rule classes as globals.
const CSS_IMPORT_RULE = 3;
const CSS_FONT_FACE_RULE = 5;

const unquote = (s: string) => s.trim().replace(/^(['"])(.*)\1$/, "$2");

/** The page's `@font-face` rules for the emotes' families, their URLs made absolute. */
export function emoteFaces(doc: Document = document): FaceSource[] {
  const families = new Set(EMOTE_FAMILIES);
  const out = new Map<string, FaceSource>();
  const walk = (rules: CSSRuleList, base: string) => {
    for (const rule of Array.from(rules)) {
      if (rule.type === CSS_IMPORT_RULE) {
        const sheet = (rule as CSSImportRule).styleSheet;
        if (sheet) read(sheet);
      } else if (rule.type === CSS_FONT_FACE_RULE) {
        const st = (rule as CSSFontFaceRule).style;
        const family = unquote(st.getPropertyValue("font-family"));
        const src = st.getPropertyValue("src");
        if (!families.has(family) || !src) continue;
        const source = src.replace(/url\(\s*(['"]?)(.*?)\1\s*\)/g, (_, _q, u: string) => `url("${new URL(u, base).href}")`);
        const descriptors: FontFaceDescriptors = {};
        const take = (prop: string, key: "style" | "weight" | "stretch" | "unicodeRange" | "display") => {
          const v = st.getPropertyValue(prop).trim();
          if (v) (descriptors as Record<string, string>)[key] = v;
        };
        take("font-style", "style");
        take("font-weight", "weight");
        take("font-stretch", "stretch");
        take("unicode-range", "unicodeRange");
        take("font-display", "display");
        out.set(JSON.stringify([family, source, descriptors]), { family, source, descriptors });
      } else if ("cssRules" in rule) {
        walk((rule as CSSGroupingRule).cssRules, base);
      }
    }
  };
  const read = (sheet: CSSStyleSheet) => {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      return; // another origin's sheet: never ours
    }
    walk(rules, sheet.href ?? doc.baseURI);
  };
  for (const sheet of Array.from(doc.styleSheets)) read(sheet);
  return [...out.values()];
}

/** One Wisp drawn by the worker. */
export class RemoteWisp {
  private sent: Partial<Record<ToWorker["type"], string>> = {};
  private releaseTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly host: WispWorker,
    readonly id: number,
    readonly canvas: HTMLCanvasElement,
    private audioNow: AudioSource,
  ) {}

  get audio(): AudioSource {
    return this.audioNow;
  }

  // A message repeating the last of its kind changes nothing in the worker and is not sent.
  private quiet = false;
  private send(m: Exclude<ToWorker, { type: "init" | "add" | "pause" | "hot" | "pixels" }>): void {
    const key = JSON.stringify(m);
    if (this.sent[m.type] === key) return;
    this.sent[m.type] = key;
    if (!this.quiet) this.host.post(m);
  }

  setEmotion(emotion: WispEmotion, tone: Tone | null = null): void {
    this.send({ type: "emotion", id: this.id, emotion, tone });
  }
  resize(size: number, quality: Quality, dpr: number): void {
    this.send({ type: "resize", id: this.id, size, quality, dpr });
  }
  setPalette(palette: Palette): void {
    this.send({ type: "palette", id: this.id, palette });
  }
  setMotion(motion: Motion): void {
    this.send({ type: "motion", id: this.id, motion });
  }
  setOffscreen(flag: boolean): void {
    this.send({ type: "offscreen", id: this.id, flag });
  }
  setAudio(audio: AudioSource): void {
    this.audioNow = audio;
    this.send({ type: "audio", id: this.id, audio });
  }
  /** Applies every setting, sending only what changed; `known`: the worker has them already. */
  apply(s: WispSetup, known = false): void {
    this.quiet = known;
    this.setEmotion(s.emotion, s.tone);
    this.resize(s.size, s.quality, s.dpr);
    this.setPalette(s.palette);
    this.setMotion(s.motion);
    this.setAudio(s.audio);
    this.quiet = false;
  }

  /**
   * Ends this Wisp a moment later: a component mounted again at once on the same canvas (as React's
   * development checks do) takes it back, since a canvas can be handed over only once.
   */
  release(): void {
    this.releaseTimer ??= setTimeout(() => this.host.forget(this), 0);
  }
  /** @internal */
  reclaim(): void {
    if (this.releaseTimer !== null) clearTimeout(this.releaseTimer);
    this.releaseTimer = null;
  }
}

export class WispWorker {
  private nextId = 1;
  private nextAsk = 1;
  private readonly byCanvas = new Map<HTMLCanvasElement, RemoteWisp>();
  private readonly asks = new Map<number, (d: ImageData | null) => void>();
  private listening = false;

  constructor(private readonly worker: Worker) {
    worker.addEventListener("message", (e: MessageEvent<FromWorker>) => {
      const m = e.data;
      if (m.type !== "pixels") return;
      const done = this.asks.get(m.ask);
      this.asks.delete(m.ask);
      done?.(m.data ? new ImageData(new Uint8ClampedArray(m.data), m.width, m.height) : null);
    });
    watchPageHidden((reason, flag) => this.post({ type: "pause", reason, flag }));
  }

  /** @internal */
  post(m: ToWorker, transfer: Transferable[] = []): void {
    this.worker.postMessage(m, transfer);
  }

  /** The Wisp drawn on `canvas`, which is handed to the worker the first time. */
  attach(canvas: HTMLCanvasElement, setup: WispSetup): RemoteWisp {
    const had = this.byCanvas.get(canvas);
    if (had) {
      had.reclaim();
      had.apply(setup);
      return had;
    }
    const w = new RemoteWisp(this, this.nextId++, canvas, setup.audio);
    const off = canvas.transferControlToOffscreen();
    this.post({ type: "add", id: w.id, canvas: off, setup }, [off]);
    w.apply(setup, true);
    this.byCanvas.set(canvas, w);
    this.listen();
    return w;
  }

  /** @internal */
  forget(w: RemoteWisp): void {
    if (this.byCanvas.get(w.canvas) !== w) return;
    this.byCanvas.delete(w.canvas);
    this.post({ type: "remove", id: w.id });
  }

  owns(canvas: HTMLCanvasElement): RemoteWisp | undefined {
    return this.byCanvas.get(canvas);
  }

  pixels(w: RemoteWisp): Promise<ImageData | null> {
    const ask = this.nextAsk++;
    return new Promise((ok) => {
      this.asks.set(ask, ok);
      this.post({ type: "pixels", id: w.id, ask });
    });
  }

  // Levels go over only while some Wisp listens to them.
  private listen(): void {
    if (this.listening) return;
    this.listening = true;
    hotStore.subscribe(() => {
      for (const w of this.byCanvas.values()) {
        if (w.audio !== "none") {
          this.post({ type: "hot", mic: hotStore.micLevel, tts: hotStore.ttsLevel });
          return;
        }
      }
    });
  }
}

let known: WispWorker | null | undefined;
let starting: Promise<WispWorker | null> | null = null;

/** The worker once it answered: undefined while it starts, null where Wisp is drawn on the page. */
export function wispWorkerNow(): WispWorker | null | undefined {
  return known;
}

/** Starts the page's one Wisp worker; resolves null where Wisp has to be drawn on the page. */
export function wispWorker(): Promise<WispWorker | null> {
  if (starting) return starting;
  if (!canDrawInWorker()) {
    known = null;
    return (starting = Promise.resolve(null));
  }
  starting = new Promise<WispWorker | null>((resolve) => {
    let worker: Worker;
    try {
      worker = new Worker(new URL("./wisp.worker.ts", import.meta.url), { type: "module", name: "wisp" });
    } catch (e) {
      console.warn("Wisp's worker cannot start; drawing on the page:", e);
      resolve(null);
      return;
    }
    const give = (host: WispWorker | null, why?: string) => {
      clearTimeout(timer);
      worker.removeEventListener("message", onReady);
      worker.removeEventListener("error", onError);
      if (!host) {
        worker.terminate();
        if (why) console.warn(`Wisp's worker ${why}; drawing on the page`);
      }
      resolve(host);
    };
    const onReady = (e: MessageEvent<FromWorker>) => {
      if (e.data.type !== "ready") return;
      // A worker without what drawing needs is this browser's make, not a fault: only faults are told.
      give(e.data.ok ? new WispWorker(worker) : null, e.data.fault);
    };
    const onError = (e: ErrorEvent) => give(null, `failed: ${e.message || "it did not load"}`);
    const timer = setTimeout(() => give(null, "did not answer"), READY_TIMEOUT_MS);
    worker.addEventListener("message", onReady);
    worker.addEventListener("error", onError);
    worker.postMessage({ type: "init", faces: emoteFaces() } satisfies ToWorker);
  }).then((host) => (known = host));
  return starting;
}

/** What is on a Wisp's canvas, wherever it is drawn: for the browser tests. */
export async function readWispPixels(canvas: HTMLCanvasElement): Promise<ImageData | null> {
  const remote = known?.owns(canvas);
  if (remote) return known!.pixels(remote);
  const g = canvas.getContext("2d");
  return g ? g.getImageData(0, 0, canvas.width, canvas.height) : null;
}
