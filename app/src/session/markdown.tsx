// A small Markdown renderer for agent replies. It builds React elements only (never HTML strings), so
// raw HTML in a reply shows as text; links open outside the window only for web and mail addresses and
// images are never fetched (their alternative text stands in).
import { Fragment, memo, useState, type ReactNode } from "react";
import { Texts } from "../texts/texts";
import { useScrollEdges } from "../util/scrollEdges";

const MAX_DEPTH = 8;
// A line holding more spans than this shows the rest as written: a reply is outside input and one
// line of a hundred thousand spans would otherwise be as many elements.
const MAX_SPANS = 1000;
// A table of thousands of columns would be as many cells in every row drawn: its first columns are
// drawn and the rest in steps on request, as lines are.
export const FIRST_COLS = 20;
export const MORE_COLS = 20;

/** Web and mail addresses become links; every other scheme (javascript:, file:, data:, …) stays text. */
export function safeHref(url: string): string | null {
  const u = url.trim();
  return /^(https?:\/\/[^\s]+|mailto:[^\s]+)$/i.test(u) ? u : null;
}

type Inline = ReactNode[];

// One pass over a line: code spans first (their content is literal), then links, images, emphasis.
const INLINE =
  /(`+)([\s\S]*?[^`])\1(?!`)|!\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)|\[([^\]]+)\]\(([^)\s]*)(?:\s+"[^"]*")?\)|<((?:https?:\/\/|mailto:)[^>\s]+)>|\*\*([^*]+?)\*\*|__([^_]+?)__|\*([^*\s][^*]*?)\*|(?<![\w])_([^_\s][^_]*?)_(?![\w])|~~([^~]+?)~~/g;

export function inline(text: string, depth = 0): Inline {
  const out: Inline = [];
  let at = 0;
  let k = 0;
  for (const m of text.matchAll(INLINE)) {
    if (k === MAX_SPANS) break;
    if (m.index > at) out.push(text.slice(at, m.index));
    at = m.index + m[0].length;
    const key = k++;
    const deeper = (s: string) => (depth < MAX_DEPTH ? inline(s, depth + 1) : [s]);
    if (m[1] !== undefined) out.push(<code key={key}>{m[2].replace(/^ (.*) $/, "$1")}</code>);
    else if (m[3] !== undefined) out.push(<span key={key} className="mrm-img-alt">{m[3]}</span>);
    else if (m[5] !== undefined) {
      const href = safeHref(m[6]);
      out.push(href ? <a key={key} href={href} target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer">{deeper(m[5])}</a> : <Fragment key={key}>{deeper(m[5])}</Fragment>);
    } else if (m[7] !== undefined) out.push(<a key={key} href={m[7]} target="_blank" rel="noopener noreferrer" referrerPolicy="no-referrer">{m[7]}</a>);
    else if (m[8] !== undefined || m[9] !== undefined) out.push(<strong key={key}>{deeper(m[8] ?? m[9])}</strong>);
    else if (m[10] !== undefined || m[11] !== undefined) out.push(<em key={key}>{deeper(m[10] ?? m[11])}</em>);
    else if (m[12] !== undefined) out.push(<del key={key}>{deeper(m[12])}</del>);
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([\w+#.-]*)/;
const HEADING = /^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const RULE = /^ {0,3}([-*_])(\s*\1){2,}\s*$/;
const QUOTE = /^ {0,3}>\s?/;
const BULLET = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const TABLE_SEP = /^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$/;

const cells = (row: string) => row.trim().replace(/^\|/, "").replace(/\|$/, "").split("|").map((c) => c.trim());

/** A box that scrolls sideways (a wide table, a long code line), its edges faded on the sides that have more. */
function ScrollBox({ className, children }: { className: string; children: ReactNode }) {
  const ref = useScrollEdges<HTMLDivElement>();
  return (
    <div ref={ref} className={`${className} mrm-fade-x`}>
      {children}
    </div>
  );
}

function ScrollPre({ lang, children }: { lang: string | undefined; children: ReactNode }) {
  const ref = useScrollEdges<HTMLPreElement>();
  return (
    <pre ref={ref} data-lang={lang} className="mrm-fade-x">
      {children}
    </pre>
  );
}

/** One block of a reply; `n` is how many lines it shows (rows, items, code lines), its share of the limit. */
export type Block =
  | { k: "code"; n: number; lang: string | undefined; lines: string[] }
  | { k: "h"; n: 1; level: 1 | 2 | 3 | 4; text: string }
  | { k: "hr"; n: 1 }
  | { k: "quote"; n: number; body: Block[] }
  | { k: "list"; n: number; ordered: boolean; items: Item[] }
  | { k: "table"; n: number; head: string[]; rows: string[][] }
  | { k: "p"; n: number; lines: string[] };
/** A list item: one line of text, or blocks of its own. */
export type Item = { n: 1; text: string } | { n: number; body: Block[] };

const sum = (xs: { n: number }[]) => xs.reduce((t, x) => t + x.n, 0);

/** One block starting at the non-blank line `i`: the block, the line after it, and the last line its
 *  extent depended on (at least `next`; `lines.length` when it ran to the end). */
function blockAt(lines: string[], i: number, depth: number): { b: Block; next: number; seen: number } {
  const line = lines[i];
  const fence = FENCE.exec(line);
  if (fence) {
    const close = new RegExp(`^ {0,3}${fence[1][0] === "`" ? "`" : "~"}{${fence[1].length},}\\s*$`);
    const body: string[] = [];
    i++;
    while (i < lines.length && !close.test(lines[i])) body.push(lines[i++]);
    const seen = i;
    return { b: { k: "code", n: Math.max(1, body.length), lang: fence[2] || undefined, lines: body }, next: i + 1, seen };
  }
  const h = HEADING.exec(line);
  if (h) return { b: { k: "h", n: 1, level: Math.min(4, h[1].length) as 1 | 2 | 3 | 4, text: h[2] }, next: i + 1, seen: i };
  if (RULE.test(line)) return { b: { k: "hr", n: 1 }, next: i + 1, seen: i };
  if (QUOTE.test(line)) {
    const body: string[] = [];
    while (i < lines.length && QUOTE.test(lines[i])) body.push(lines[i++].replace(QUOTE, ""));
    const inner: Block[] = depth < MAX_DEPTH ? parse(body.join("\n"), depth + 1) : [{ k: "p", n: body.length, lines: body }];
    return { b: { k: "quote", n: Math.max(1, sum(inner)), body: inner }, next: i, seen: i };
  }
  const b = BULLET.exec(line);
  if (b) {
    const ordered = /\d/.test(b[2]);
    const texts: string[][] = [];
    const indent = b[1].length;
    while (i < lines.length) {
      const m = BULLET.exec(lines[i]);
      if (m && m[1].length <= indent && /\d/.test(m[2]) === ordered) texts.push([m[3]]);
      else if (texts.length && lines[i].trim() !== "" && (/^\s/.test(lines[i]) || !BULLET.test(lines[i]))) texts[texts.length - 1].push(lines[i].replace(/^\s{1,4}/, ""));
      else if (lines[i].trim() === "" && i + 1 < lines.length && /^\s+\S/.test(lines[i + 1])) texts[texts.length - 1].push("");
      else break;
      i++;
    }
    const items = texts.map((it): Item => {
      if (it.length === 1 || depth >= MAX_DEPTH) return { n: 1, text: it.join(" ") };
      const body = parse(it.join("\n"), depth + 1);
      return { n: Math.max(1, sum(body)), body };
    });
    // A blank line ends a list only by what follows it.
    const seen = i < lines.length && lines[i].trim() === "" ? i + 1 : i;
    return { b: { k: "list", n: sum(items), ordered, items }, next: i, seen };
  }
  if (line.includes("|") && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1])) {
    const head = cells(line);
    i += 2;
    const rows: string[][] = [];
    while (i < lines.length && lines[i].includes("|") && lines[i].trim() !== "") rows.push(cells(lines[i++]));
    return { b: { k: "table", n: 1 + rows.length, head, rows }, next: i, seen: i };
  }
  const para: string[] = [];
  while (i < lines.length && lines[i].trim() !== "" && !FENCE.test(lines[i]) && !HEADING.test(lines[i]) && !QUOTE.test(lines[i]) && !(para.length && BULLET.test(lines[i]))) para.push(lines[i++].trim());
  return { b: { k: "p", n: para.length, lines: para }, next: i, seen: i };
}

/** The top-level blocks of `lines`, with each one's `next` and `seen` lines when asked for. */
function blocksOf(lines: string[], depth: number, marks?: { next: number[]; seen: number[] }): Block[] {
  const out: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    if (lines[i].trim() === "") {
      i++;
      continue;
    }
    const one = blockAt(lines, i, depth);
    out.push(one.b);
    marks?.next.push(one.next);
    marks?.seen.push(one.seen);
    i = one.next;
  }
  return out;
}

/** Block structure: fences, headings, rules, quotes, lists, tables and paragraphs. */
export function parse(source: string, depth = 0): Block[] {
  return blocksOf(source.replace(/\r\n?/g, "\n").split("\n"), depth);
}

/** A parse that can be taken on: per top-level block, where the next one may start and where the
 *  last line its extent depended on starts (offsets into `source`; Infinity past the end). */
export type Parsed = { source: string; blocks: Block[]; next: number[]; seen: number[] };

/**
 * The blocks of `source`, the same as `parse(source)`, taking from `prev` the blocks that text added
 * after it cannot change: a streaming reply re-parses only its last blocks at each chunk, and the
 * blocks kept are the same objects, so their drawing is kept too. A source that does not go on from
 * `prev` (a spoken element taken out, say) is parsed whole.
 */
export function parseOn(prev: Parsed | null, source: string): Parsed {
  // Most replies hold no carriage return: a step then copies nothing of the text.
  const src = source.includes("\r") ? source.replace(/\r\n?/g, "\n") : source;
  if (prev?.source === src) return prev;
  let keep = 0;
  if (prev) {
    // Every line but the last stays as it was when the text goes on; the last may still grow.
    const last = prev.source.lastIndexOf("\n") + 1;
    // (Equality of the two slices, not startsWith: a comparison of the whole, where startsWith goes character by character.)
    if (last > 0 && src.slice(0, last) === prev.source.slice(0, last)) while (keep < prev.blocks.length && prev.seen[keep] < last) keep++;
  }
  const from = keep ? prev!.next[keep - 1] : 0;
  const lines = src.slice(from).split("\n");
  const starts = [from];
  for (const l of lines) starts.push(starts[starts.length - 1] + l.length + 1);
  const marks = { next: [] as number[], seen: [] as number[] };
  const tail = blocksOf(lines, 0, marks);
  const at = (line: number) => (line < lines.length ? starts[line] : Infinity);
  return {
    source: src,
    blocks: keep ? prev!.blocks.slice(0, keep).concat(tail) : tail,
    next: (keep ? prev!.next.slice(0, keep) : []).concat(marks.next.map(at)),
    seen: (keep ? prev!.seen.slice(0, keep) : []).concat(marks.seen.map(at)),
  };
}

/** The lines a list of blocks shows. */
export const lineCount = sum;

// Rows, items and code lines are drawn in runs of this many, each run its own memoised element: a
// longer limit draws only the new runs, not again what is already on the page.
const RUN = 100;

/** Splits `take` lines over `parts` in order; each gets at most its own `n`. */
function shares(parts: { n: number }[], take: number): number[] {
  const out: number[] = [];
  for (const p of parts) {
    if (take <= 0) break;
    out.push(Math.min(p.n, take));
    take -= p.n;
  }
  return out;
}

/** The runs of at most RUN parts that `take` lines reach: [from, to, lines given to the run]. */
function runs(parts: { n: number }[], take: number): [number, number, number][] {
  const given = shares(parts, take);
  const out: [number, number, number][] = [];
  for (let from = 0; from < given.length; from += RUN) {
    const to = Math.min(given.length, from + RUN);
    out.push([from, to, given.slice(from, to).reduce((t, x) => t + x, 0)]);
  }
  return out;
}

/** The same for parts of one line each (rows, code lines): [from, to]. */
function lineRuns(count: number, take: number): [number, number][] {
  const out: [number, number][] = [];
  for (let from = 0; from < Math.min(count, take); from += RUN) out.push([from, Math.min(count, take, from + RUN)]);
  return out;
}

const Rows = memo(function Rows({ rows, from, to, cols }: { rows: string[][]; from: number; to: number; cols: number }) {
  return rows.slice(from, to).map((r, n) => (
    <tr key={from + n}>{Array.from({ length: cols }, (_, c) => <td key={c}><div>{inline(r[c] ?? "")}</div></td>)}</tr>
  ));
});

const Items = memo(function Items({ items, from, to, take }: { items: Item[]; from: number; to: number; take: number }) {
  const given = shares(items.slice(from, to), take);
  return given.map((t, n) => {
    const it = items[from + n];
    return <li key={from + n}>{"text" in it ? inline(it.text) : <Blocks blocks={it.body} take={t} />}</li>;
  });
});

const CodeRun = memo(function CodeRun({ lines, from, to }: { lines: string[]; from: number; to: number }) {
  return (from > 0 ? "\n" : "") + lines.slice(from, to).join("\n");
});

/** What a long reply or a wide table does not show yet, beside the button that shows `step` more. */
export function MoreNote(p: { left: number; step: number; notShown: (n: number) => string; showMore: (n: number) => string; onMore: () => void }) {
  if (p.left <= 0) return null;
  return (
    <p className="mrm-full-more">
      <span>{p.notShown(p.left)}</span>
      <button
        type="button"
        onClick={(e) => {
          // The press that shows the last of them takes the button away: its focus stays in the reply.
          if (p.left <= p.step && document.activeElement === e.currentTarget) e.currentTarget.closest<HTMLElement>(".mrm-full")?.focus({ preventScroll: true });
          p.onMore();
        }}
      >
        {p.showMore(Math.min(p.left, p.step))}
      </button>
    </p>
  );
}

function TableView({ b, take }: { b: Extract<Block, { k: "table" }>; take: number }) {
  const [limit, setLimit] = useState(FIRST_COLS);
  const cols = Math.min(limit, b.head.length);
  const left = b.head.length - cols;
  return (
    <>
      {/* The cells' own boxes set the measure (see the style sheet): a wide table keeps its columns and
          scrolls sideways in this box instead of squeezing them to the panel's width. */}
      <ScrollBox className="mrm-table">
        <table>
          <thead>
            <tr>{b.head.slice(0, cols).map((c, n) => <th key={n}><div>{inline(c)}</div></th>)}</tr>
          </thead>
          <tbody>
            {lineRuns(b.rows.length, take - 1).map(([from, to]) => (
              <Rows key={from} rows={b.rows} from={from} to={to} cols={cols} />
            ))}
          </tbody>
        </table>
      </ScrollBox>
      <MoreNote left={left} step={MORE_COLS} notShown={Texts.session.agent.colsNotShown} showMore={Texts.session.agent.showMoreCols} onMore={() => setLimit((l) => l + MORE_COLS)} />
    </>
  );
}

/** One block, showing its first `take` lines. */
const BlockView = memo(function BlockView({ b, take }: { b: Block; take: number }) {
  switch (b.k) {
    case "code":
      return (
        <ScrollPre lang={b.lang}>
          <code>
            {lineRuns(b.lines.length, take).map(([from, to]) => (
              <CodeRun key={from} lines={b.lines} from={from} to={to} />
            ))}
          </code>
        </ScrollPre>
      );
    case "h": {
      const Tag = `h${b.level}` as const;
      return <Tag>{inline(b.text)}</Tag>;
    }
    case "hr":
      return <hr />;
    case "quote":
      return (
        <blockquote>
          <Blocks blocks={b.body} take={take} />
        </blockquote>
      );
    case "list": {
      const List = b.ordered ? "ol" : "ul";
      return (
        <List>
          {runs(b.items, take).map(([from, to, t]) => (
            <Items key={from} items={b.items} from={from} to={to} take={t} />
          ))}
        </List>
      );
    }
    case "table":
      return <TableView b={b} take={take} />;
    case "p":
      return <p>{inline(b.lines.slice(0, take).join(" "))}</p>;
  }
});

/** Blocks showing their first `take` lines (all of them without a limit). */
export function Blocks({ blocks, take = Infinity }: { blocks: Block[]; take?: number }) {
  return shares(blocks, take).map((t, n) => <BlockView key={n} b={blocks[n]} take={t} />);
}
