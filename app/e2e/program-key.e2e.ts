// The Deepgram key changed while a session runs, as a user meets it: murmel-e2e with the fake ACP agent
// and the fake speech service (which takes one key and refuses every other), the main page in chromium.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { LaunchedBrowser } from "./harness";
import { connected, fakeAgent, KEY, missing, OUT, Run, listenRoute, speakRoute, type SpeechRoutes, type Turn, until, openSession, shown, shownUntil as shownUntilIn, type Shown } from "./program-run";

const active = missing.length === 0;
if (!active) console.warn(`key end-to-end test skipped: ${missing.join(", ")} not set (scripts/services with xvfb dbus keyring pulse)`);

describe.runIf(active)("murmel end to end when the key changes mid-session", () => {
  let run: Run;
  let chrome: LaunchedBrowser;
  let page: Page;
  let name = "";
  const seen: string[] = [];
  const note = async (what: string, got?: Shown) => {
    const s = got ?? (await shown(run, page));
    seen.push(`${what}: ${JSON.stringify(s)}`);
    return s;
  };
  async function begin(label: string, turns: Turn[], routes: SpeechRoutes) {
    name = label;
    run = new Run(label);
    await run.start(fakeAgent, turns, routes, { headless: true, debug: true });
    ({ chrome, page } = await openSession(run, fakeAgent));
  }
  beforeEach(() => {
    seen.length = 0;
  });
  afterEach(async () => {
    try {
      await chrome?.close();
      writeFileSync(join(OUT, `key-${name}-seen.txt`), seen.join("\n") + "\n");
    } finally {
      await run?.finish(`key-${name}`);
    }
  });
  const shownUntil = (what: string, ok: (s: Shown) => boolean, limitMs = 60_000) => shownUntilIn(run, page, what, ok, limitMs);

  it("a bad key, another bad key, then the good one: each new key is said to be tried and how it went", async () => {
    await begin("bad-bad-good", [{ say: "Hello." }], { listen: [listenRoute([connected])], speak: [speakRoute()] });
    await shownUntil("listening", (s) => s.phase === "listening" && s.mic === "live");
    const refused = (s: Shown) => s.banner.includes("Deepgram key invalid") && s.mic === "off";
    expect(await run.client!.call("deepgram_key_set", { key: "bad-key-number-one" })).toMatchObject({ ok: { present: true } });
    await note("first bad key", await shownUntil("the first bad key refused", refused));
    // The second one, saved while the banner already says the key is invalid, is told as tried and refused.
    expect(await run.client!.call("deepgram_key_set", { key: "bad-key-number-two" })).toMatchObject({ ok: { present: true } });
    const second = await shownUntil("the second bad key told", (s) => refused(s) && s.toasts.some((t) => /NEW KEY REFUSED/i.test(t)));
    await note("second bad key", second);
    expect(second.toasts.join(" ")).toContain("Deepgram refused the key you just saved (ending -two)");
    expect(await run.client!.call("deepgram_key_set", { key: KEY })).toMatchObject({ ok: { present: true } });
    const good = await shownUntil("voice back with the good key", (s) => s.banner === "" && s.phase === "listening" && s.mic === "live");
    await note("good key", good);
    expect(good.toasts.join(" ")).not.toMatch(/refused/i);
  }, 300_000);

  it("in Settings, a key the test takes that the voice is then refused: the panel and the toast say the refusal, not Verified", async () => {
    const refused = { mode: "refuse", status: 401, dg_error: "INVALID_AUTH", body: '{"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."}' };
    await begin("panel-refused", [{ say: "Hello." }], { listen: [listenRoute([connected, { op: "stall", ms: 1500 }, { op: "drop" }]), refused], speak: [refused] });
    await shownUntil("the key refused", (s) => s.banner.includes("Deepgram key invalid"));
    await page.getByRole("button", { name: "Settings" }).first().click();
    const panel = page.locator(".mrm-key");
    await panel.getByRole("button", { name: "Replace" }).click();
    await panel.locator("input").fill(KEY);
    await panel.getByRole("button", { name: "Test" }).click();
    const told = await shownUntil("the new key refused", (s) => s.toasts.some((t) => /NEW KEY REFUSED/i.test(t)));
    await note("saved in Settings, refused by the voice", told);
    await until("the panel says it", async () => (await panel.getAttribute("data-state")) === "error", 10_000);
    const text = (await panel.innerText()).replace(/\s+/g, " ");
    seen.push(`panel: ${text}`);
    expect(text).toContain("Deepgram refused the key you just saved (ending 0001)");
    expect(text).not.toContain("Verified");
    // Removed: what was said of the refused key goes with it; typing goes on.
    await panel.getByRole("button", { name: "Remove" }).click();
    const removed = await shownUntil("the key removed", (s) => s.toasts.some((t) => t.includes("Add a Deepgram key")) && !s.toasts.some((t) => /refused/i.test(t)), 10_000);
    await note("removed", removed);
    expect(await run.client!.call("send_text", { text: "Typed after the key went." })).toEqual({ ok: null });
    await until("the typed prompt at the agent", () => fakeAgent.heard(run.dir).prompts.some((p) => p.includes("after the key went")), 30_000);
  }, 300_000);
});
