// Wisp's pixels are pinned: a fixed sequence of frames (fixed clock, times and levels) per emotion and
// size is drawn in the browser and each frame's pixel data hashed, against hashes kept from a run of
// the renderer before its drawing was made cheaper. Any change to how a frame is drawn that moves a
// single pixel shows here. The hashes belong to one browser build: another build rasterises
// differently, so the test says so and is skipped until they are refreshed (on a commit known good)
// with `MRM_WRITE_GOLDEN=1 npx vitest run --config vitest.e2e.config.ts e2e/wisp-pixels.e2e.ts`.
import { readFile, rm, writeFile } from "node:fs/promises";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildFixture } from "./fixture";
import type { PersonaCase } from "./fixtures/theme/frames";
import { launchChromium, serveDist, type LaunchedBrowser, type StaticServer } from "./harness";

const GOLDEN = resolve(import.meta.dirname, "fixtures", "wisp-frames.json");

const CASES: PersonaCase[] = [
  { name: "listening-220", emotion: "listening", size: 220, quality: "main", frames: 36 },
  { name: "listening-56", emotion: "listening", size: 56, quality: "widget", frames: 36 },
  { name: "speaking-220", emotion: "speaking", size: 220, quality: "main", frames: 36 },
  { name: "speaking-56", emotion: "speaking", size: 56, quality: "widget", frames: 36 },
  { name: "asking-180", emotion: "asking", size: 180, quality: "main", frames: 24 },
  { name: "working-180", emotion: "working", size: 180, quality: "main", frames: 24 },
  { name: "sleepy-180", emotion: "sleepy", size: 180, quality: "main", frames: 24 },
  { name: "thinking-to-happy-220", emotion: "thinking", then: "happy", size: 220, quality: "main", frames: 36 },
];

interface Golden {
  browser: string;
  frames: Record<string, string[]>;
}

let out: string;
let fixture: StaticServer;
let chrome: LaunchedBrowser;

beforeAll(async () => {
  out = await buildFixture("mrm-wisp-px-");
  fixture = await serveDist({}, out);
  chrome = await launchChromium();
}, 120_000);
afterAll(async () => {
  await chrome?.close();
  await fixture?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

describe("Wisp's frames", () => {
  it("keep their pixels, frame by frame", async (ctx) => {
    const page = await chrome.browser.newPage({ viewport: { width: 400, height: 400 } });
    await page.goto(`${fixture.origin}/index.html?view=blank`);
    await page.locator("[data-testid=lone-wisp]").waitFor();
    const frames = await page.evaluate((cases) => window.personaFrameHashes!(cases), CASES);
    await page.close();
    const browser = chrome.browser.version();
    if (process.env.MRM_WRITE_GOLDEN === "1") {
      await writeFile(GOLDEN, JSON.stringify({ browser, frames } satisfies Golden, null, 1) + "\n");
      return;
    }
    const golden = await readGolden(browser, ctx);
    // Each case's frames differ from one another, so a renderer that drew one stale frame is caught too.
    for (const [name, hashes] of Object.entries(frames)) expect(new Set(hashes).size, name).toBeGreaterThan(hashes.length / 3);
    expect(Object.keys(frames).sort()).toEqual(Object.keys(golden.frames).sort());
    expect(changed(frames, golden)).toEqual([]);
  }, 120_000);
});

async function readGolden(browser: string, ctx: { skip(): void }): Promise<Golden> {
  const golden = JSON.parse(await readFile(GOLDEN, "utf8")) as Golden;
  if (golden.browser !== browser) {
    console.warn(`wisp-frames.json was taken in Chromium ${golden.browser}, this is ${browser}: not compared`);
    ctx.skip();
  }
  return golden;
}

/** The frames whose hash is not the pinned one. */
function changed(drawn: Record<string, string[]>, golden: Golden): string[] {
  return Object.entries(drawn).flatMap(([name, hashes]) =>
    hashes.flatMap((h, k) => (h === golden.frames[name]?.[k] ? [] : [`${name} frame ${k}`])),
  );
}
