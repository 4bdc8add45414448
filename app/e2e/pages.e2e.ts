import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchChromium, type LaunchedBrowser, type StaticServer } from "./harness";
import { servePages, watch, type Problems } from "./policy";

let server: StaticServer;
let chrome: LaunchedBrowser;

beforeAll(async () => {
  server = await servePages();
  chrome = await launchChromium();
});
afterAll(async () => {
  await chrome?.close();
  await server?.close();
});

async function open(path: string): Promise<{ page: Page; problems: Problems }> {
  const page = await chrome.browser.newPage();
  const problems = await watch(page);
  await page.goto(`${server.origin}${path}`);
  return { page, problems };
}

const clean = (p: Problems) => ({ ...p });
const none: Problems = { pageErrors: [], consoleErrors: [], violations: [] };

describe("page shells under the production policy", () => {
  it("index.html shows its splash, fetches its page module alongside the entry, then renders", async () => {
    const page = await chrome.browser.newPage();
    const problems = await watch(page);
    const requested: string[] = [];
    page.on("request", (r) => requested.push(new URL(r.url()).pathname));
    // Hold the entry module back to see the inline splash styled by the nonce'd style block.
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    await page.route(/\/assets\/index-.*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${server.origin}/index.html?fake=listening`, { waitUntil: "commit" });
    const splash = page.locator(".mrm-splash");
    await splash.waitFor();
    expect(await splash.getAttribute("role")).toBe("status");
    // Its words are outlines with their names, so its first frame asks for no face.
    const words = (el: Element) => [...el.querySelectorAll("[role=img]")].map((w) => w.getAttribute("aria-label"));
    expect(await splash.evaluate(words)).toEqual(["murmel", "Starting…"]);
    expect(await splash.evaluate((el) => el.textContent?.trim())).toBe("");
    expect(await page.evaluate(() => [...document.fonts].filter((f) => f.status !== "unloaded").map((f) => f.family))).toEqual([]);
    expect(await splash.evaluate((el) => getComputedStyle(el).position)).toBe("fixed");
    const wisp = page.locator(".mrm-splash-wisp");
    expect(await wisp.evaluate((el) => getComputedStyle(el).animationName)).toBe("mrm-breathe");
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(await wisp.evaluate((el) => getComputedStyle(el).animationName)).toBe("none");
    // The page module and its style sheets are on their way while the entry is still held.
    await expect.poll(() => requested.some((p) => /\/assets\/main-page-.*\.js$/.test(p))).toBe(true);
    await expect.poll(() => requested.some((p) => /\/assets\/main-styles-.*\.css$/.test(p))).toBe(true);
    release();
    await page.locator('#root[data-bridge="fake"] main[data-screen="session"]').waitFor();
    expect(await page.locator(".mrm-splash").count()).toBe(0);
    expect(await page.title()).toBe("murmel");
    expect(clean(problems)).toEqual(none);
    await page.close();
  });

  it("widget.html renders with the demo bridge", async () => {
    const { page, problems } = await open("/widget.html?fake=widget-listening");
    await page.locator('#root[data-bridge="fake"] main[data-widget="pill"]').waitFor();
    expect(await page.title()).toBe("murmel widget");
    expect(await page.locator("html").getAttribute("data-window")).toBe("widget");
    expect(clean(problems)).toEqual(none);
    await page.close();
  });

  it("a plain browser tab runs the demo with the warning bar", async () => {
    const page = await chrome.browser.newPage();
    const problems = await watch(page);
    const warnings: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "warning") warnings.push(m.text());
    });
    await page.goto(`${server.origin}/index.html`);
    await page.locator('[role="alert"]').waitFor();
    expect(await page.locator('[role="alert"]').textContent()).toContain("Demo only");
    expect(warnings.some((w) => w.startsWith("murmel: this is a browser tab"))).toBe(true);
    expect(clean(problems)).toEqual(none);
    await page.close();
  });
});

describe("the demo test handle", () => {
  it("shows the commands the page sent and emits events into it", async () => {
    const { page, problems } = await open("/index.html?fake=listening");
    await page.locator('main[data-phase="listening"]').waitFor();
    await page.evaluate(() => {
      const demo = (globalThis as unknown as { __mrmDemo: { emit(e: unknown): void } }).__mrmDemo;
      demo.emit({ type: "phase", phase: "thinking", sub: "Kiro is thinking" });
    });
    await page.locator('main[data-phase="thinking"]').waitFor();
    // A jump in numbering makes the page ask for a snapshot, which the demo answers.
    await page.evaluate(() => {
      const demo = (globalThis as unknown as { __mrmDemo: { emitRaw(e: unknown): void } }).__mrmDemo;
      demo.emitRaw({ type: "phase", seq: 500, phase: "working", sub: null });
    });
    const calls = await page.waitForFunction(() => {
      const demo = (globalThis as unknown as { __mrmDemo: { calls(): { cmd: string }[] } }).__mrmDemo;
      const c = demo.calls().map((x) => x.cmd);
      return c.includes("get_snapshot") ? c : null;
    });
    // Besides the screens' own queries, the gap made the page ask for exactly one snapshot.
    expect(((await calls.jsonValue()) ?? []).filter((c: string) => c === "get_snapshot")).toEqual(["get_snapshot"]);
    expect(clean(problems)).toEqual(none);
    await page.close();
  });
});
