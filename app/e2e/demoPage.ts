// One page of the demo bridge under the production policy, shared by the browser tests of the main
// window: opening a scenario, the commands it recorded, events, screenshots in both looks.
import { afterAll, beforeAll, expect } from "vitest";
import type { Page } from "playwright-core";
import { launchChromium, type LaunchedBrowser, type StaticServer } from "./harness";
import { clear, servePages, watch, type Problems } from "./policy";
import { shot } from "./shots";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}
export type Demo = { __mrmDemo: { calls(): Call[]; emit(e: unknown): void; hot(f: unknown): void; lastSeq(): number; applied(): number } };

export interface DemoPage {
  readonly page: Page;
  readonly problems: Problems;
  readonly server: StaticServer;
  readonly chrome: LaunchedBrowser;
  /** Loads `scenario` fresh and waits for `ready` (a selector) and the fonts. */
  open(scenario: string, opts?: { query?: string; ready?: string }): Promise<void>;
  calls(): Promise<Call[]>;
  /** The first recorded call of `cmd` (waits up to 10 s), optionally matching `args`. */
  waitForCall(cmd: string, nth?: number, timeout?: number): Promise<Call>;
  emit(...events: unknown[]): Promise<void>;
  /** No page error, console error or policy violation since the last open. */
  clean(): void;
  /** A screenshot in the ink look and one under forced colours. */
  shoot(name: string): Promise<void>;
}

/**
 * Waits until the page has applied its scenario's snapshot: the page draws before the snapshot comes,
 * and an event emitted before it would be replaced by it.
 */
export async function scenarioApplied(page: Page): Promise<void> {
  await page.waitForFunction(() => ((globalThis as unknown as Partial<Demo>).__mrmDemo?.applied() ?? 0) > 0);
}

/** Emits events into the page; ends once they are applied and drawn, as a user would see them. */
export async function emitInto(page: Page, events: unknown[]): Promise<void> {
  // The page applies the events that arrived at its next frame (or 100 ms later when it draws none).
  await page.evaluate(async (es) => {
    const demo = (globalThis as unknown as Demo).__mrmDemo;
    for (const e of es) demo.emit(e);
    const frame = () => new Promise<void>((ok) => { requestAnimationFrame(() => ok()); setTimeout(ok, 150); });
    while (demo.applied() < demo.lastSeq()) await frame();
    await frame();
  }, events);
}

/** Registers the hooks that start the pages' server and chromium for this test file. */
export function useDemoPage(viewport = { width: 1100, height: 760 }): DemoPage {
  let server!: StaticServer;
  let chrome!: LaunchedBrowser;
  let page!: Page;
  let problems!: Problems;
  beforeAll(async () => {
    server = await servePages();
    chrome = await launchChromium();
    // Reduced motion keeps spinners and pulses still, so the pictures are stable.
    page = await chrome.browser.newPage({ viewport, reducedMotion: "reduce" });
    problems = await watch(page);
  });
  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });
  const calls = (): Promise<Call[]> => page.evaluate(() => (globalThis as unknown as Demo).__mrmDemo.calls());
  return {
    get page() {
      return page;
    },
    get problems() {
      return problems;
    },
    get server() {
      return server;
    },
    get chrome() {
      return chrome;
    },
    async open(scenario, opts = {}) {
      clear(problems);
      await page.emulateMedia({ forcedColors: "none" });
      await page.goto(`${server.origin}/index.html?fake=${scenario}${opts.query ?? ""}`);
      await page.locator(opts.ready ?? '#root[data-bridge="fake"] main').first().waitFor();
      await scenarioApplied(page);
      await page.evaluate(() => document.fonts.ready);
    },
    calls,
    async waitForCall(cmd, nth = 0, timeout = 10_000) {
      const handle = await page.waitForFunction(
        ([c, n]) => (globalThis as unknown as Demo).__mrmDemo.calls().filter((x) => x.cmd === c)[n as number] ?? null,
        [cmd, nth] as const,
        { timeout },
      );
      return (await handle.jsonValue()) as Call;
    },
    emit: (...events) => emitInto(page, events),
    clean() {
      expect({ ...problems }).toEqual({ pageErrors: [], consoleErrors: [], violations: [] });
    },
    async shoot(name) {
      await page.waitForTimeout(200);
      await page.screenshot({ path: shot(`${name}-ink`) });
      await page.emulateMedia({ forcedColors: "active" });
      await page.screenshot({ path: shot(`${name}-forced-colors`) });
      await page.emulateMedia({ forcedColors: "none" });
    },
  };
}
