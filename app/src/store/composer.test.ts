import { describe, expect, it } from "vitest";
import { addDraft, editComposer, EMPTY_COMPOSER, joinComposer, MAX_DRAFT_SPANS, type ComposerText, type DraftWords } from "./composer";

const words = (text: string, draft: number | null = null, revised: string | null = null): DraftWords => ({ text, draft, revised });
// What the user types: each keystroke one change of the whole text, as the text box reports it.
const type = (c: ComposerText, ...values: string[]) => values.reduce(editComposer, c);

describe("the composer's spoken words", () => {
  // A cut turn's words, the user's typing around them, then the turn's late final ("fix th" heard
  // as "fix the bug"): the turn's words read as the final has them unless the user changed them,
  // and then only what they lack is added after all that is there.
  it.each<[string, string[], string]>([
    ["nothing typed", [], "fix the bug"],
    ["typed after them", ["fix th ", "fix th a", "fix th and run it"], "fix the bug and run it"],
    ["typed before them", ["n fix th", "no fix th", "now fix th"], "now fix the bug"],
    ["a new line after them", ["fix th\n", "fix th\nrun it"], "fix the bug\nrun it"],
    ["a word joined to their end", ["fix the"], "fix the bug"],
    ["one of them changed", ["fix this"], "fix this bug"],
    ["one of them deleted", ["fix "], "fix bug"],
    ["all of them replaced", ["stop"], "stop bug"],
    ["cleared", [""], "bug"],
  ])("%s", (_, typing, after) => {
    const cut = addDraft(EMPTY_COMPOSER, words("fix th", 1));
    expect(cut.text).toBe("fix th");
    const late = addDraft(type(cut, ...typing), words("bug", 1, "fix the bug"));
    expect(late.text).toBe(after);
  });

  it("keeps each turn's words apart, and what was typed before any of them", () => {
    let c = type(EMPTY_COMPOSER, "note:");
    c = addDraft(c, words("fix th", 1));
    c = addDraft(c, words("run th", 2));
    c = addDraft(c, words("logs", null));
    expect(c.text).toBe("note: fix th run th logs");
    c = addDraft(c, words("tests", 2, "run the tests"));
    c = addDraft(c, words("bug", 1, "fix the bug"));
    expect(c.text).toBe("note: fix the bug run the tests logs");
    // A revision whose words are not there (sent, or from before this page) adds what they lack.
    expect(addDraft(c, words("now", 7, "do it now")).text).toBe("note: fix the bug run the tests logs now");
  });

  it("gives a failed send's text back before what was typed since, the spans moving along", () => {
    const since = addDraft(type(EMPTY_COMPOSER, "and"), words("fix th", 3));
    const back = joinComposer({ text: "run it", spans: [] }, since);
    expect(back.text).toBe("run it and fix th");
    expect(addDraft(back, words("bug", 3, "fix the bug")).text).toBe("run it and fix the bug");
  });

  it("keeps the spans of the latest turns only, every word kept", () => {
    let c = EMPTY_COMPOSER;
    for (let n = 0; n < MAX_DRAFT_SPANS + 3; n++) c = addDraft(c, words(`w${n}`, n));
    expect(c.spans).toHaveLength(MAX_DRAFT_SPANS);
    const all = Array.from({ length: MAX_DRAFT_SPANS + 3 }, (_, n) => `w${n}`).join(" ");
    expect(c.text).toBe(all);
    // The oldest turn's final no longer finds its words: what it lacks goes after; the newest's revises.
    c = addDraft(c, words("x", 0, "w0 x"));
    c = addDraft(c, words("y", MAX_DRAFT_SPANS + 2, `w${MAX_DRAFT_SPANS + 2} y`));
    expect(c.text).toBe(`${all} y x`);
  });
});
