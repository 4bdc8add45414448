// Themed controls and Wisp in headless chromium, under a policy that forbids inline styles.
import { readFile, rm, writeFile, mkdir } from "node:fs/promises";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildFixture } from "./fixture";
import { launchChromium, serveDist, type LaunchedBrowser, type StaticServer } from "./harness";
import { SHOTS } from "./shots";

// Screenshots for review go with the others to build/screens (not committed).
const ARTIFACTS = SHOTS;
const PERF_DOC = resolve(import.meta.dirname, "..", "..", "docs", "perf.md");
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:";

let out: string;
let server: StaticServer;
let chrome: LaunchedBrowser;

beforeAll(async () => {
  out = await buildFixture("mrm-theme-");
  server = await serveDist({ "content-security-policy": CSP }, out);
  chrome = await launchChromium();
  await mkdir(ARTIFACTS, { recursive: true });
}, 120_000);

afterAll(async () => {
  await chrome?.close();
  await server?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

// Screenshots are taken with reduced motion so spinners and pulses stand still and the pictures are stable.
async function open(query: string, width = 1100, height = 760, still = true) {
  const page = await chrome.browser.newPage({ viewport: { width, height }, reducedMotion: still ? "reduce" : "no-preference" });
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(`${r.status()} ${r.url()}`);
  });
  await page.goto(`${server.origin}/index.html${query}`);
  await page.evaluate(() => document.fonts.ready);
  return { page, problems };
}

describe("theme", () => {
  it("draws the ink theme, one control per tone, with no policy violation", async () => {
    const { page, problems } = await open("?view=controls");
    const look = await page.evaluate(() => {
      const css = (sel: string, prop: string) => getComputedStyle(document.querySelector(sel)!).getPropertyValue(prop);
      const dots = [...document.querySelectorAll("[data-testid=tones] .mrm-status-dot")].map(
        (d) => getComputedStyle(d).backgroundColor,
      );
      return {
        body: getComputedStyle(document.body).backgroundColor,
        font: getComputedStyle(document.body).fontFamily,
        h1: css("h1", "font-family"),
        dots,
        primaryClip: css("[data-variant=primary]", "clip-path") + "|" + css("[data-variant=primary]", "border-top-left-radius"),
        fonts: [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family),
      };
    });
    expect(look.body).toBe("rgb(21, 30, 29)");
    expect(look.font).toContain("Instrument Sans Variable");
    expect(look.h1).toContain("Inter Tight Variable");
    // brand, mint, coral, violet, amber, red, gray
    expect(look.dots).toEqual([
      "rgb(41, 129, 224)",
      "rgb(74, 222, 128)",
      "rgb(237, 70, 45)",
      "rgb(143, 134, 240)",
      "rgb(211, 141, 20)",
      "rgb(237, 70, 45)",
      "rgba(240, 237, 230, 0.4)",
    ]);
    expect(look.primaryClip).toMatch(/polygon|14px/);
    expect(look.fonts.some((f) => f.includes("Instrument Sans"))).toBe(true);
    await page.screenshot({ path: join(ARTIFACTS, "theme-controls.png") });
    expect(problems).toEqual([]);
    await page.close();
  });

  it("falls back to the speaking tone outside any data-tone", async () => {
    const { page } = await open("?view=controls");
    const colour = await page.evaluate(() => {
      const el = document.createElement("span");
      el.className = "text-tone bg-tone";
      document.body.append(el);
      return [getComputedStyle(el).color, getComputedStyle(el).backgroundColor];
    });
    expect(colour).toEqual(["rgb(41, 129, 224)", "rgb(41, 129, 224)"]);
    await page.close();
  });
});

