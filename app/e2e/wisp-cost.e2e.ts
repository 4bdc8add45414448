// What Wisp costs the machine: CPU of all browser processes per second, read from /proc, for Wisp
// alone on a page (against the same page without it) and on the demo's session screen.
import { readFile, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg } from "node:os";
import { randomUUID } from "node:crypto";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { buildFixture } from "./fixture";
import { launchChromium, serveDist, type LaunchedBrowser, type StaticServer } from "./harness";
import { servePages } from "./policy";
import { cpuPerSecond } from "./cpu";

const WRITING = process.env.MRM_WRITE_PERF === "1";
// An ordinary test run reads every figure the doc has, through the same steps, over short windows: its
// figures are printed, never kept, and the run spends seconds where the doc's takes minutes.
const WINDOW_MS = Number(process.env.MRM_CPU_WINDOW_MS ?? (WRITING ? 4000 : 500));
const SETTLE_MS = WRITING ? 2500 : 500;
// Windows per figure, their median kept: one window on a shared machine can catch another program's
// burst. Three when the figures are written to the doc, one in an ordinary test run.
const WINDOWS = Number(process.env.MRM_CPU_WINDOWS ?? (WRITING ? 3 : 1));
const PERF_DOC = resolve(import.meta.dirname, "..", "..", "docs", "perf.md");

let out: string;
let fixture: StaticServer;
let pages: StaticServer;
let chrome: LaunchedBrowser;
// Only this test's browser is counted: other test files run theirs beside it.
const TAG = randomUUID();

