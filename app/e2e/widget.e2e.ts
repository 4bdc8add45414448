// The floating widget in Debian's chromium under the production policy: every form and state draws
// at its window's size, what the user does reaches the application as its commands (the demo bridge
// records them), the mode follows the application, and each form is photographed for review.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { emitInto, scenarioApplied } from "./demoPage";
import { launchChromium, type LaunchedBrowser, type StaticServer } from "./harness";
import { clear, servePages, watch, type Problems } from "./policy";
import { shot } from "./shots";

let server: StaticServer;
let chrome: LaunchedBrowser;
let page: Page;
let problems: Problems;

beforeAll(async () => {
  server = await servePages();
  chrome = await launchChromium();
  page = await chrome.browser.newPage({ viewport: { width: 360, height: 420 } });
  problems = await watch(page);
});
afterAll(async () => {
  await chrome?.close();
  await server?.close();
});

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}
const calls = (): Promise<Call[]> => page.evaluate(() => (globalThis as unknown as { __mrmDemo: { calls(): Call[] } }).__mrmDemo.calls());
const callsOf = async (cmd: string) => (await calls()).filter((c) => c.cmd === cmd);
const emit = (event: unknown) => emitInto(page, [event]);

async function open(scenario: string, reduced = true): Promise<void> {
  clear(problems);
  await page.emulateMedia({ reducedMotion: reduced ? "reduce" : "no-preference" });
  await page.goto(`${server.origin}/widget.html?fake=${scenario}`);
  await page.locator('#root[data-bridge="fake"] main[data-widget]').waitFor();
  await scenarioApplied(page);
  await page.evaluate(() => document.fonts.ready);
}

const clean = () => expect({ ...problems }).toEqual({ pageErrors: [], consoleErrors: [], violations: [] });
const mode = () => page.locator("main").getAttribute("data-widget");

const SIZES = { pill: [340, 62], card: [360, 420], mini: [72, 72] } as const;

// name, scenario, form, what shows once the state is reached
const STATES: [string, string, keyof typeof SIZES, string][] = [
  ["pill-listening", "widget-listening", "pill", "text=Go ahead — I’m listening"],
  ["pill-hearing", "widget-hearing", "pill", '[data-line="you"]'],
  ["pill-working", "widget-working", "pill", ".mrm-wscan"],
  ["pill-speaking", "widget-speaking", "pill", ".mrm-wword[data-on]"],
  ["pill-ptt", "widget-ptt", "pill", "text=Hold Right Alt to talk"],
  ["pill-voice-off", "widget-voice-off", "pill", "[data-widget-mode=pill]"],
  ["card-permission", "widget-card-permission", "card", "text=$ npm test"],
  ["card-risky", "widget-card-risky", "card", "text=Risky: answer in the app"],
  ["card-always", "widget-card-always", "card", "text=Always allow"],
  ["card-working", "widget-card-working", "card", ".mrm-wwork"],
  ["card-recording", "widget-card-recording", "card", '[data-mic="ptt-hold"]'],
  ["mini", "widget-mini", "mini", "[data-widget-mode=mini] button"],
];

