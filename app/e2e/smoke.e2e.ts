import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, serveDist, type LaunchedBrowser, type StaticServer } from "./harness";

let server: StaticServer;
let chrome: LaunchedBrowser;

beforeAll(async () => {
  server = await serveDist();
  chrome = await launchChromium();
});
afterAll(async () => {
  await chrome?.close();
  await server?.close();
});

describe("built page", () => {
  it("loads without errors and the mode switch answers a click", async () => {
    const page = await chrome.browser.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${server.origin}/index.html`);
    const button = page.getByTestId("mode-switch");
    await button.click();
    expect(await button.textContent()).toBe("Push to talk");
    expect(errors).toEqual([]);
    await page.close();
  });
});