beforeAll(async () => {
  out = await buildFixture("mrm-wisp-");
  fixture = await serveDist({}, out);
  pages = await servePages();
  chrome = await launchChromium({ MRM_CPU_TAG: TAG });
}, 120_000);
afterAll(async () => {
  await chrome?.close();
  await fixture?.close();
  await pages?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

let page: Page;
// One page for every measurement: a new page starts a renderer, whose start-up work would be counted.
/** CPU per second of the page as loaded, then after each change in turn. */
async function cpuOf(url: string, ready: string, ...changes: ((p: Page) => Promise<void>)[]): Promise<number[]> {
  page ??= await chrome.browser.newPage({ viewport: { width: 900, height: 700 } });
  await page.goto(url);
  await page.locator(ready).first().waitFor();
  const out = [await medianCpu()];
  for (const change of changes) {
    await change(page);
    out.push(await medianCpu());
  }
  return out;
}

async function medianCpu(): Promise<number> {
  const runs = [await cpuPerSecond(TAG, WINDOW_MS, SETTLE_MS)];
  while (runs.length < WINDOWS) runs.push(await cpuPerSecond(TAG, WINDOW_MS, 0));
  runs.sort((a, b) => a - b);
  return runs[Math.floor(runs.length / 2)];
}

const pct = (ms: number) => `${(ms / 10).toFixed(1)} %`;

describe("Wisp's CPU cost", () => {
  it("is measured alone and on the session screen", async () => {
    const loadBefore = loadavg()[0];
    // The browser's own start-up work is over before anything is counted.
    await cpuOf(`${fixture.origin}/index.html?view=blank`, "[data-testid=lone-wisp]");
    const [blank] = await cpuOf(`${fixture.origin}/index.html?view=blank`, "[data-testid=lone-wisp]");
    // The floor: what the browser spends showing a canvas of Wisp's 220 px backing store whose pixels
    // change 12 or 24 times a second, a few pixels drawn each time from a timer as Wisp draws; on a
    // desynchronized canvas as Wisp's, and on an ordinary one, shown through a frame of the page.
    const floor = (fps: number, desynchronized: boolean) => (p: Page) =>
      p.evaluate(
        ([fps, desynchronized]) => {
          const c = document.createElement("canvas");
          c.width = c.height = 275;
          c.style.cssText = "position:fixed;left:40px;top:40px;width:220px;height:220px";
          document.body.append(c);
          const g = c.getContext("2d", { desynchronized })!;
          let k = 0;
          setInterval(() => {
            g.fillStyle = ++k % 2 ? "#8b93ff" : "#1e1c33";
            g.fillRect(0, 0, 4, 4);
          }, 1000 / fps);
        },
        [fps, desynchronized] as const,
      );
    const floorRows: string[] = [];
    for (const desynchronized of [true, false]) {
      for (const fps of [12, 24]) {
        const [, ms] = await cpuOf(`${fixture.origin}/index.html?view=blank`, "[data-testid=lone-wisp]", floor(fps, desynchronized));
        const label = `a changing canvas, ${fps} frames/s${desynchronized ? "" : ", not desynchronized"}`;
        floorRows.push(`| ${label} | ${ms.toFixed(0)} | ${blank.toFixed(0)} | ${(ms - blank).toFixed(0)} | ${pct(ms - blank)} |`);
      }
    }
    const alone: [string, string][] = [
      ["listening, 220 px", "emotion=listening&size=220"],
      ["listening, 56 px", "emotion=listening&size=56"],
      ["speaking, 220 px", "emotion=speaking&size=220"],
      ["speaking, 56 px", "emotion=speaking&size=56"],
    ];
    const rows: string[] = [];
    const share: Record<string, number> = {};
    for (const [label, q] of alone) {
      const [ms] = await cpuOf(`${fixture.origin}/index.html?view=wisp&${q}`, "canvas");
      share[label] = ms - blank;
      rows.push(`| ${label} | ${ms.toFixed(0)} | ${blank.toFixed(0)} | ${(ms - blank).toFixed(0)} | ${pct(ms - blank)} |`);
    }
    const display = (selector: string, value: string) => (p: Page) =>
      p.evaluate(([sel, v]) => document.querySelectorAll(sel).forEach((c) => ((c as HTMLElement).style.display = v)), [selector, value] as const);
    const session: string[] = [];
    const row = (label: string, withWisp: number, without: number) =>
      `| ${label} | ${withWisp.toFixed(0)} | ${without.toFixed(0)} | ${(withWisp - without).toFixed(0)} | ${pct(withWisp - without)} |`;
    for (const sc of ["listening", "speaking"]) {
      // Then without the ticker too: its damage and Wisp's join in one rectangle the compositor redraws.
      const [withWisp, without, neither, noTicker] = await cpuOf(
        `${pages.origin}/index.html?fake=${sc}`,
        "main canvas",
        display("main canvas", "none"),
        display(".mrm-ticker", "none"),
        display("main canvas", "block"),
      );
      session.push(row(sc, withWisp, without), row(`${sc}, ticker hidden`, noTicker, neither));
    }
    const doc = [
      "## Wisp's CPU cost",
      "",
      `Measured by \`app/e2e/wisp-cost.e2e.ts\` in headless Chromium ${chrome.browser.version()} (software rendering): CPU time of`,
      `every browser process over ${WINDOW_MS / 1000} s (the median of ${WINDOWS} such windows), read from /proc, in milliseconds per second. Wisp alone: one Wisp on an`,
      "empty page fed hot frames every 33 ms, against the same page without Wisp. Session screen: the demo's",
      "`listening` and `speaking` scenarios (ticker and scanlines included), then the same page with Wisp hidden, and",
      "both again with the ticker hidden. The rows \"a changing canvas\" are the floor for any animation at that rate:",
      "a 220 px canvas whose pixels change, a 4 px square drawn from a timer, costs the browser this much to show",
      "whatever is drawn (Wisp listens at 12 frames/s, speaks at 24); desynchronized as Wisp's canvas is, and, for",
      "comparison, an ordinary canvas, shown through a frame of the page.",
      "",
      "| Wisp alone | with Wisp | without | Wisp's share | of one core |",
      "|---|---|---|---|---|",
      ...rows,
      ...floorRows,
      "",
      "| session screen | with Wisp | without | Wisp's share | of one core |",
      "|---|---|---|---|---|",
      ...session,
      "",
      `Last run: ${new Date().toISOString().slice(0, 10)}, ${cpus().length} cores, load average ${loadBefore.toFixed(1)} to ${loadavg()[0].toFixed(1)} while measuring: CPU time`,
      "counted under heavy contention runs high, so these figures are upper bounds; compare rows of one run.",
      "Goals: listening at most 5 % of a core, speaking at most 12 %.",
      "Refresh with `MRM_WRITE_PERF=1 npx vitest run --config vitest.e2e.config.ts e2e/wisp-cost.e2e.ts` in `app/`.",
      "",
    ].join("\n");
    // The doc is rewritten only on request, so an ordinary test run leaves the tree clean.
    if (WRITING) {
      const old = await readFile(PERF_DOC, "utf8").catch(() => "# Front-end performance measurements\n");
      // Only this section is replaced; the sections after it stay.
      const at = old.indexOf("## Wisp's CPU cost");
      const next = at < 0 ? -1 : old.indexOf("\n## ", at + 1);
      const rest = next < 0 ? "" : "\n" + old.slice(next + 1);
      await writeFile(PERF_DOC, (at < 0 ? old.trimEnd() + "\n\n" : old.slice(0, at)) + doc + rest);
    } else console.log(doc);
    expect(Object.keys(share)).toHaveLength(alone.length);
  }, 300_000 * WINDOWS);
});
