import { describe, expect, it } from "vitest";
import { KARAOKE_SLIDE_MS, slideAt } from "./parts";

describe("the pill's slide", () => {
  it("eases out from where the row stood to its new place in the slide's time, and stays there", () => {
    const cases: [at: number, want: number][] = [
      [-50, 100],
      [0, 100],
      [KARAOKE_SLIDE_MS / 2, 100 + 60 * 0.75],
      [KARAOKE_SLIDE_MS, 160],
      [KARAOKE_SLIDE_MS * 3, 160],
    ];
    for (const [at, want] of cases) expect(slideAt(100, 160, 1000, 1000 + at)).toBeCloseTo(want, 6);
    // Ease-out: most of the way in the first half, and never past the end on the way back either.
    expect(slideAt(160, 100, 0, KARAOKE_SLIDE_MS / 4)).toBeLessThan(160 - 60 / 4);
    expect(slideAt(160, 100, 0, KARAOKE_SLIDE_MS - 1)).toBeGreaterThanOrEqual(100);
  });
});
