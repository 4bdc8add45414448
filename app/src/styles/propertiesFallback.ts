// Build step: Tailwind's fallback for engines without `@property` gives every element initial
// values of its `--tw-*` custom properties (`*, ::before, ::after, ::backdrop { --tw-…: … }` under
// an `@supports` that WebKitGTK matches). Both engines the pages run in register those properties
// with `@property`, so the fallback changes nothing drawn; but WebKitGTK keeps style data for
// every element that gets it, and the main page held more memory with every turn. It is dropped
// from the built style sheets.

const OPEN = /@layer\s+properties\s*\{/g;

/** Index just past the `}` that closes the block opened at `open` (a `{`), skipping strings. */
function blockEnd(css: string, open: number): number {
  let depth = 0;
  for (let i = open; i < css.length; i++) {
    const c = css[i];
    if (c === '"' || c === "'") {
      const close = css.indexOf(c, i + 1);
      if (close < 0) break;
      i = close;
    } else if (c === "{") depth++;
    else if (c === "}" && --depth === 0) return i + 1;
  }
  throw new Error("dropPropertiesFallback: an unclosed @layer properties block");
}

/** Whether every declaration inside the block sets a custom property (the fallback's only content). */
function onlyCustomProperties(body: string): boolean {
  const decls = body
    .replace(/"[^"]*"|'[^']*'/g, '""')
    .replace(/[^{};]*\{/g, ";")
    .replace(/\}/g, ";")
    .split(";")
    .map((d) => d.trim())
    .filter((d) => d !== "");
  return decls.length > 0 && decls.every((d) => d.startsWith("--"));
}

/**
 * The style sheet without its `@layer properties { … }` blocks. A block that sets anything but
 * custom properties is not the fallback this step knows: the build fails rather than drop it.
 */
export function dropPropertiesFallback(css: string): string {
  let out = "";
  let from = 0;
  for (const m of css.matchAll(OPEN)) {
    if (m.index < from) continue;
    const open = m.index + m[0].length - 1;
    const end = blockEnd(css, open);
    if (!onlyCustomProperties(css.slice(open + 1, end - 1))) {
      throw new Error("dropPropertiesFallback: an @layer properties block sets more than custom properties; look at what the style framework emits now");
    }
    out += css.slice(from, m.index);
    from = end;
  }
  return out + css.slice(from);
}
