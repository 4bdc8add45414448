import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { cn } from "../util/cn";
import { Button, buttonVariants } from "./Button";
import { toneProperty, tones } from "./tones";

afterEach(cleanup);

describe("button looks", () => {
  it.each([
    ["primary", ["chamfer", "bg-blue-fill", "text-ink", "font-mono"]],
    ["amber", ["chamfer-sm", "bg-amber"]],
    ["end", ["chamfer-sm", "bg-red-fill", "text-paper"]],
    ["ink-ghost", ["text-muted-foreground", "hover:text-foreground"]],
  ] as const)("%s carries its classes", (variant, classes) => {
    const got = buttonVariants({ variant }).split(" ");
    for (const c of classes) expect(got).toContain(c);
  });

  it("lets given classes win over the look's, and is a plain button by default", () => {
    render(
      <Button variant="primary" size="ink-lg" className="bg-mint h-12">
        Go
      </Button>,
    );
    const b = screen.getByRole("button", { name: "Go" });
    expect(b.getAttribute("type")).toBe("button");
    expect(b.className).toContain("bg-mint");
    expect(b.className).not.toContain("bg-blue-fill");
    expect(b.className).toContain("h-12");
    expect(b.className).not.toContain("h-[46px]");
  });

  it("merges the theme's own text sizes as sizes, not colours", () => {
    expect(cn("text-eyebrow", "text-red")).toBe("text-eyebrow text-red");
    expect(cn("text-meta", "text-eyebrow")).toBe("text-eyebrow");
  });
});

describe("tones", () => {
  it("map each tone to its theme property", () => {
    expect(tones).toHaveLength(7);
    expect(tones.map((t) => toneProperty[t])).toEqual([
      "--tone-speaking",
      "--tone-listening",
      "--tone-recording",
      "--tone-thinking",
      "--tone-asking",
      "--tone-error",
      "--tone-resting",
    ]);
  });
});
