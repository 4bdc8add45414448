// The composer's text kept in the page's session storage, so a reload of the page (the same window)
// shows what the user typed and does not add again the application's words it had added already.
// A snapshot of another conversation keeps the entry's text, not its spans. Storage that refuses (full,
// disabled) never stops the composer, which lives in the mirror: only a reload then loses the text.
import { EMPTY_COMPOSER, MAX_DRAFT_SPANS, type ComposerText, type DraftSpan } from "./composer";
import type { SessionState, SessionStore } from "./session";

export const KEPT_COMPOSER_KEY = "mrm.composer.v1";
/** The longest text kept, in UTF-16 units; a longer one keeps its beginning. */
export const KEPT_COMPOSER_MAX_CHARS = 65_536;
/** A stored entry longer than this is not read (ours, escaped, stays well below). */
const KEPT_ENTRY_MAX_CHARS = 8 * KEPT_COMPOSER_MAX_CHARS;

export interface KeptComposer {
  conversation: number;
  composer: ComposerText;
  /** The number of the last words the application gave that the page has added. */
  added: number;
}

export type TextStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** The page's session storage; memory where the page has none (disabled, refused to it). */
export function pageStorage(session: () => TextStorage | undefined = () => globalThis.sessionStorage): TextStorage {
  try {
    const s = session();
    if (s) return s;
  } catch {
    // Refused to the page: memory below.
  }
  const memory = new Map<string, string>();
  return {
    getItem: (key) => memory.get(key) ?? null,
    setItem: (key, value) => void memory.set(key, value),
    removeItem: (key) => void memory.delete(key),
  };
}

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 0xffffffff;

/** The entry when it has our shape and bounds; none otherwise. */
export function parseKept(text: string | null): KeptComposer | null {
  if (text === null || text.length > KEPT_ENTRY_MAX_CHARS) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null) return null;
  const r = v as Record<string, unknown>;
  if (!isCount(r.conversation) || !isCount(r.added) || typeof r.text !== "string" || r.text.length > KEPT_COMPOSER_MAX_CHARS)
    return null;
  const spans: DraftSpan[] = [];
  if (Array.isArray(r.spans)) {
    // In order and apart, within the text, as the composer keeps them.
    let from = 0;
    for (const s of r.spans.slice(-MAX_DRAFT_SPANS) as Record<string, unknown>[]) {
      if (!s || !isCount(s.draft) || !isCount(s.start) || !isCount(s.end) || s.start < from || s.start > s.end || s.end > r.text.length)
        return null;
      spans.push({ draft: s.draft, start: s.start, end: s.end });
      from = s.end;
    }
  }
  return { conversation: r.conversation, added: r.added, composer: { text: r.text, spans } };
}

export function serializeKept(k: KeptComposer): string {
  let { text, spans } = k.composer;
  if (text.length > KEPT_COMPOSER_MAX_CHARS) {
    let cut = KEPT_COMPOSER_MAX_CHARS;
    // Never half of a character.
    if (/[\uD800-\uDBFF]/.test(text[cut - 1])) cut--;
    text = text.slice(0, cut);
    spans = spans.filter((s) => s.end <= cut);
  }
  return JSON.stringify({ conversation: k.conversation, added: k.added, text, spans });
}

/**
 * Gives the page's mirror, before its first snapshot, the text kept by the page it replaces, and
 * keeps the text from then on. Returns the end of the keeping.
 */
export function keepComposer(store: SessionStore, storage: TextStorage = pageStorage()): () => void {
  const read = () => {
    try {
      return parseKept(storage.getItem(KEPT_COMPOSER_KEY));
    } catch {
      return null;
    }
  };
  const kept = read();
  if (kept && !store.getState().synced)
    store.setState({ composer: kept.composer, composerAdded: kept.added, conversation: kept.conversation });
  const put = (k: KeptComposer) => {
    try {
      storage.setItem(KEPT_COMPOSER_KEY, serializeKept(k));
      return true;
    } catch {
      return false;
    }
  };
  const write = (s: SessionState) => {
    if (!s.synced || s.conversation === null) return;
    const k = { conversation: s.conversation, composer: s.composer, added: s.composerAdded };
    // Storage that refuses the text (full) keeps at least which words were added: a reload must not
    // add them again, nor bring back an older entry's text.
    if (put(k) || put({ ...k, composer: EMPTY_COMPOSER })) return;
    try {
      storage.removeItem(KEPT_COMPOSER_KEY);
    } catch {
      // Nothing kept: a reload starts from the snapshot alone.
    }
  };
  return store.subscribe((s, was) => {
    if (s.composer !== was.composer || s.composerAdded !== was.composerAdded || s.conversation !== was.conversation || s.synced !== was.synced)
      write(s);
  });
}
