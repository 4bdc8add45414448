// Splits a line into plain runs and code spans: paths, file names and given literals (commands, say).

export interface Run {
  code: boolean;
  text: string;
}

const PATH = String.raw`(?:[A-Za-z]:)?[\w.@-]*[\\/][\w.@\\/-]*`;
const FILE = String.raw`[\w@-]+\.(?:[a-z]{1,6})\b`;

/** A literal is matched verbatim: every character that means something in a pattern is escaped. */
function escapePattern(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");
}

export function codeSpans(text: string, literals: readonly string[] = []): Run[] {
  const found = [...new Set(literals)]
    .filter((l) => l.length > 1 && text.includes(l))
    .sort((a, b) => b.length - a.length)
    .map(escapePattern);
  const pattern = new RegExp([...found, PATH, FILE].join("|"), "g");
  const runs: Run[] = [];
  const push = (code: boolean, part: string) => {
    if (part === "") return;
    const last = runs[runs.length - 1];
    if (!code && last && !last.code) last.text += part;
    else runs.push({ code, text: part });
  };
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    const start = m.index;
    push(false, text.slice(at, start));
    const plain = /^[\d.]+$/.test(m[0]) || m[0] === "/";
    push(!plain, m[0]);
    at = start + m[0].length;
  }
  push(false, text.slice(at));
  return runs;
}