describe("style rules", () => {
  it("honours forced colours, reduced motion, hidden pages and the caption and slider defaults", async () => {
    const { page } = await open("?view=controls", 1100, 760, false);
    const probe = () =>
      page.evaluate(() => {
        const add = (html: string) => {
          const box = document.createElement("div");
          box.innerHTML = html;
          document.body.append(box);
          return box.firstElementChild as HTMLElement;
        };
        const scan = document.querySelector(".scanlines") ?? add('<div class="scanlines"></div>');
        const cap = document.querySelector(".mrm-caption-body") as HTMLElement | null;
        const body = cap ?? add('<div class="mrm-caption-body" data-clamped>a<br>b<br>c<br>d<br>e</div>');
        body.style.lineHeight = "20px";
        const range =
          (document.querySelector(".ink-range") as HTMLInputElement | null) ??
          (add('<input type="range" class="ink-range">') as HTMLInputElement);
        const dot = document.querySelector(".mrm-dot[data-s=run]")!;
        return {
          scanlines: getComputedStyle(scan).display,
          captionMax: getComputedStyle(body).maxHeight,
          // Pseudo-elements of a slider have no computed style to read; the rule that draws the track does.
          rangeTrack: range.isConnected
            ? [...document.styleSheets]
                .flatMap((sh) => [...sh.cssRules])
                .map((r) => r.cssText)
                .find((t) => t.startsWith(".ink-range::-webkit-slider-runnable-track")) ?? ""
            : "",
          dotPlay: getComputedStyle(dot).animationPlayState,
          dotDuration: getComputedStyle(dot).animationDuration,
          chamferBorder: getComputedStyle(document.querySelector(".chamfer")!).borderTopStyle,
        };
      });
    const plain = await probe();
    expect(plain.scanlines).toBe("block");
    expect(plain.captionMax).toBe("60px");
    expect(plain.rangeTrack.replace(/\s/g, "")).toContain("var(--pct,50%)");
    expect(plain.dotPlay).toBe("running");
    expect(plain.dotDuration).toBe("1s");

    await page.evaluate(() => document.documentElement.setAttribute("data-scanlines", "off"));
    expect((await probe()).scanlines).toBe("none");
    await page.evaluate(() => {
      document.documentElement.setAttribute("data-scanlines", "on");
      document.documentElement.setAttribute("data-hidden", "");
    });
    expect((await probe()).dotPlay).toBe("paused");
    await page.evaluate(() => document.documentElement.removeAttribute("data-hidden"));

    await page.emulateMedia({ forcedColors: "active" });
    const forced = await probe();
    expect(forced.scanlines).toBe("none");
    expect(forced.chamferBorder).toBe("solid");
    await page.emulateMedia({ forcedColors: "none", reducedMotion: "reduce" });
    expect((await probe()).dotDuration).toBe("1e-06s");
    await page.close();
  });
});

describe("scanlines", () => {
  it("lays bands of the scan gap over the page: transparent, then #00000014, in whole device pixels", async () => {
    for (const dpr of [1, 1.5, 2]) {
      const page = await chrome.browser.newPage({ viewport: { width: 200, height: 120 }, deviceScaleFactor: dpr, reducedMotion: "reduce" });
      await page.goto(`${server.origin}/index.html?view=controls`);
      const gap = Math.max(1, Math.round(2 * dpr)) / dpr;
      // A plain grey plate under the overlay, read back through a canvas from a screenshot.
      await page.evaluate((gapPx) => {
        const plate = document.createElement("div");
        Object.assign(plate.style, { position: "fixed", inset: "0", zIndex: "59", background: "#808080" });
        const scan = document.createElement("div");
        scan.className = "scanlines";
        document.documentElement.style.setProperty("--scan-gap", `${gapPx}px`);
        document.documentElement.setAttribute("data-scanlines", "on");
        document.body.append(plate, scan);
      }, gap);
      const shot = (await page.screenshot({ clip: { x: 100, y: 50, width: 4, height: 16 } })).toString("base64");
      const column = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const c = document.createElement("canvas");
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext("2d")!;
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        return Array.from({ length: c.height }, (_, y) => d[y * c.width * 4 + 4]);
      }, shot);
      const band = Math.round(gap * dpr);
      const top = Math.round(50 * dpr);
      const want = column.map((_, y) => (Math.floor((top + y) / band) % 2 === 1 ? 118 : 128));
      column.forEach((v, y) => expect(Math.abs(v - want[y]), `dpr ${dpr} row ${y}: ${column.join(",")}`).toBeLessThanOrEqual(1));
      await page.close();
    }
  });
});

describe("splash", () => {
  it("shows the page shell's splash under the production style policy", async () => {
    // The built main page; its one inline style carries the nonce placeholder the shell swaps per response.
    const dist = await serveDist({
      "content-security-policy": "default-src 'self'; style-src 'self' 'nonce-__MRM_STYLE_NONCE__'; font-src 'self'",
    });
    const page = await chrome.browser.newPage({ viewport: { width: 900, height: 600 }, reducedMotion: "reduce" });
    const problems: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(m.text());
    });
    // Scripts held back: the splash is what shows before the page boots.
    await page.route("**/*.js", (route) => route.abort());
    await page.goto(`${dist.origin}/index.html`);
    await expect.poll(() => page.locator(".mrm-splash").isVisible()).toBe(true);
    await page.screenshot({ path: join(ARTIFACTS, "splash.png") });
    expect(problems.filter((p) => p.includes("Content Security Policy"))).toEqual([]);
    await page.close();
    await dist.close();
  });
});

