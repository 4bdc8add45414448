// Wisp's pixels are pinned: a fixed sequence of frames (fixed clock, times and levels) per emotion and
// size is drawn in the browser and each frame's pixel data hashed, against hashes kept from a run of
// the renderer before its drawing was made cheaper. Any change to how a frame is drawn that moves a
// single pixel shows here.
//
// What else the pixels depend on is pinned or measured: the browser build (another build rasterises
// differently, so the test says so and is skipped until the hashes are refreshed), the faces (only the
// bundled ones: the browser sees no system font) and how fontconfig renders them (set here), and the
// processor (the rasteriser picks SIMD paths by what it finds). A probe scene drawn without the renderer
// tells whether this machine rasterises like the one the hashes were taken on: if so every frame must
// match exactly; if not, each frame's mean colour per 16-pixel block must match within a small
// tolerance, which a shape moved by one pixel exceeds (checked here on every case).
//
// Refresh the hashes (on a commit known good) with
// `MRM_WRITE_GOLDEN=1 npx vitest run --config vitest.e2e.config.ts e2e/wisp-pixels.e2e.ts`.
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildFixture } from "./fixture";
import type { CasePrints, PersonaCase } from "./fixtures/theme/frames";
import { launchChromium, serveDist, type LaunchedBrowser, type StaticServer } from "./harness";

const GOLDEN = resolve(import.meta.dirname, "fixtures", "wisp-frames.json");
/** Largest difference of a block's mean (0-255, per channel) that still counts as the same frame. */
const TOLERANCE = 2;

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
  probe: string;
  frames: Record<string, string[]>;
  coarse: Record<string, string[]>;
}

/**
 * The browser's fontconfig: the page's own faces as its only fonts (none of this machine's), and the
 * rendering settings of Debian's defaults spelt out, so neither the fonts installed nor a local
 * configuration reaches the pixels.
 */
function fontconfig(fonts: string, cache: string): string {
  const set = (name: string, value: string) => `<edit name="${name}" mode="assign">${value}</edit>`;
  return `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>${fonts}</dir>
  <cachedir>${cache}</cachedir>
  <match target="pattern">
    ${set("antialias", "<bool>true</bool>")} ${set("hinting", "<bool>true</bool>")}
    ${set("hintstyle", "<const>hintslight</const>")} ${set("autohint", "<bool>false</bool>")}
    ${set("rgba", "<const>none</const>")} ${set("lcdfilter", "<const>lcddefault</const>")}
  </match>
</fontconfig>
`;
}

let out: string;
let fixture: StaticServer;
let chrome: LaunchedBrowser;

beforeAll(async () => {
  out = await buildFixture("mrm-wisp-px-");
  const fc = join(out, "fontconfig");
  await mkdir(fc);
  await writeFile(join(fc, "fonts.conf"), fontconfig(join(out, "assets"), join(fc, "cache")));
  fixture = await serveDist({}, out);
  chrome = await launchChromium({ FONTCONFIG_FILE: join(fc, "fonts.conf") });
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
    const { probe, cases } = await page.evaluate((cases) => window.personaFramePrints!(cases), CASES);
    await page.close();
    const browser = chrome.browser.version();
    const pick = (f: (c: CasePrints) => string[]) => Object.fromEntries(Object.entries(cases).map(([n, c]) => [n, f(c)]));
    const frames = pick((c) => c.frames.map((f) => f.hash));
    const coarse = pick((c) => c.frames.map((f) => f.coarse));
    if (process.env.MRM_WRITE_GOLDEN === "1") {
      await writeFile(GOLDEN, JSON.stringify({ browser, probe, frames, coarse } satisfies Golden, null, 1) + "\n");
      return;
    }
    const golden = await readGolden(browser, ctx);
    // Each case's frames differ from one another, so a renderer that drew one stale frame is caught too.
    for (const [name, hashes] of Object.entries(frames)) expect(new Set(hashes).size, name).toBeGreaterThan(hashes.length / 3);
    expect(Object.keys(frames).sort()).toEqual(Object.keys(golden.frames).sort());
    // The tolerance is tight enough that a picture moved by one pixel falls outside it.
    for (const [name, c] of Object.entries(cases)) expect(distance(c.moved, c.frames[0].coarse), name).toBeGreaterThan(4 * TOLERANCE);
    if (probe === golden.probe) {
      expect(changed(frames, golden)).toEqual([]);
    } else {
      console.warn(`this machine rasterises the probe differently (${probe}, pinned ${golden.probe}): frames compared within ±${TOLERANCE} per block`);
      expect(outsideTolerance(coarse, golden)).toEqual([]);
    }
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

/** Largest difference between two coarse forms, per block and channel; two of different sizes are apart. */
function distance(a: string, b: string): number {
  const x = Buffer.from(a, "base64");
  const y = Buffer.from(b, "base64");
  if (x.length !== y.length) return Infinity;
  let most = 0;
  for (let i = 0; i < x.length; i++) most = Math.max(most, Math.abs(x[i] - y[i]));
  return most;
}

/** The frames whose coarse form is further from the pinned one than the tolerance, with how far. */
function outsideTolerance(drawn: Record<string, string[]>, golden: Golden): string[] {
  return Object.entries(drawn).flatMap(([name, prints]) =>
    prints.flatMap((p, k) => {
      const pinned = golden.coarse[name]?.[k];
      const d = pinned === undefined ? Infinity : distance(p, pinned);
      return d <= TOLERANCE ? [] : [`${name} frame ${k} (${d})`];
    }),
  );
}
