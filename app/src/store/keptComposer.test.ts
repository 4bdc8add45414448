import { describe, expect, it } from "vitest";
import type { ComposerWords } from "../bindings";
import type { SessionSnapshot, UiEvent, UiEventBody } from "../types/records";
import { EMPTY_COMPOSER, editComposer } from "./composer";
import { KEPT_COMPOSER_KEY, KEPT_COMPOSER_MAX_CHARS, keepComposer, pageStorage, parseKept, type TextStorage } from "./keptComposer";
import { changeComposer, createSessionStore, reduceEvent } from "./session";

let n = 0;
const ev = (body: UiEventBody): UiEvent => ({ ...body, seq: ++n }) as UiEvent;

const snapshot = (conversation: number, composer: ComposerWords[]): SessionSnapshot => ({
  phase: "listening",
  mic: "live",
  mode: "handsfree",
  engine: { kind: "deepgram", stt: "Deepgram Flux", tts: "Flux TTS", latencyMs: null, voice: null },
  transcript: [],
  settings: { schemaVersion: 1 },
  screen: "session",
  conversation,
  composer,
});

/** The window's session storage, which outlives its page's loads. */
function windowStorage(): TextStorage & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) };
}

/** A page load: its mirror keeps the composer in `storage` and takes the application's events. */
function load(storage: TextStorage) {
  const store = createSessionStore();
  keepComposer(store, storage);
  const take = (body: UiEventBody) => store.setState(reduceEvent(store.getState(), ev(body), 0), true);
  const type = (text: string) => changeComposer((c) => editComposer(c, text), store);
  return { store, take, type, text: () => store.getState().composer.text };
}

const words: ComposerWords[] = [
  { id: 4, text: "fix th", draft: 2 },
  { id: 5, text: "e bug", draft: 2, revised: "fix the bug" },
];

describe("the composer across page loads", () => {
  it("a reload shows the text as it was and adds only the words that came since", () => {
    const storage = windowStorage();
    const first = load(storage);
    first.take({ type: "snapshot", state: snapshot(3, [words[0]]) });
    first.take({ type: "composerDraft", ...words[1] });
    first.type(`please ${first.text()}`);
    expect(first.text()).toBe("please fix the bug");

    const second = load(storage);
    expect(second.store.getState().synced).toBe(false);
    second.take({ type: "snapshot", state: snapshot(3, [...words, { id: 6, text: "and the docs", draft: 3 }]) });
    expect(second.text()).toBe("please fix the bug and the docs");
    // The spans came back with the text: the new turn's final still takes its words' place.
    second.take({ type: "composerDraft", text: "", draft: 3, revised: "and the README", id: 7 });
    expect(second.text()).toBe("please fix the bug and the README");
    second.take({ type: "composerDraft", text: "and the README", id: 7 });
    expect(load(storage).store.getState().composerAdded).toBe(7);
  });

  it("after a send or a new conversation a reload brings no sent words back", () => {
    const storage = windowStorage();
    const first = load(storage);
    first.take({ type: "snapshot", state: snapshot(3, words) });
    changeComposer(() => EMPTY_COMPOSER, first.store);
    const second = load(storage);
    second.take({ type: "snapshot", state: snapshot(3, words) });
    expect(second.text()).toBe("");

    // A new conversation while the page is there: its words count on, the last one's stay added.
    second.type("typed");
    second.take({ type: "transcriptClear" });
    second.take({ type: "composerDraft", text: "new words", id: 6 });
    second.type("new words, typed");
    const resync = snapshot(4, [{ id: 6, text: "new words" }]);
    second.take({ type: "snapshot", state: resync });
    expect(second.text()).toBe("new words, typed");
    const third = load(storage);
    third.take({ type: "snapshot", state: resync });
    expect(third.text()).toBe("new words, typed");
  });

  it("a conversation begun while the page was away keeps the typed text, not its spans, and adds all of its words", () => {
    const storage = windowStorage();
    const first = load(storage);
    first.take({ type: "snapshot", state: snapshot(3, [words[0]]) });
    first.type(`${first.text()} half a thought`);
    const second = load(storage);
    second.take({ type: "snapshot", state: snapshot(4, [{ id: 2, text: "other words" }]) });
    expect(second.store.getState().composer).toEqual({ text: "fix th half a thought other words", spans: [] });
    expect(second.store.getState().composerAdded).toBe(2);
    // A resync that finds another conversation keeps it too, as its clear does.
    second.take({ type: "snapshot", state: snapshot(5, []) });
    expect(second.text()).toBe("fix th half a thought other words");
  });

  it("storage that throws leaves the composer working and never brings back an older entry", () => {
    const refused = (): TextStorage => {
      throw new Error("SecurityError");
    };
    const none = load(pageStorage(refused));
    none.take({ type: "snapshot", state: snapshot(3, words) });
    none.type("still typed");
    expect(none.text()).toBe("still typed");

    // Full: the text no longer fits, the mark still does.
    const storage = windowStorage();
    const first = load(storage);
    first.take({ type: "snapshot", state: snapshot(3, [words[0]]) });
    first.type("short");
    const setItem = storage.setItem;
    storage.setItem = (k, v) => {
      if (v.length > 200) throw new DOMException("full", "QuotaExceededError");
      setItem(k, v);
    };
    first.take({ type: "composerDraft", ...words[1], text: "x".repeat(300) });
    expect(first.text()).toContain("short");
    const second = load(storage);
    second.take({ type: "snapshot", state: snapshot(3, words) });
    expect(second.text()).toBe("");

    // Refusing even that: the entry goes, so no older one comes back.
    storage.setItem = () => {
      throw new DOMException("full", "QuotaExceededError");
    };
    second.type("lost on reload only");
    expect(second.text()).toBe("lost on reload only");
    expect(storage.map.has(KEPT_COMPOSER_KEY)).toBe(false);
  });

  it("reads back only an entry of its shape and bounds, and keeps at most the longest text", () => {
    const ok = { conversation: 1, added: 2, text: "ab", spans: [{ draft: 1, start: 0, end: 2 }] };
    for (const bad of [
      null,
      "{",
      "[]",
      JSON.stringify({ ...ok, added: -1 }),
      JSON.stringify({ ...ok, text: 7 }),
      JSON.stringify({ ...ok, spans: [{ draft: 1, start: 1, end: 3 }] }),
      JSON.stringify({ ...ok, spans: [ok.spans[0], { draft: 2, start: 1, end: 2 }] }),
      JSON.stringify({ ...ok, text: "a".repeat(KEPT_COMPOSER_MAX_CHARS + 1) }),
    ])
      expect(parseKept(bad)).toBeNull();
    expect(parseKept(JSON.stringify(ok))?.composer).toEqual({ text: "ab", spans: [{ draft: 1, start: 0, end: 2 }] });

    const storage = windowStorage();
    const page = load(storage);
    page.take({ type: "snapshot", state: snapshot(1, []) });
    page.type("a".repeat(KEPT_COMPOSER_MAX_CHARS - 1) + "😀 and more");
    const kept = parseKept(storage.map.get(KEPT_COMPOSER_KEY)!);
    expect(kept?.composer.text).toBe("a".repeat(KEPT_COMPOSER_MAX_CHARS - 1));
  });
});