describe("Wisp", () => {
  it("draws each emotion without errors, in screenshots", async () => {
    const { page, problems } = await open("?view=personas", 620, 680);
    await page.waitForTimeout(300);
    const painted = await page.evaluate(() =>
      [...document.querySelectorAll("canvas")].map((c) => {
        const g = (c as HTMLCanvasElement).getContext("2d")!;
        const d = g.getImageData(0, 0, c.width, c.height).data;
        let ink = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i] > 200) ink++;
        return ink;
      }),
    );
    expect(painted).toHaveLength(9);
    for (const n of painted) expect(n).toBeGreaterThan(1000);
    await page.screenshot({ path: join(ARTIFACTS, "wisp-emotions.png") });
    for (const e of ["happy", "asking", "speaking"]) {
      await page.getByTestId(`persona-${e}`).screenshot({ path: join(ARTIFACTS, `wisp-${e}.png`) });
    }
    expect(problems).toEqual([]);
    await page.close();
  });

  it("measures the frame paint time at the default size", async () => {
    const { page } = await open("?view=personas&emotion=idle", 400, 400);
    const SIZE = 220;
    const FRAMES = 480;
    const dpr = await page.evaluate(() => window.devicePixelRatio);
    const rows: string[] = [];
    for (const emotion of ["speaking", "working", "idle"] as const) {
      const { js, flushed } = await page.evaluate(
        ([size, frames, e]) => window.measurePersona!(size as number, frames as number, e as never),
        [SIZE, FRAMES, emotion] as const,
      );
      const median = (xs: number[]) => {
        const s = xs.slice(60).sort((a, b) => a - b);
        return s[Math.floor(s.length / 2)];
      };
      const p95 = (xs: number[]) => {
        const s = xs.slice(60).sort((a, b) => a - b);
        return s[Math.floor(s.length * 0.95)];
      };
      rows.push(
        `| ${emotion} | ${median(js).toFixed(3)} | ${median(flushed).toFixed(3)} | ${p95(flushed).toFixed(3)} |`,
      );
    }
    const version = chrome.browser.version();
    const doc = [
      "# Front-end performance measurements",
      "",
      "## Persona frame paint time",
      "",
      `Measured by \`app/e2e/theme.e2e.ts\` in headless Chromium ${version} (software rendering, \`--disable-gpu\`),`,
      `one renderer at ${SIZE} CSS px (device pixel ratio ${dpr}, backing store ${Math.round(SIZE * Math.min(1.25, Math.max(0.5, dpr)))} px),`,
      `full motion, ${FRAMES} frames at 24 fps time steps (the first 60 left out as warm-up).`,
      "\"draw\" is the time spent in `frame()`; \"rasterised\" adds a one-pixel read-back that forces the canvas",
      "to paint what was drawn, which is closer to the real cost per frame. Times in milliseconds.",
      "",
      "| emotion | draw, median | rasterised, median | rasterised, 95th percentile |",
      "|---|---|---|---|",
      ...rows,
      "",
      `Last run: ${new Date().toISOString().slice(0, 10)}. These are measurements, not limits; nothing asserts on them.`,
      "Refresh with `MRM_WRITE_PERF=1 npx vitest run --config vitest.e2e.config.ts e2e/theme.e2e.ts` in `app/`.",
      "",
    ].join("\n");
    // The doc is rewritten only on request, so an ordinary test run leaves the tree clean.
    if (process.env.MRM_WRITE_PERF === "1") {
      await mkdir(resolve(PERF_DOC, ".."), { recursive: true });
      // Other sections of the doc (Wisp's CPU cost) are kept as they are.
      const old = await readFile(PERF_DOC, "utf8").catch(() => "");
      const rest = old.indexOf("\n## ", old.indexOf("## Persona frame paint time") + 1);
      await writeFile(PERF_DOC, doc + (rest < 0 ? "" : "\n" + old.slice(rest + 1)));
    } else {
      console.log(doc);
    }
    expect(rows).toHaveLength(3);
    await page.close();
  });
});
