import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetStores } from "../testing/page";
import type { StepStatus, WorkItem, WorkStep } from "../types/records";
import { WorkCard, WorkChip } from "./Work";
import { CHIP_DOTS, STEP_BLOCK, stepBlocks, workChipText } from "./work";
import { tickerItems } from "../shell/Frame";
import { StatusTable } from "../status/statusTable";
import { initialSession } from "../store/session";

beforeEach(() => resetStores());
afterEach(cleanup);

const step = (n: number, status: StepStatus = "in_progress"): WorkStep => ({ id: `t${n}`, kind: "read", title: `Read src/file${n}.ts`, status });
const steps = (count: number, status: (n: number) => StepStatus = () => "in_progress") => Array.from({ length: count }, (_, n) => step(n, status(n)));
const work = (list: WorkStep[]): WorkItem => ({ t: "work", id: "w", turnId: "t", title: "", state: "run", steps: list, plan: null, startedAt: Date.now(), endedAt: null });

describe("the progress chip's steps", () => {
  it.each([
    [0, 0, null],
    [5, 5, null],
    [CHIP_DOTS, CHIP_DOTS, null],
    [CHIP_DOTS + 1, CHIP_DOTS, "+1"],
    [3000, CHIP_DOTS, `+${3000 - CHIP_DOTS}`],
  ])("%i steps draw %i dots, the earlier ones counted as %s", (count, dots, more) => {
    // The last step still runs, the ones before it are done.
    const { container } = render(<WorkChip item={work(steps(count, (n) => (n === count - 1 ? "in_progress" : "completed")))} agent="Kiro" onStop={() => {}} />);
    const drawn = [...container.querySelectorAll(".mrm-dot")];
    expect(drawn).toHaveLength(dots);
    if (dots > 0) expect(drawn.at(-1)!.getAttribute("data-s")).toBe("run");
    expect(container.querySelector(".mrm-chip-more")?.textContent ?? null).toBe(more);
  });
});

describe("a work card of many steps", () => {
  it("lists every step in order, in blocks, and shows a change of the last one", () => {
    let list = steps(3000);
    const { container, rerender } = render(<WorkCard item={work(list)} agent="Kiro" />);
    const rows = () => [...container.querySelectorAll('[role="list"] > [role="none"] > [role="listitem"]')];
    expect(rows()).toHaveLength(3000);
    expect(rows().map((r) => r.textContent!.slice(0, 20))).toEqual(list.map((s) => s.title.slice(0, 20)));
    // Every block but the last, still growing, may skip its layout off screen.
    const blocks = [...container.querySelectorAll('[role="list"] > [role="none"]')];
    expect(blocks).toHaveLength(3000 / STEP_BLOCK);
    expect(blocks.map((b) => b.classList.contains("mrm-step-block"))).toEqual(blocks.map((_, i) => i < blocks.length - 1));
    list = list.slice();
    list[2999] = step(2999, "completed");
    act(() => rerender(<WorkCard item={work(list)} agent="Kiro" />));
    expect(rows()[2999].getAttribute("data-status")).toBe("completed");
    expect(rows()[0].getAttribute("data-status")).toBe("in_progress");
  });

  it("animates in only the newest step, however many arrive at once", () => {
    const list = steps(3);
    const { container, rerender } = render(<WorkCard item={work(list)} agent="Kiro" />);
    const entering = () => [...container.querySelectorAll('[role="listitem"].mrm-enter')].map((r) => r.textContent);
    expect(entering()).toEqual([]);
    // A frame brings 60 new steps (one block fills, the next begins): the rows before the newest show at once.
    const more = [...list, ...steps(63).slice(3)];
    act(() => rerender(<WorkCard item={work(more)} agent="Kiro" />));
    expect(entering()).toEqual(["Read src/file62.ts"]);
    act(() => rerender(<WorkCard item={work([...more, step(63)])} agent="Kiro" />));
    expect(entering()).toEqual(["Read src/file63.ts"]);
  });

  it("draws a skipped block again for a moment when one of its steps changes or it settles", async () => {
    const frames = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => r())))));
    let list = steps(3 * STEP_BLOCK);
    const { container, rerender } = render(<WorkCard item={work(list)} agent="Kiro" />);
    const skipped = () => [...container.querySelectorAll('[role="list"] > [role="none"]')].map((b) => b.classList.contains("mrm-step-block"));
    expect(skipped()).toEqual([true, true, false]);
    // Steps complete in blocks long off screen: only the blocks they are in are drawn, and only for a while.
    for (const n of [3, STEP_BLOCK + 1]) {
      list = list.slice();
      list[n] = step(n, "completed");
      act(() => rerender(<WorkCard item={work(list)} agent="Kiro" />));
      expect(skipped()).toEqual(n < STEP_BLOCK ? [false, true, false] : [true, false, false]);
      await frames();
      expect(skipped()).toEqual([true, true, false]);
    }
    // A new block begins: the one before it settles, its newest row losing its entrance while drawn.
    list = [...list, step(list.length)];
    act(() => rerender(<WorkCard item={work(list)} agent="Kiro" />));
    expect(skipped()).toEqual([true, true, false, false]);
    expect(container.querySelectorAll(".mrm-enter")).toHaveLength(1);
    await frames();
    expect(skipped()).toEqual([true, true, true, false]);
  });

  it("keeps each block while its steps are the same records", () => {
    const list = steps(2 * STEP_BLOCK + 7);
    const first = stepBlocks(list);
    expect(first.map((b) => b.length)).toEqual([STEP_BLOCK, STEP_BLOCK, 7]);
    const changed = list.slice();
    changed[STEP_BLOCK + 3] = step(STEP_BLOCK + 3, "completed");
    changed.push(step(list.length));
    const next = stepBlocks(changed, first);
    expect(next[0]).toBe(first[0]);
    expect(next[1]).not.toBe(first[1]);
    expect(next[1][3].status).toBe("completed");
    expect(next[2]).not.toBe(first[2]);
    expect(next.flat()).toEqual(changed);
    // Unchanged steps in a new list keep every block.
    expect(stepBlocks(changed.slice(), next).every((b, i) => b === next[i])).toBe(true);
  });
});

