// What the real main page shows when the program meets what a fresh machine has: an agent that is
// not installed, no Deepgram key, a working speech service whose engines must be named. murmel-e2e
// runs headless against the fake speech service; chromium opens its real main page with the shell's
// bridge, and the test's page client calls the commands a window calls.
import { describe, expect, it } from "vitest";
import { join } from "node:path";
import { existsSync } from "node:fs";
import type { Page } from "playwright-core";
import { type AgentLeg, connected, env, fakeAgent, KEY, missing, openMain, OUT, programTests, Run, type Turn, until } from "./program-run";

/** Kiro CLI as a fresh machine has it: not installed, no path in the settings. */
const missingKiro: AgentLeg = {
  name: "a missing kiro-cli",
  agent: "kiro",
  program: "",
  prepare: async () => ({ env: {} }),
  heard: () => ({ prompts: [], allowed: false, sessions: 0 }),
};

const active = missing.length === 0 && Number(env.MRM_E2E_MEASURE ?? "0") === 0;

describe.runIf(active)("the program's screens tell the truth", () => {
  const t = programTests("screens");

  /** The frames the page sent its shell (its commands), from its first. */
  let sent: string[] = [];
  /** What the page asked the program for and did not get. */
  let missed: string[] = [];
  /** murmel headless with this agent leg, and its main page open in chromium at the default size. */
  async function open(leg: AgentLeg, turns: Turn[] = [], settings?: Record<string, unknown>): Promise<{ run: Run; page: Page }> {
    const run = (t.run = new Run("screens"));
    await run.start(leg, turns, [connected], { headless: true, debug: true, settings });
    sent = [];
    missed = [];
    const page = (t.page = await openMain(t.chrome.browser, run.tokens!, {
      viewport: { width: 1180, height: 740 },
      before: (p) => {
        p.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(String(f.payload))));
        p.on("response", (r) => void (r.status() >= 400 && missed.push(`${r.status()} ${new URL(r.url()).pathname}`)));
      },
    }));
    return { run, page };
  }

  it("a missing agent ends the connecting screen with its reason, and Retry, Open log and Cancel work", async () => {
    const { run, page } = await open(missingKiro);
    // Home, Kiro CLI, the project folder, Start talking: what a new user does first.
    await page.getByRole("combobox").first().selectOption("kiro");
    await page.getByLabel("Project folder").fill(run.projectDir());
    await page.getByRole("button", { name: /Start talking/ }).click();

    const alert = page.getByRole("alert").filter({ hasText: "Couldn’t connect" });
    await alert.waitFor({ timeout: 30_000 });
    expect(await alert.textContent()).toContain("kiro-cli was not found");
    expect(await page.locator("[data-step]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-state")))).toEqual(["fail", "todo", "todo", "todo", "todo"]);
    // Nothing still says it is connecting: no spinner in the title bar, no live dot in the rail.
    const banner = page.getByRole("banner");
    await expect.poll(() => banner.textContent()).toContain("Couldn’t connect to Kiro CLI");
    expect(await banner.getByRole("status", { name: /Connecting to/ }).count()).toBe(0);
    expect(await page.locator(".spin-ink").count()).toBe(0);
    expect(await page.locator('[data-rail-entry="live"]').count()).toBe(0);
    await page.screenshot({ path: join(OUT, "screens-connect-failed.png") });

    // Retry sends the same connect again and fails the same way.
    const tries = () => (run.log().match(/agent generation ended end=HandshakeFailed failure=NotFound/g) ?? []).length;
    const before = tries();
    await alert.getByRole("button", { name: "Retry" }).click();
    await until("the retried connect", () => tries() > before, 30_000);
    await alert.waitFor({ timeout: 30_000 });
    expect(await alert.textContent()).toContain("kiro-cli was not found");

    await alert.getByRole("button", { name: "Open log" }).click();
    await until("open_log sent", () => sent.some((f) => f.includes('"open_log"')), 10_000);

    await alert.getByRole("button", { name: "Cancel" }).click();
    await until("disconnect sent", () => sent.some((f) => f.includes('"disconnect"')), 10_000);
    await page.getByRole("button", { name: /Start talking/ }).waitFor({ timeout: 10_000 });
  }, 180_000);

  it("a folder the agent cannot start in is told by its cause, once", async () => {
    const { run, page } = await open(fakeAgent);
    const gone = join(run.projectDir(), "gone");
    await page.getByRole("combobox").first().selectOption("opencode");
    await page.getByLabel("Project folder").fill(gone);
    await page.getByRole("button", { name: /Start talking/ }).click();

    const alert = page.getByRole("alert").filter({ hasText: "Couldn’t connect" });
    await alert.waitFor({ timeout: 30_000 });
    const text = (await alert.textContent()) ?? "";
    expect(text).toContain(`the folder ${gone} cannot be used: it does not exist`);
    expect(text).not.toContain("could not start the agent");
  }, 120_000);

  // A first start on a machine with neither agent installed and no key: the setup promises nothing
  // this build cannot do, a preview that cannot play says why, and a missing agent's program can be
  // named in Settings → Agents.
  it("the setup says what this build can do, and an agent's program can be named in the settings", async () => {
    const { run: r, page: p } = await open(missingKiro, [], { onboarding: { completedRev: 0 } });
    const next = () => p.locator("[data-step-actions] button").last().click();
    await p.getByRole("heading", { level: 1 }).filter({ hasText: "Talk to your coding agents" }).waitFor({ timeout: 30_000 });
    await next();
    await p.getByText("Step 2 · Microphone").waitFor();
    await next();
    await p.getByText("Step 3 · Voice engine").waitFor();
    await p.getByPlaceholder("Paste your Deepgram key").waitFor();
    const pack = p.locator(".mrm-pack");
    await expect.poll(() => pack.getAttribute("data-state"), { timeout: 15_000 }).toBe("none");
    expect(await pack.textContent()).toContain("Not in this build");
    expect(await p.getByRole("button", { name: /Download/ }).count()).toBe(0);
    const step = await p.locator("main").textContent();
    expect(step).not.toContain("built-in voices");
    expect(step).not.toContain("on-device models");
    expect(step).not.toContain("small local models");
    expect(step).not.toContain("offline pack is required");
    await p.screenshot({ path: join(OUT, "screens-setup-engine.png") });
    await p.getByRole("button", { name: "Continue without Deepgram" }).click();
    await p.getByText("Step 4 · Agents").waitFor();
    const agents = await p.locator("main").textContent();
    expect(agents).not.toContain("I found your agents");
    expect(agents).not.toContain("Two agents ready");
    expect(agents).toContain("Settings → Agents");
    // What the program's own lookup found: no kiro-cli here; OpenCode as this machine's PATH has it.
    const kiroRow = p.locator('[data-agent-row="kiro"] [data-agent-program]');
    await expect.poll(() => kiroRow.textContent(), { timeout: 15_000 }).toBe("Not found — install it or set its program in Settings → Agents");
    const opencodeFound = (await p.locator('[data-agent-row="opencode"] [data-agent-program="found"]').count()) === 1;
    expect(await p.locator("main h1").textContent()).toBe(opencodeFound ? "I found 1 of your 2 agents." : "I found none of your agents yet.");
    expect(await p.locator("main [data-emotion]").first().getAttribute("data-emotion")).toBe(opencodeFound ? "happy" : "idle");
    await p.screenshot({ path: join(OUT, "screens-setup-agents.png") });
    await next();
    await p.getByText("Step 5 · Style").waitFor();
    // No voice rule goes into the folder of a program this machine does not have.
    expect(existsSync(join(r.home, ".kiro", "steering", "murmel-voice.md"))).toBe(false);
    await p.getByRole("button", { name: /^Preview / }).first().click();
    await p.getByText(/The preview can’t play: .+/).waitFor({ timeout: 15_000 });
    await next();
    await p.getByRole("button", { name: /Start talking/ }).waitFor({ timeout: 15_000 });

    // Settings → Agents names the program murmel starts.
    await p.getByRole("button", { name: "Settings" }).first().click();
    await p.getByRole("tab", { name: "Agents" }).click();
    const field = p.getByRole("textbox", { name: "Kiro CLI program" });
    await field.fill("/opt/kiro/bin/kiro-cli");
    await field.press("Enter");
    await expect
      .poll(async () => ((await r.client!.call("settings_get", {})) as { ok: { agents: { kiro: { path: string | null } } } }).ok.agents.kiro.path, { timeout: 15_000 })
      .toBe("/opt/kiro/bin/kiro-cli");
    // Nothing the page asked for along the way was missing.
    expect(missed).toEqual([]);
  }, 180_000);

  it("without a key the session says typing only everywhere and never stays speaking; a key brings the voice and its engines' names", async () => {
    const turn = { say: "On it, I will run the tests now.", tool: { id: "tc1", title: "Run the tests", command: "make test" } };
    const { run: r, page: p } = await open(fakeAgent, [turn, { say: "All done here." }]);
    // No key stored: "Continue without Deepgram" left the user here.
    expect(await r.client!.call("connect", { request: { agent: fakeAgent.agent, folder: r.projectDir() } })).toEqual({ ok: null });
    await p.getByRole("log", { name: "Conversation transcript" }).waitFor({ timeout: 60_000 });

    const mic = p.locator("button.mrm-mic");
    await expect.poll(() => mic.getAttribute("data-state"), { timeout: 30_000 }).toBe("off");
    const status = p.locator(".mrm-stage-status");
    await expect.poll(() => status.textContent()).toContain("Paused");
    expect(await status.textContent()).toContain("typing only");
    expect(await status.textContent()).not.toMatch(/listening|deepgram/i);
    expect(await p.getByText("Go ahead, I’m listening").count()).toBe(0);
    expect(await p.getByRole("banner").textContent()).toContain("Voice off · typing only");
    const ticker = await p.locator(".mrm-ticker").textContent();
    expect(ticker).toContain("voice off · typing only");
    expect(ticker).not.toContain("deepgram flux");

    // A typed turn: its permission asks for a click, its reply ends without any voice.
    expect(await r.client!.call("send_text", { text: "run the tests" })).toEqual({ ok: null });
    const card = p.locator(".mrm-perm-card");
    await card.waitFor({ timeout: 30_000 });
    expect(await card.textContent()).toContain("Voice is off · click to answer");
    expect(await card.textContent()).not.toContain("Say");
    await p.screenshot({ path: join(OUT, "screens-typing-only-permission.png") });
    await card.getByRole("button", { name: "Allow once" }).click();
    await until("the permission's answer at the agent", () => fakeAgent.heard(r.dir).allowed, 30_000);
    await expect.poll(() => p.getByRole("log", { name: "Conversation transcript" }).textContent(), { timeout: 30_000 }).toContain("On it, I will run the tests now.");
    // Nothing speaks it: the phase does not stay "speaking".
    await expect.poll(() => p.locator("main").getAttribute("data-phase"), { timeout: 30_000 }).toBe("idle");
    expect(await status.textContent()).not.toContain("Speaking");

    // The key arrives: the voice starts, and the title bar names both engines.
    expect(await r.client!.call("deepgram_key_set", { key: KEY })).toEqual({ ok: { present: true, last4: KEY.slice(-4) } });
    await expect.poll(() => mic.getAttribute("data-state"), { timeout: 60_000 }).toBe("live");
    await expect.poll(() => p.getByRole("banner").textContent(), { timeout: 30_000 }).toContain("Deepgram · Flux + Flux TTS");
    await expect.poll(() => status.textContent(), { timeout: 30_000 }).toMatch(/listening/i);
    await p.screenshot({ path: join(OUT, "screens-voice-back.png") });
  }, 240_000);
});
