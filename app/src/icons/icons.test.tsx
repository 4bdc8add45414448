import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AgentBadge, BrandMark, Icon, badgeLetterPx } from "./Icon";
import { iconNames, isIconName } from "./glyphs";

afterEach(cleanup);

describe("Icon", () => {
  it("has the 41 glyphs in order", () => {
    expect(iconNames).toHaveLength(41);
    expect(iconNames.slice(0, 4)).toEqual(["mic", "micoff", "stop", "x"]);
    expect(iconNames.at(-1)).toBe("grid");
    expect(isIconName("alert")).toBe(true);
    expect(isIconName("toString")).toBe(false);
  });

  it.each([
    [13, "13"],
    ["xl", "28"],
    ["s", "14"],
    [undefined, "18"],
  ] as const)("size %s draws at %s px", (size, px) => {
    const { container } = render(<Icon name="mic" size={size} />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("width")).toBe(px);
    expect(svg.getAttribute("height")).toBe(px);
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
  });

  it("is an image named by its label, else hidden; outlines only, never focusable", () => {
    const { container } = render(
      <>
        <Icon name="gear" label="Settings" className="text-red" data-x="1" />
        <Icon name="x" />
      </>,
    );
    expect(screen.getByRole("img", { name: "Settings" })).toBeTruthy();
    const [labelled, hidden] = container.querySelectorAll("svg");
    expect(hidden.getAttribute("aria-hidden")).toBe("true");
    expect(labelled.getAttribute("aria-hidden")).toBeNull();
    expect(labelled.getAttribute("class")).toBe("shrink-0 text-red");
    expect(labelled.getAttribute("data-x")).toBe("1");
    expect(labelled.getAttribute("fill")).toBe("none");
    expect(labelled.getAttribute("stroke")).toBe("currentColor");
    expect(labelled.getAttribute("focusable")).toBe("false");
    expect(labelled.querySelectorAll("path, circle")).toHaveLength(2);
  });

  it("draws the warning glyph for a name outside the set", () => {
    const { container } = render(<Icon name={"nope" as never} />);
    expect(container.querySelectorAll("path")).toHaveLength(2);
    expect(container.querySelector("path")!.getAttribute("d")).toBe("M12 3l10 18H2z");
  });
});

describe("BrandMark", () => {
  it("draws bubble, two eyes and a smile at the given size, hidden", () => {
    const { container } = render(<BrandMark size={20} />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("width")).toBe("20");
    expect(svg.getAttribute("viewBox")).toBe("0 0 40 40");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.querySelectorAll("ellipse")).toHaveLength(2);
    expect(svg.querySelectorAll("path")).toHaveLength(2);
  });
});

describe("AgentBadge", () => {
  it.each([
    [44, 15],
    [40, 15],
    [39, 12],
    [30, 12],
    [29, 10],
    [22, 10],
  ])("at %s px uses %s px letters", (size, letters) => {
    expect(badgeLetterPx(size)).toBe(letters);
    const { container } = render(<AgentBadge agent="kiro" size={size} />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.style.width).toBe(`${size}px`);
    expect(el.style.fontSize).toBe(`${letters}px`);
  });

  it("shows the brand's letters and colours; a later class wins", () => {
    const { container } = render(
      <>
        <AgentBadge agent="opencode" />
        <AgentBadge agent="claude" className="opacity-100" />
      </>,
    );
    const [oc, cc] = Array.from(container.children) as HTMLElement[];
    expect(oc.textContent).toBe("oc");
    expect(oc.className).toContain("bg-paper");
    expect(oc.className).toContain("chamfer-sm");
    expect(oc.getAttribute("aria-hidden")).toBe("true");
    expect(cc.textContent).toBe("CC");
    expect(cc.className).toContain("opacity-100");
    expect(cc.className).not.toContain("opacity-60");
  });

  it("marks an agent of no brand neutrally: no product's letters, not greyed out", () => {
    const { container } = render(<AgentBadge agent="other" size={40} />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.textContent).toBe("");
    expect(el.querySelector("svg")).not.toBeNull();
    expect(el.className).not.toContain("opacity-60");
    expect(el.dataset.agent).toBe("other");
  });
});
