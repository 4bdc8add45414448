// The composer's text with the spans of it that spoken turns put there: a turn's late final sets its
// words in place of the first ones ("fix th" becomes "fix the bug") while the user has left them as
// they came. Words the user typed or changed are never overwritten.
import type { ComposerWords } from "../bindings";

/** Words the application gives the composer: `text` to add, or a turn's `revised` words. */
export interface DraftWords {
  text: string;
  /** The spoken turn they come from, when its late end may revise them. */
  draft: number | null;
  /** That turn's words as now heard, in place of those it gave; `text` is what they lack. */
  revised: string | null;
}

/** Where a turn's words stand in the composer's text, in UTF-16 units. */
export interface DraftSpan {
  draft: number;
  start: number;
  end: number;
}

export interface ComposerText {
  text: string;
  spans: readonly DraftSpan[];
}

export const EMPTY_COMPOSER: ComposerText = { text: "", spans: [] };

/** Turns whose words a late final may still revise, at most this many: older ones' words stay as
 *  they are and their finals add what they lack. */
export const MAX_DRAFT_SPANS = 32;

export function draftWords(event: Pick<ComposerWords, "text" | "draft" | "revised">): DraftWords {
  const revised = event.revised ?? null;
  return { text: event.text, draft: event.draft ?? null, revised: revised !== null && revised.trim() !== "" ? revised : null };
}

/** `typed` with `draft` after it: what the user typed is kept, never replaced. */
export function joinDraft(typed: string, draft: string): string {
  if (draft.trim() === "") return typed;
  if (typed.trim() === "") return draft;
  return /\s$/.test(typed) ? typed + draft : `${typed} ${draft}`;
}

/** `then` after `first`, as `joinDraft` joins them, each keeping its spans. */
export function joinComposer(first: ComposerText, then: ComposerText): ComposerText {
  const text = joinDraft(first.text, then.text);
  if (text === first.text) return first;
  if (text === then.text) return then;
  const by = text.length - then.text.length;
  return { text, spans: [...first.spans, ...then.spans.map((s) => ({ ...s, start: s.start + by, end: s.end + by }))] };
}

/** The words put in the composer: a revision in place of its turn's words while they are there as
 *  given, anything else after what is there. */
export function addDraft(c: ComposerText, w: DraftWords): ComposerText {
  const at = w.draft === null ? -1 : c.spans.findIndex((s) => s.draft === w.draft);
  if (w.revised !== null && at >= 0) {
    const span = c.spans[at];
    const by = w.revised.length - (span.end - span.start);
    return {
      text: c.text.slice(0, span.start) + w.revised + c.text.slice(span.end),
      spans: c.spans.map((s, i) =>
        i === at ? { ...s, end: s.end + by } : s.start >= span.end ? { ...s, start: s.start + by, end: s.end + by } : s,
      ),
    };
  }
  const own = w.draft !== null && w.revised === null && w.text.trim() !== "";
  const spans = own ? [{ draft: w.draft!, start: 0, end: w.text.length }] : [];
  const joined = joinComposer(c, { text: w.text, spans });
  return joined.spans.length > MAX_DRAFT_SPANS ? { ...joined, spans: joined.spans.slice(-MAX_DRAFT_SPANS) } : joined;
}

/** The user changed the text to `next`: a turn's words the change touches are the user's now and
 *  are never revised; the others move with the change. */
export function editComposer(c: ComposerText, next: string): ComposerText {
  const prev = c.text;
  if (next === prev) return c;
  // The change replaced prev[from, to) with `put`.
  let from = 0;
  while (from < prev.length && from < next.length && prev[from] === next[from]) from++;
  let tail = 0;
  while (tail < prev.length - from && tail < next.length - from && prev[prev.length - 1 - tail] === next[next.length - 1 - tail]) tail++;
  const to = prev.length - tail;
  const put = next.slice(from, next.length - tail);
  const by = next.length - prev.length;
  const spans: DraftSpan[] = [];
  for (const s of c.spans) {
    // Text typed at a span's edge is beside its words when a space stands between them.
    const before = to < s.start || (from === to && to === s.start && /\s$/.test(put));
    const after = from > s.end || (from === to && from === s.end && /^\s/.test(put));
    if (before) spans.push({ ...s, start: s.start + by, end: s.end + by });
    else if (after) spans.push(s);
  }
  return { text: next, spans };
}
