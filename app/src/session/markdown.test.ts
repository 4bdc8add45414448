import { describe, expect, it } from "vitest";
import { parse, parseOn, type Parsed } from "./markdown";

// Texts whose blocks end only by what comes after them: each is streamed in chunks and every step's
// blocks must be those of a whole parse of the text so far.
const TEXTS: [string, string][] = [
  ["paragraphs and headings", "First line\nsecond line\n\n# Title #\n## Sub\nText after\n\n---\n***\nend"],
  ["fences", "```ts\nconst a = 1;\n\n``` not a close\n````\n```\n~~~~\ninside ~~~ still\n~~~\n```\nopen to the end"],
  ["quotes", "> a quote\n> - item\n>   more\n>\n> > deeper\nlazy\n\n>last"],
  ["lists", "- one\n- two\n  indented\n\n  after a blank\n\n- three\nlazy line\n1. ordered\n2) other\n   - inner\n     - deeper\n- back\n\nparagraph\n* star\n+ plus"],
  ["tables", "| a | b |\n|---|:-:|\n| 1 | 2 |\n|3|4\nnot a row\na|b\n-\nx | y\n\n| h |\n| --- |\n| r |\n# after"],
  ["a paragraph that a separator turns into a table", "col a | col b\n--- | ---\nrow | row\n"],
  ["carriage returns", "line one\r\nline two\r\n\r\n- item\r- item two\r\n```\r\ncode\r\n```\r\n"],
  ["blank lines and spaces", "\n\n   \n  text  \n\t\n    - deep bullet\n  \n\nend\n\n\n"],
];

function streamed(text: string, cuts: number[]): void {
  let p: Parsed | null = null;
  for (const at of [...cuts, text.length]) {
    p = parseOn(p, text.slice(0, at));
    expect(p.blocks, `at ${at}`).toEqual(parse(text.slice(0, at)));
  }
}

describe("parsing a reply as it streams", () => {
  it.each(TEXTS)("%s, one character at a time, gives a whole parse's blocks at every step", (_, text) => {
    streamed(text, Array.from({ length: text.length }, (_, i) => i));
  });

  it("chunks of random sizes over all the texts give a whole parse's blocks", () => {
    const all = TEXTS.map(([, t]) => t).join("\n");
    let seed = 7;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    for (let run = 0; run < 20; run++) {
      const cuts: number[] = [];
      for (let at = 0; at < all.length; at += 1 + Math.floor(rand() * 40)) cuts.push(at);
      streamed(all, cuts);
    }
  });

  it("a text that does not go on from the last one is parsed whole", () => {
    const first = parseOn(null, "- a\n- b\n\ntext\n\nmore text");
    for (const next of ["- a\n\ntext\n\nmore text", "x", "", "- a\n- b\n\ntext\n\nmore"]) expect(parseOn(first, next).blocks).toEqual(parse(next));
  });

  it("keeps the blocks that are finished as they were and re-parses the last", () => {
    const table = `| a | b |\n|---|---|\n${"| 1 | 2 |\n".repeat(50)}\n`;
    const before = parseOn(null, `${table}Some words`);
    const after = parseOn(before, `${table}Some words and more`);
    expect(after.blocks[0]).toBe(before.blocks[0]);
    expect(after.blocks[1]).toEqual({ k: "p", n: 1, lines: ["Some words and more"] });
  });
});
