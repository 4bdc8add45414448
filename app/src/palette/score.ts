// Fuzzy subsequence score in [0, 1]: every search character must appear in order; matches right after
// the previous one, at word starts and after separators score higher than scattered ones.

const CONTINUE = 1;
const SPACE_WORD_JUMP = 0.9;
const SEPARATOR_JUMP = 0.8;
const CHARACTER_JUMP = 0.17;
const TRANSPOSITION = 0.1;
const SKIPPED = 0.999;
const CASE_MISMATCH = 0.9999;
const NOT_COMPLETE = 0.99;

const IS_SEPARATOR = /[\\/_+.#"@[({&]/;
const SEPARATORS = /[\\/_+.#"@[({&]/g;
const IS_SPACE = /[\s-]/;
const SPACES = /[\s-]/g;

function inner(text: string, search: string, lowText: string, lowSearch: string, ti: number, si: number, memo: Map<number, number>): number {
  if (si === search.length) return ti === text.length ? CONTINUE : NOT_COMPLETE;
  const key = ti * 1024 + si;
  const hit = memo.get(key);
  if (hit !== undefined) return hit;
  const ch = lowSearch.charAt(si);
  let index = lowText.indexOf(ch, ti);
  let best = 0;
  while (index >= 0) {
    let score = inner(text, search, lowText, lowSearch, index + 1, si + 1, memo);
    if (score > best) {
      if (index === ti) score *= CONTINUE;
      else if (IS_SEPARATOR.test(text.charAt(index - 1))) {
        score *= SEPARATOR_JUMP;
        const breaks = text.slice(ti, index - 1).match(SEPARATORS);
        if (breaks && ti > 0) score *= SKIPPED ** breaks.length;
      } else if (IS_SPACE.test(text.charAt(index - 1))) {
        score *= SPACE_WORD_JUMP;
        const breaks = text.slice(ti, index - 1).match(SPACES);
        if (breaks && ti > 0) score *= SKIPPED ** breaks.length;
      } else {
        score *= CHARACTER_JUMP;
        if (ti > 0) score *= SKIPPED ** (index - ti);
      }
      if (text.charAt(index) !== search.charAt(si)) score *= CASE_MISMATCH;
    }
    const nextSearch = lowSearch.charAt(si + 1);
    if (
      (score < TRANSPOSITION && lowText.charAt(index - 1) === nextSearch) ||
      (nextSearch === ch && lowText.charAt(index - 1) !== ch)
    ) {
      const transposed = inner(text, search, lowText, lowSearch, index + 1, si + 2, memo);
      if (transposed * TRANSPOSITION > score) score = transposed * TRANSPOSITION;
    }
    if (score > best) best = score;
    index = lowText.indexOf(ch, index + 1);
  }
  memo.set(key, best);
  return best;
}

const normal = (s: string) => s.toLowerCase().replace(SPACES, " ");

export function fuzzyScore(text: string, search: string): number {
  return inner(text, search, normal(text), normal(search), 0, 0, new Map());
}
