// Every demo scenario loads on its page without a page error, a console error or a policy violation.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchChromium, type LaunchedBrowser, type StaticServer } from "./harness";
import { clear, servePages, watch, type Problems } from "./policy";
import { SCENARIOS as REGISTRY } from "../src/demo/registry";

const SCENARIOS = [...REGISTRY.values()];

let server: StaticServer;
let chrome: LaunchedBrowser;
let page: Page;
let problems: Problems;

beforeAll(async () => {
  server = await servePages();
  chrome = await launchChromium();
  // One page for all: opening a page costs far more than navigating it.
  page = await chrome.browser.newPage();
  problems = await watch(page);
});
afterAll(async () => {
  await chrome?.close();
  await server?.close();
});

describe("demo scenarios", () => {
  it("the catalogue is complete", () => {
    expect(SCENARIOS.length).toBe(71);
  });

  it.each(SCENARIOS.map((s) => [s.id, s] as const))("%s", async (id, sc) => {
    clear(problems);
    const file = sc.window === "widget" ? "widget.html" : "index.html";
    await page.goto(`${server.origin}/${file}?fake=${encodeURIComponent(id)}`);
    await page.locator('#root[data-bridge="fake"] > *').first().waitFor();
    // Let the first cues play.
    await page.waitForTimeout(300);
    const running = await page.evaluate(() => (globalThis as unknown as { __mrmDemo: { scenario: string } }).__mrmDemo.scenario);
    expect(running).toBe(id);
    expect(problems).toEqual({ pageErrors: [], consoleErrors: [], violations: [] });
  });
});
