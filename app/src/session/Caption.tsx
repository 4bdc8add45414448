// The stage's large caption: what Wisp says (lit word by word as it is heard), what the user says
// (interim words greyed), or a hint of what to do next.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { Icon } from "../icons/Icon";
import { pageScheduler, type FrameScheduler } from "../persona/scheduler";
import { hotStore, spokenWordCount, type HotStore } from "../store/hot";
import { sessionStore, type SessionStore } from "../store/session";
import { Texts } from "../texts/texts";
import { cn } from "../util/cn";
import { sameCaption, type CaptionModel } from "./stage";

const C = Texts.session.caption;
export const SENT_HOLD_MS = 500;
const LONG_WORDS = 24;
const EDGE_PX = 4;

export const captionWords = (text: string): string[] => {
  const t = text.trim();
  return t === "" ? [] : t.split(/\s+/);
};

/** A final prompt that gives way to anything but another prompt flies out for a moment. */
export function useSentCaption(model: CaptionModel): { shown: CaptionModel; sent: boolean } {
  const prev = useRef<CaptionModel | null>(null);
  const [held, setHeld] = useState<CaptionModel | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useLayoutEffect(() => {
    const before = prev.current;
    if (sameCaption(before, model)) return;
    prev.current = model;
    if (before && before.kind === "you" && before.final && model.kind !== "you") {
      if (timer.current) clearTimeout(timer.current);
      setHeld(before);
      timer.current = setTimeout(() => {
        timer.current = null;
        setHeld(null);
      }, SENT_HOLD_MS);
    } else if (model.kind !== "hint") {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      setHeld(null);
    }
  }, [model]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return held ? { shown: held, sent: true } : { shown: model, sent: false };
}

export interface CaptionScroll {
  expanded: boolean;
  overflowing: boolean;
  atEnd: boolean;
  setExpanded(v: boolean): void;
  follow(n: number): void;
  followEnd(): void;
  measure(): void;
}

/** Overflow and end-of-text state of a caption body, and keeping the spoken word in view. */
export function useCaptionScroll(key: string, body: RefObject<HTMLDivElement | null>): CaptionScroll {
  const [expanded, setExpandedState] = useState(false);
  const expandedRef = useRef(false);
  const [overflowing, setOverflowing] = useState(false);
  const [atEnd, setAtEnd] = useState(true);
  const setExpanded = useCallback((v: boolean) => {
    expandedRef.current = v;
    setExpandedState(v);
  }, []);
  useLayoutEffect(() => setExpanded(false), [key, setExpanded]);
  const measure = useCallback(() => {
    const el = body.current;
    if (!el) return;
    setOverflowing(el.scrollHeight > el.clientHeight + EDGE_PX);
    setAtEnd(el.scrollTop + el.clientHeight >= el.scrollHeight - EDGE_PX);
  }, [body]);
  useLayoutEffect(measure);
  useEffect(() => {
    const el = body.current;
    if (!el) return;
    el.addEventListener("scroll", measure, { passive: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      ro?.disconnect();
    };
  }, [body, measure]);
  const follow = useCallback(
    (n: number) => {
      const el = body.current;
      if (!el || expandedRef.current) return;
      const word = el.querySelector<HTMLElement>(`[data-i="${Math.max(0, n - 1)}"]`);
      if (!word) return;
      const top = word.offsetTop;
      const bottom = top + word.offsetHeight;
      if (bottom <= el.scrollTop + el.clientHeight && top >= el.scrollTop) return;
      const to = Math.max(0, top - word.offsetHeight);
      if (Math.abs(to - el.scrollTop) <= 1) return;
      if (typeof el.scrollTo === "function") el.scrollTo({ top: to, behavior: "smooth" });
      else el.scrollTop = to;
    },
    [body],
  );
  const followEnd = useCallback(() => {
    const el = body.current;
    if (el && !expandedRef.current) el.scrollTop = el.scrollHeight;
  }, [body]);
  return { expanded, overflowing, atEnd, setExpanded, follow, followEnd, measure };
}

/**
 * How often the caption reads the speech position until its words are lit: Wisp's rate while speaking,
 * on the page loop, so its reads share Wisp's frames instead of running the page's display frames. A
 * word lit up to one such frame (42 ms) late is not seen.
 */
export const CAPTION_FPS = 24;
/**
 * A lit word brightens over this many of those frames (0.12 s at 24), stepped by the same client: a
 * colour transition would run the page's display frames at their own rate for every word.
 */
export const CAPTION_FADE_FRAMES = 3;

/** Lights the words of a wisp caption as they are heard; classes change in place, nothing redraws. */
export function useKaraoke(
  root: RefObject<HTMLElement | null>,
  utteranceId: string | null,
  words: number,
  cutAtWord: number | null,
  follow: (n: number) => void,
  hot: HotStore = hotStore,
  store: SessionStore = sessionStore,
  scheduler?: FrameScheduler,
): void {
  const followRef = useRef(follow);
  followRef.current = follow;
  useEffect(() => {
    const el = root.current;
    if (!el || utteranceId === null) return;
    let lit = -1;
    // Words brightening, with the fade step each shows (1 .. CAPTION_FADE_FRAMES - 1).
    const fading = new Map<HTMLElement, number>();
    const stepFades = () => {
      for (const [w, step] of fading) {
        if (step + 1 >= CAPTION_FADE_FRAMES) {
          fading.delete(w);
          delete w.dataset.fade;
        } else {
          fading.set(w, step + 1);
          w.dataset.fade = String(step + 1);
        }
      }
    };
    const light = (c: number, fade: boolean) => {
      if (c === lit) return;
      const was = lit;
      lit = c;
      el.querySelectorAll<HTMLElement>(".w").forEach((w) => {
        const i = Number(w.dataset.i);
        w.classList.toggle("on", i < c);
        if (fade && i >= was && i < c && CAPTION_FADE_FRAMES > 1) {
          fading.set(w, 1);
          w.dataset.fade = "1";
        }
      });
      el.dataset.spoken = String(c);
      followRef.current(c);
    };
    const unfade = () => {
      for (const w of fading.keys()) delete w.dataset.fade;
      fading.clear();
    };
    if (cutAtWord !== null) {
      light(Math.max(0, Math.min(cutAtWord, words)), false);
      return;
    }
    light(0, false);
    let starts: number[] | null = null;
    let spoke = false;
    const tick = () => {
      const t = hot.tts;
      if (t && t.utteranceId === utteranceId && t.wordStartsMs && t.wordStartsMs.length > 0) starts = t.wordStartsMs;
      const pos = hot.ttsPositionMs(utteranceId);
      // The words' timing is an estimate: once the line has been spoken to its end (the session has
      // left speaking for anything but the user's voice, and this line no longer plays), the rest
      // is lit. A cut comes as cutAtWord and lights only what was heard.
      const phase = store.getState().phase;
      if (phase === "speaking") spoke = true;
      const over = spoke && phase !== "speaking" && phase !== "hearing" && (!t || t.utteranceId !== utteranceId);
      stepFades();
      light(over ? words : Math.max(lit, spokenWordCount(pos, words, starts)), true);
    };
    // Added at 0 lit words, the client draws at once, then at its rate until every word is lit and bright.
    const remove = (scheduler ?? pageScheduler()).add({ fps: () => (lit < words || fading.size > 0 ? CAPTION_FPS : 0), dirty: () => false, tick });
    return () => {
      remove();
      unfade();
    };
  }, [root, utteranceId, words, cutAtWord, hot, store, scheduler]);
}

export const CaptionWords = memo(function CaptionWords({ words, interimFrom = Infinity }: { words: readonly string[]; interimFrom?: number }) {
  return (
    <span aria-hidden="true">
      {words.map((w, i) => (
        <span key={i}>
          {i > 0 ? " " : null}
          <span className={cn("w", i >= interimFrom && "interim")} data-i={i}>
            {w}
          </span>
        </span>
      ))}
    </span>
  );
});

export function CaptionView({ model, compact, sent }: { model: CaptionModel; compact: boolean; sent: boolean }) {
  const root = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const key = model.kind === "wisp" ? `wisp:${model.utteranceId}` : model.kind;
  const scroll = useCaptionScroll(key, body);
  const text = model.kind === "hint" ? "" : model.text;
  const words = captionWords(text);
  useKaraoke(root, model.kind === "wisp" ? model.utteranceId : null, words.length, model.kind === "wisp" ? model.cutAtWord : null, scroll.follow);
  // A prompt keeps its last lines in view while it grows.
  useLayoutEffect(() => {
    if (model.kind === "you") scroll.followEnd();
  }, [model.kind, text, scroll]);

  if (model.kind === "hint") {
    return (
      <div data-kind="hint" className={cn("mrm-caption mx-auto max-w-[700px] px-6 text-center text-faint", compact ? "mt-3 text-[17px]" : "mt-6 text-[19px]")}>
        {model.keycap !== undefined ? (
          <p>
            {Texts.session.hint.pttBefore} <kbd className="mrm-kbd">{model.keycap}</kbd> {Texts.session.hint.pttAfter}
          </p>
        ) : (
          <p>{model.text}</p>
        )}
      </div>
    );
  }
  const long = !compact && words.length > LONG_WORDS;
  const bodyId = `caption-body-${model.kind}`;
  const toggle = !sent && (scroll.overflowing || scroll.expanded);
  const collapse = () => {
    scroll.setExpanded(false);
    requestAnimationFrame(() => scroll.follow(Number(root.current?.dataset.spoken ?? 0)));
  };
  let interimFrom = Infinity;
  if (model.kind === "you" && !model.final) interimFrom = captionWords(text.slice(0, model.stableChars)).length;
  return (
    <div
      ref={root}
      data-kind={model.kind}
      data-sent={sent || undefined}
      data-long={long || undefined}
      data-cut={model.kind === "wisp" && model.cutAtWord !== null ? "" : undefined}
      data-utterance={model.kind === "wisp" ? model.utteranceId : undefined}
      className={cn("mrm-caption mx-auto w-full max-w-[700px] px-6", compact ? "mt-3" : "mt-6")}
    >
      <div className="mb-2 flex items-center gap-3 font-mono text-meta uppercase">
        <span aria-hidden="true" className={model.kind === "you" ? "text-red-text" : "text-blue-text"}>
          {model.kind === "you" ? C.you : C.wisp}
        </span>
        {toggle && (
          <button
            type="button"
            className="ml-auto text-muted-foreground underline-offset-2 hover:text-foreground hover:underline"
            aria-expanded={scroll.expanded}
            aria-controls={bodyId}
            onClick={() => (scroll.expanded ? collapse() : scroll.setExpanded(true))}
          >
            {scroll.expanded ? C.showLess : C.readMore}
          </button>
        )}
      </div>
      <p className="sr-only">{model.kind === "you" ? C.youSaid(text) : C.wispSays(text)}</p>
      <div
        ref={body}
        id={bodyId}
        className={cn(
          "mrm-caption-body font-display font-bold text-foreground",
          compact ? "text-[20px] leading-[1.2]" : long ? "text-[22px] leading-[1.3]" : "text-[30px] leading-[1.08]",
        )}
        data-clamped={!scroll.expanded || undefined}
        data-expanded={scroll.expanded || undefined}
        data-fade={(!scroll.expanded && scroll.overflowing && !scroll.atEnd) || undefined}
      >
        <CaptionWords words={words} interimFrom={interimFrom} />
        {model.kind === "you" && model.final && (
          <span className="mrm-eot ml-3 inline-flex items-center gap-1 align-middle font-mono text-[11px] font-normal text-mint">
            <Icon name="check" size="s" />
            {C.endOfTurn}
          </span>
        )}
        {model.kind === "wisp" && model.cutAtWord !== null && <span className="ml-2 text-red-text">{C.interrupted}</span>}
      </div>
    </div>
  );
}