describe("a card whose turn was cut off before its end", () => {
  // Replayed history keeps no times; a cut turn's card is not done, whatever state its history gave.
  it.each([
    ["done", true, "Interrupted", true],
    ["cancel", true, "Interrupted", true],
    ["done", false, "Worked", false],
    ["cancel", false, "Cancelled by you", true],
  ] as const)("a %s card, cut %s, reads %s", (state, cut, line, open) => {
    const item: WorkItem = { ...work([step(1, "completed"), step(2, "completed")]), state, cut, startedAt: 0 };
    const { container } = render(<WorkCard item={item} agent="Kiro" />);
    expect(container.querySelector("strong")!.textContent).toBe(line);
    expect(container.querySelector("button")!.getAttribute("aria-expanded")).toBe(String(open));
    const chip = render(<WorkChip item={item} agent="Kiro" onStop={() => {}} />).container;
    if (cut) expect(chip.textContent).toContain("Interrupted");
  });
});

describe("every view of a turn's end tells the same end", () => {
  const conn = { agent: "kiro", agentLabel: "Kiro", folder: "/w/p", how: "native-acp", dot: "ok" } as const;
  const engine = { kind: "deepgram", stt: "Flux", tts: "Aura", latencyMs: null } as const;
  // [state, cut, card line, chip title, ticker, status strip label and sub under a surprised reaction]
  it.each([
    ["run", false, "x", "x", "1 step · running", ["Interrupted", "you talked over Wisp"]],
    ["run", true, "x", "x", "1 step · running", ["Interrupted", "you talked over Wisp"]],
    ["done", false, "Worked", "Done", "1 step · done", ["Interrupted", "you talked over Wisp"]],
    ["cancel", false, "Cancelled by you", "Cancelled", "1 step · cancelled", ["Cancelled", "Kiro stopped"]],
    ["error", false, "Something went wrong", "Failed", "1 step · error", ["Interrupted", "you talked over Wisp"]],
    ["cancel", true, "Interrupted", "Interrupted", "1 step · interrupted", ["Interrupted", "Kiro stopped"]],
    ["done", true, "Interrupted", "Interrupted", "1 step · interrupted", ["Interrupted", "Kiro stopped"]],
    ["error", true, "Interrupted", "Interrupted", "1 step · interrupted", ["Interrupted", "Kiro stopped"]],
  ] as const)("a %s card, cut %s: card %s, chip %s, ticker %s", (state, cut, line, chip, ticker, [label, sub]) => {
    const item: WorkItem = { ...work([step(1, "completed")]), title: "x", state, cut, startedAt: 0 };
    // The ticker and the stage follow this run's cards only.
    const live: WorkItem = { ...item, startedAt: 1 };
    const { container } = render(<WorkCard item={item} agent="Kiro" />);
    expect(container.querySelector("strong")!.textContent).toBe(line);
    expect(workChipText(item, "Kiro").title).toBe(chip);
    const s = { phase: "idle", conn, engine, transcript: [live], mode: "ptt", settings: {} };
    expect(tickerItems(s, "")).toContain(ticker);
    const status = StatusTable({ ...initialSession(), phase: "idle", mic: "live", conn, transcript: [live], reaction: { emotion: "surprised", until: 2 } }, 1);
    expect([status.label, status.sub]).toEqual([label, sub]);
  });
});