describe("widget forms", () => {
  it.each(STATES)("%s", async (name, scenario, form, ready) => {
    await open(scenario);
    await page.locator(ready).first().waitFor({ timeout: 10_000 });
    expect(await mode()).toBe(form);
    const box = await page.locator(`[data-widget-mode=${form}]`).boundingBox();
    expect([box?.width, box?.height]).toEqual(SIZES[form]);
    await page.waitForTimeout(200);
    await page.locator(`[data-widget-mode=${form}]`).screenshot({ path: shot(`widget-${name}`), omitBackground: true });
    clean();
  });

  // Why voice is off, as the application's notice said: the card says it within its two lines, the
  // pill keeps its short line whole with the reason as its tooltip; each form keeps its size.
  it.each([
    ["no-mic", { id: "mic", tone: "red", icon: "mic", title: "No microphone", text: "murmel can't hear you (no input device).", ttlMs: 8000, key: "toast.audioMic" }, "Voice is off: no microphone works. Type in murmel"],
    ["failed", { id: "voice-key", tone: "red", icon: "alert", title: "Voice error", text: "the audio server refused the recording stream because another client holds it exclusively.", ttlMs: 8000, key: "toast.deepgramKey" }, /^Voice could not start \(the audio server refused/],
  ] as const)("voice off, %s: the card says why and the pill's tooltip does", async (name, toast, why) => {
    await open("widget-voice-off");
    await emit({ type: "toast", toast });
    const line = page.locator("[data-line=muted]");
    await expect.poll(() => line.getAttribute("title")).toMatch(why);
    expect(await line.locator("[aria-hidden]").innerText()).toBe("Voice off: type in murmel");
    expect(await line.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    await page.locator("[data-widget-mode=pill]").screenshot({ path: shot(`widget-pill-voice-off-${name}`), omitBackground: true });
    await emit({ type: "widgetMode", mode: "card" });
    const card = page.locator("[data-widget-mode=card]");
    await card.waitFor();
    expect(await card.locator("[data-line=muted]").innerText()).toMatch(why);
    const box = await card.boundingBox();
    expect([box?.width, box?.height]).toEqual(SIZES.card);
    const lines = await card.locator(".mrm-wline-card").evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
    expect(lines).toBeLessThanOrEqual(2);
    await card.screenshot({ path: shot(`widget-card-voice-off-${name}`), omitBackground: true });
    clean();
  });

  it("names every control of each form, and marks where a press drags the window", async () => {
    await open("widget-working");
    await page.locator("text=Reading src/server.ts").first().waitFor();
    expect(await page.getByRole("button", { name: "Mute microphone" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Expand" }).count()).toBe(1);
    expect(await page.locator("[data-widget-mode=pill][data-drag-region]").count()).toBe(1);
    await open("widget-card-working");
    await page.locator(".mrm-wwork").waitFor();
    for (const name of ["Open murmel", "Collapse", "Cancel the agent"]) expect(await page.getByRole("button", { name }).count()).toBe(1);
    expect(await page.getByRole("img", { name: "Hands-free" }).count()).toBe(1);
    expect(await page.getByRole("region", { name: "murmel widget" }).count()).toBe(1);
    await open("widget-mini");
    expect(await page.getByRole("button", { name: "murmel: listening. Expand" }).count()).toBe(1);
    clean();
  });
});

describe("answers from the widget", () => {
  it("Allow answers the request once, from the widget, and the card goes back", async () => {
    await open("widget-card-permission");
    await page.getByRole("button", { name: "Allow", exact: true }).click();
    expect(await callsOf("answer_permission")).toMatchObject([{ args: { key: "perm-w1", choice: { optionId: "allow-once" }, via: "widget" } }]);
    await page.locator("[role=group]").waitFor({ state: "detached" });
    clean();
  });

  it("Deny sends the deny option", async () => {
    await open("widget-card-permission");
    await page.getByRole("button", { name: "Deny", exact: true }).click();
    expect(await callsOf("answer_permission")).toMatchObject([{ args: { choice: { optionId: "reject-once" }, via: "widget" } }]);
  });

  it("a request with only lasting answers says so on both buttons", async () => {
    await open("widget-card-always");
    expect(await page.getByRole("button", { name: "Allow", exact: true }).count()).toBe(0);
    await page.getByRole("button", { name: "Always deny" }).waitFor();
    await page.getByRole("button", { name: "Always allow" }).click();
    expect(await callsOf("answer_permission")).toMatchObject([{ args: { key: "perm-w2", choice: { optionId: "allow-always" } } }]);
  });

  it("a risky request is never answered here: the card sends the user to the main window", async () => {
    await open("widget-card-risky");
    const box = page.locator("[role=group]");
    expect(await box.getByRole("button").allTextContents()).toEqual(["Open murmel"]);
    await box.getByRole("button", { name: "Open murmel" }).click();
    expect((await calls()).map((c) => c.cmd)).toContain("show_main");
    expect(await callsOf("answer_permission")).toEqual([]);
    clean();
  });

  // An agent with a very long name: the card's request keeps to its lines, so its answers stay
  // whole inside the card, above its footer.
  it("a request from an agent with a long name keeps its answers in the card", async () => {
    const agentLabel = "Kiro CLI with an extraordinarily long custom agent label that nobody would expect";
    for (const scenario of ["widget-card-permission", "widget-card-risky"]) {
      await open(scenario);
      const box = page.locator("[role=group]");
      await box.waitFor();
      await emit({ type: "conn", conn: { agent: "kiro", agentLabel, folder: "/home/robin/src/acme", how: "native-acp", dot: "ok", sessionId: null, title: null } });
      await expect.poll(() => box.getAttribute("aria-label")).toContain("extraordinarily");
      const head = box.locator(".mrm-wperm-head");
      const line = await head.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight) || 16);
      expect((await head.boundingBox())!.height).toBeLessThan(line * 1.6);
      const foot = (await page.locator(".mrm-wcard-foot").boundingBox())!;
      const group = (await box.boundingBox())!;
      expect(group.y + group.height).toBeLessThanOrEqual(foot.y);
      for (const b of await box.getByRole("button").all()) {
        const r = (await b.boundingBox())!;
        expect(r.y + r.height).toBeLessThanOrEqual(group.y + group.height);
        expect(r.x + r.width).toBeLessThanOrEqual(group.x + group.width);
      }
      clean();
    }
  });

  it("the stop and microphone buttons send their commands", async () => {
    await open("widget-card-working");
    await page.getByRole("button", { name: "Cancel the agent" }).click();
    await page.getByRole("button", { name: "Mute microphone" }).click();
    await page.getByRole("button", { name: "Unmute microphone" }).waitFor();
    await page.getByRole("button", { name: "Unmute microphone" }).click();
    expect((await callsOf("set_mute")).map((c) => c.args.muted)).toEqual([true, false]);
    expect(await callsOf("cancel_turn")).toHaveLength(1);
  });
});

// An animation's class is set for a moment only: a loaded machine can look after it has ended, so a
// watcher set before the action records that the selector matched; the returned wait ends once it has.
async function watchFor(selector: string): Promise<() => Promise<void>> {
  await page.evaluate((sel) => {
    const w = globalThis as unknown as { __seen?: Record<string, boolean> };
    const seen = (w.__seen ??= {});
    seen[sel] = false;
    const look = () => {
      if (document.querySelector(sel)) seen[sel] = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "data-widget"] });
  }, selector);
  return async () => {
    await page.waitForFunction((sel) => (globalThis as unknown as { __seen: Record<string, boolean> }).__seen[sel], selector);
  };
}

describe("mode changes", () => {
  it("Expand, Escape and the mini click ask the application, and the form follows its answer", async () => {
    await open("widget-listening", false);
    const popped = await watchFor("main[data-widget=card] .mrm-wpop");
    await page.getByRole("button", { name: "Expand" }).click();
    await popped();
    const left = await watchFor(".mrm-wleave");
    await page.keyboard.press("Escape");
    // Shrinking plays the leave animation first, then asks.
    await left();
    await page.locator("main[data-widget=pill]").waitFor();
    await emit({ type: "widgetMode", mode: "mini" });
    await page.locator("main[data-widget=mini]").waitFor();
    await page.getByRole("button", { name: /^murmel: .*Expand$/ }).click();
    await page.locator("main[data-widget=pill]").waitFor();
    expect((await callsOf("set_widget_mode")).map((c) => c.args.mode)).toEqual(["card", "pill", "pill"]);
    clean();
  });

  it("a permission grows the pill to the card once; collapsed, it stays; a new request grows it again", async () => {
    await open("widget-listening");
    const req = (id: string) => ({ type: "permission", request: { requestId: id, title: "Run npm test", command: "npm test", why: "", cwd: "murmel", options: [] } });
    await emit(req("r-1"));
    await page.locator("main[data-widget=card]").waitFor();
    await page.getByRole("button", { name: "Collapse" }).click();
    await page.locator("main[data-widget=pill]").waitFor();
    await emit({ type: "phase", phase: "asking", sub: null });
    await page.waitForTimeout(100);
    expect(await mode()).toBe("pill");
    await emit(req("r-2"));
    await page.locator("main[data-widget=card]").waitFor();
    expect((await callsOf("set_widget_mode")).map((c) => c.args.mode)).toEqual(["card", "pill", "card"]);
    // Both buttons are off when the request offers no options.
    expect(await page.getByRole("button", { name: "Allow", exact: true }).isDisabled()).toBe(true);
  });

  it("hovering over the mini form opens the pill and leaving it returns to mini", async () => {
    await open("widget-mini");
    await page.mouse.move(30, 30);
    await page.locator("main[data-widget=pill]").waitFor();
    await page.mouse.move(30, 30);
    await page.evaluate(() => document.documentElement.dispatchEvent(new PointerEvent("pointerleave")));
    await page.locator("main[data-widget=mini]").waitFor();
    expect((await callsOf("set_widget_mode")).map((c) => c.args.mode)).toEqual(["pill", "mini"]);
  });

  it("a mode change the application refuses leaves the form as it is, visible", async () => {
    await open("widget-mode-refused", false);
    const left = await watchFor(".mrm-wleave");
    await page.getByRole("button", { name: "Collapse" }).click();
    await left();
    await page.waitForFunction(() => document.querySelector(".mrm-wleave") === null && document.querySelector("main[data-widget=card]") !== null);
    await page.waitForFunction(() => Number(getComputedStyle(document.querySelector(".mrm-wbody")!).opacity) === 1);
    expect(await callsOf("set_widget_mode")).toMatchObject([{ args: { mode: "pill" } }]);
    await page.getByRole("button", { name: "Collapse" }).click();
    await page.waitForFunction(() => (globalThis as unknown as { __mrmDemo: { calls(): { cmd: string }[] } }).__mrmDemo.calls().filter((c) => c.cmd === "set_widget_mode").length === 2);
    expect(await mode()).toBe("card");
    await page.locator("[data-widget-mode=card]").screenshot({ path: shot("widget-card-refused"), omitBackground: true });
    clean();
  });
});

// The pill's spoken line slides to keep the newest words in view: it starts on a whole word and
// fades where it is cut.
describe("the pill's spoken line", () => {
  it("starts on a whole word and fades at its cut ends", async () => {
    await page.setViewportSize({ width: 340, height: 62 });
    try {
      // A pill at rest: no scripted frames of its own.
      await open("widget-voice-off");
      const hot = (f: unknown) => page.evaluate((x) => (globalThis as unknown as { __mrmDemo: { hot(f: unknown): void } }).__mrmDemo.hot(x), f);
      const text = "I added GET /healthz to the server and wrote two tests for it, and both of them pass now.";
      await emit({ type: "phase", phase: "speaking", sub: null });
      await emit({ type: "wispCaption", utteranceId: "u-p", text, cut: null });
      const box = page.locator(".mrm-wkaraoke-pill");
      await box.waitFor();
      const words = await box.locator(".mrm-wword").count();
      // Played far enough that the line has slid.
      await hot({ micLevel: 0, ttsLevel: 0.3, tts: { utteranceId: "u-p", playedMs: 3200 } });
      await expect.poll(() => box.getAttribute("data-clip-start")).not.toBeNull();
      const firstShown = await box.evaluate((b) => {
        const left = b.getBoundingClientRect().left;
        const cut = [...b.querySelectorAll(".mrm-wword")].find((w) => w.getBoundingClientRect().right > left + 1);
        return cut ? cut.getBoundingClientRect().left - left : null;
      });
      expect(firstShown).not.toBeNull();
      expect(firstShown!).toBeGreaterThanOrEqual(-1);
      expect(await box.evaluate((b) => getComputedStyle(b).maskImage)).toContain("linear-gradient");
      expect(await box.locator(".mrm-wword[data-on]").count()).toBeLessThan(words);
      await box.screenshot({ path: shot("widget-pill-line-slid") });
      clean();
    } finally {
      await page.setViewportSize({ width: 360, height: 420 });
    }
  });
});
