import { describe, expect, it } from "vitest";
import { dropPropertiesFallback } from "./propertiesFallback";

const FALLBACK_MIN =
  '@layer properties{@supports (((-webkit-hyphens:none)) and (not (margin-trim:block))) or ((-moz-orient:inline) and (not (color:rgb(from red r g b)))){*,:before,:after,::backdrop{--tw-translate-x:0;--tw-border-style:solid;--tw-content:"";--tw-shadow:0 0 #0000}}}';
const FALLBACK_PRETTY = `@layer properties {
  @supports ((-webkit-hyphens: none)) {
    *, ::before, ::after, ::backdrop {
      --tw-translate-x: 0;
      --tw-content: "}";
    }
  }
}`;

describe("dropPropertiesFallback", () => {
  it.each([
    ["minified, between layers", `@layer theme,base,properties;:root{--a:1}${FALLBACK_MIN}.x{color:red}`, "@layer theme,base,properties;:root{--a:1}.x{color:red}"],
    ["as written, a brace inside a string", `a{b:c}\n${FALLBACK_PRETTY}\n@layer utilities{.y{--tw-z:1;margin:0}}`, "a{b:c}\n\n@layer utilities{.y{--tw-z:1;margin:0}}"],
    ["two blocks", `${FALLBACK_MIN}p{q:r}${FALLBACK_MIN}`, "p{q:r}"],
    ["none at all", "@layer properties;.x{color:red}@property --tw-x{syntax:\"*\";inherits:false}", "@layer properties;.x{color:red}@property --tw-x{syntax:\"*\";inherits:false}"],
  ])("%s", (_, css, want) => {
    expect(dropPropertiesFallback(css)).toBe(want);
  });

  it("refuses a properties block that sets more than custom properties", () => {
    expect(() => dropPropertiesFallback("@layer properties{*{--tw-x:0;color:red}}")).toThrow(/more than custom properties/);
    expect(() => dropPropertiesFallback("@layer properties{*{--tw-x:0}")).toThrow(/unclosed/);
  });
});
