// A small Markdown renderer for agent replies. It builds React elements only (never HTML strings), so
// raw HTML in a reply shows as text; links open outside the window only for web and mail addresses and
// images are never fetched (their alternative text stands in).
import { Fragment, type ReactNode } from "react";
import { useScrollEdges } from "../util/scrollEdges";

const MAX_DEPTH = 8;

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

/** Block structure: fences, headings, rules, quotes, lists, tables and paragraphs. */
export function blocks(source: string, depth = 0): ReactNode[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const out: ReactNode[] = [];
  let i = 0;
  const key = () => out.length;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === "") {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const close = new RegExp(`^ {0,3}${fence[1][0] === "`" ? "`" : "~"}{${fence[1].length},}\\s*$`);
      const body: string[] = [];
      i++;
      while (i < lines.length && !close.test(lines[i])) body.push(lines[i++]);
      i++;
      out.push(
        <ScrollPre key={key()} lang={fence[2] || undefined}>
          <code>{body.join("\n")}</code>
        </ScrollPre>,
      );
      continue;
    }
    const h = HEADING.exec(line);
    if (h) {
      const Tag = `h${Math.min(4, h[1].length)}` as "h1" | "h2" | "h3" | "h4";
      out.push(<Tag key={key()}>{inline(h[2])}</Tag>);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      out.push(<hr key={key()} />);
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const body: string[] = [];
      while (i < lines.length && QUOTE.test(lines[i])) body.push(lines[i++].replace(QUOTE, ""));
      out.push(<blockquote key={key()}>{depth < MAX_DEPTH ? blocks(body.join("\n"), depth + 1) : body.join("\n")}</blockquote>);
      continue;
    }
    const b = BULLET.exec(line);
    if (b) {
      const ordered = /\d/.test(b[2]);
      const items: string[][] = [];
      const indent = b[1].length;
      while (i < lines.length) {
        const m = BULLET.exec(lines[i]);
        if (m && m[1].length <= indent && /\d/.test(m[2]) === ordered) items.push([m[3]]);
        else if (items.length && lines[i].trim() !== "" && (/^\s/.test(lines[i]) || !BULLET.test(lines[i]))) items[items.length - 1].push(lines[i].replace(/^\s{1,4}/, ""));
        else if (lines[i].trim() === "" && i + 1 < lines.length && /^\s+\S/.test(lines[i + 1])) items[items.length - 1].push("");
        else break;
        i++;
      }
      const List = ordered ? "ol" : "ul";
      out.push(
        <List key={key()}>
          {items.map((it, n) => (
            <li key={n}>{it.length === 1 || depth >= MAX_DEPTH ? inline(it.join(" ")) : blocks(it.join("\n"), depth + 1)}</li>
          ))}
        </List>,
      );
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1])) {
      const head = cells(line);
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && lines[i].includes("|") && lines[i].trim() !== "") rows.push(cells(lines[i++]));
      // The cells' own boxes set the measure (see the style sheet): a wide table keeps its columns and
      // scrolls sideways in this box instead of squeezing them to the panel's width.
      out.push(
        <ScrollBox key={key()} className="mrm-table">
          <table>
            <thead>
              <tr>{head.map((c, n) => <th key={n}><div>{inline(c)}</div></th>)}</tr>
            </thead>
            <tbody>
              {rows.map((r, n) => (
                <tr key={n}>{head.map((_, c) => <td key={c}><div>{inline(r[c] ?? "")}</div></td>)}</tr>
              ))}
            </tbody>
          </table>
        </ScrollBox>,
      );
      continue;
    }
    const para: string[] = [];
    while (i < lines.length && lines[i].trim() !== "" && !FENCE.test(lines[i]) && !HEADING.test(lines[i]) && !QUOTE.test(lines[i]) && !(para.length && BULLET.test(lines[i]))) para.push(lines[i++].trim());
    out.push(<p key={key()}>{inline(para.join(" "))}</p>);
  }
  return out;
}
