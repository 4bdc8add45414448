// The session screen's stage in Debian's chromium under the production policy: the voice dock in
// each microphone state, Esc and Esc Esc, the progress chip, the karaoke after a barge-in, a step's
// tool details, a permission answered by click, the composer's limits and a photograph of each
// state in both looks (build/screens).
import { describe, expect, it } from "vitest";
import { useDemoPage } from "./demoPage";

const demo = useDemoPage();
const page = () => demo.page;
// A conversation that stands still: no cues, so every change below is one the test sends.
const STILL = "session-full-reply";
const dock = () => page().getByRole("toolbar", { name: "Voice controls" });
const micButton = () => dock().locator("button.mrm-mic");
const muteButton = () => dock().getByRole("button", { name: "Mute microphone" });
const cmds = async (cmd: string) => (await demo.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

const RUNNING = {
  t: "work",
  id: "w-t",
  turnId: "turn-t",
  title: "",
  state: "run",
  startedAt: Date.now() - 65_000,
  steps: [
    { id: "t-1", kind: "execute", title: "Ran npm test", status: "completed", command: "npm test", output: "Tests: 42 passed, 42 total", durationMs: 2400 },
    {
      id: "t-2",
      kind: "edit",
      title: "Edited src/routes/auth.ts",
      status: "completed",
      added: 2,
      removed: 1,
      diffs: [{ path: "src/routes/auth.ts", oldText: "import { Router } from 'express';\nconst r = Router();\nr.post('/login', login);", newText: "import { Router } from 'express';\nimport { loginLimiter } from '../middleware/rateLimit';\nconst r = Router();\nr.post('/login', loginLimiter, login);" }],
    },
    { id: "t-3", kind: "read", title: "Read package.json", status: "in_progress", now: "Reading package.json" },
  ],
};

describe("voice dock", () => {
  it("shows each microphone state, sends its commands and names the configured keys", async () => {
    await demo.open(STILL, { ready: "[role=toolbar]" });
    expect(await micButton().getAttribute("data-state")).toBe("live");
    expect(await dock().textContent()).toContain("Listening · Deepgram Flux");
    await demo.shoot("session-dock-live");

    await dock().getByRole("button", { name: "Push-to-talk" }).click();
    expect(await cmds("set_mode")).toEqual([{ mode: "ptt" }]);

    await demo.emit({ type: "mic", mic: "muted" });
    await page().locator('button.mrm-mic[data-state="muted"]').waitFor();
    expect(await micButton().getAttribute("aria-label")).toBe("Microphone muted. Click to unmute");
    expect(await muteButton().getAttribute("aria-pressed")).toBe("true");
    expect(await page().locator(".mrm-caption[data-kind=hint]").textContent()).toBe("Wisp can’t hear you. Replies are still spoken.");
    await demo.shoot("session-dock-muted");
    await muteButton().click();
    expect((await cmds("set_mute")).at(-1)).toEqual({ muted: false });

    // With the microphone off the mic button turns it on, the mute button mutes.
    await demo.emit({ type: "mic", mic: "off" });
    await page().locator('button.mrm-mic[data-state="off"]').waitFor();
    await micButton().click();
    await muteButton().click();
    expect((await cmds("set_mute")).slice(-2)).toEqual([{ muted: false }, { muted: true }]);

    await demo.emit(
      { type: "mode", mode: "ptt" },
      { type: "mic", mic: "ptt-idle" },
      { type: "settings", settings: { schemaVersion: 1, input: { mode: "ptt", pttKey: null }, shortcuts: { muteMic: "Ctrl+Alt+M", toggleWidget: "Ctrl+Alt+W" } } },
    );
    const cap = page().locator(".mrm-keycap");
    await cap.waitFor();
    expect(await cap.textContent()).toBe("Right Alt");
    expect(await page().locator(".mrm-caption[data-kind=hint]").textContent()).toBe("Hold Right Alt and talk");
    expect(await muteButton().getAttribute("aria-keyshortcuts")).toBe("Control+Alt+M");
    expect(await muteButton().locator(".mrm-tt").textContent()).toBe("Mute · Ctrl+Alt+M");
    await demo.shoot("session-dock-ptt");
    await demo.emit({ type: "mic", mic: "ptt-hold" }, { type: "phase", phase: "recording", sub: null });
    await page().locator(".mrm-keycap[data-down]").waitFor();
    expect(await dock().textContent()).toContain("Recording · release to send");
    await demo.shoot("session-dock-ptt-hold");

    // One reachable button; the arrows move along the bar and wrap.
    await muteButton().focus();
    await page().keyboard.press("ArrowRight");
    expect(await page().evaluate(() => document.activeElement?.classList.contains("mrm-mic"))).toBe(true);
    await page().keyboard.press("End");
    expect(await page().evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Disconnect");
    await page().keyboard.press("ArrowRight");
    expect(await page().evaluate(() => document.activeElement?.getAttribute("aria-pressed"))).not.toBeNull();
    expect(await dock().locator('button[tabindex="0"]').count()).toBe(1);
    demo.clean();
  });
});

describe("stopping", () => {
  it("Esc stops Wisp, Esc Esc cancels the turn, the chip's Stop cancels; a finished chip leaves with its reaction", async () => {
    await demo.open(STILL, { ready: "[role=toolbar]" });
    await demo.emit({ type: "transcriptAppend", item: RUNNING }, { type: "phase", phase: "working", sub: "Reading package.json" });
    const chip = page().getByRole("group", { name: "Agent progress" });
    await chip.waitFor();
    expect(await chip.textContent()).toMatch(/^Kiro CLI is working · Reading package\.json\d+:\d\d/);
    expect(await page().locator(".mrm-caption[data-kind=hint]").textContent()).toBe("Reading package.json…");
    await demo.shoot("session-work-chip");

    await page().locator("body").click({ position: { x: 300, y: 300 } });
    // The pair pressed at once: a busy machine can take longer than the pair's 600 ms to report
    // the first press's command.
    await page().keyboard.press("Escape");
    await page().keyboard.press("Escape");
    await demo.waitForCall("cancel_turn");
    expect((await demo.calls()).map((c) => c.cmd).filter((c) => c === "stop_speaking" || c === "cancel_turn")).toEqual(["stop_speaking", "cancel_turn"]);
    await chip.getByRole("button", { name: "Stop Kiro CLI (Esc Esc)" }).click();
    await demo.waitForCall("cancel_turn", 1);
    await dock().getByRole("button", { name: "Stop Kiro CLI · Esc Esc" }).click();
    await demo.waitForCall("cancel_turn", 2);

    // Done, with a short reaction: the chip sums up, then leaves when the reaction ends.
    await demo.emit(
      { type: "workStep", workId: "w-t", step: { ...RUNNING.steps[2], status: "completed" } },
      { type: "transcriptPatch", id: "w-t", patch: { t: "work", state: "done", endedAt: Date.now() } },
      { type: "phase", phase: "listening", sub: null },
      { type: "reaction", emotion: "happy", ttlMs: 1000 },
    );
    await page().locator('[aria-label="Agent progress"][data-state="done"]').waitFor();
    expect(await chip.textContent()).toMatch(/^Done · 3 steps · 1 file changed/);
    await demo.shoot("session-work-chip-done");
    await chip.waitFor({ state: "detached", timeout: 3000 });
    // Nothing to stop now.
    expect(await dock().getByRole("button", { name: "Nothing to stop" }).getAttribute("aria-disabled")).toBe("true");
    demo.clean();
  });
});

describe("captions", () => {
  it("lights the heard words, then after a barge-in exactly the words spoken, struck through after them", async () => {
    await demo.open(STILL, { ready: "[role=toolbar]" });
    const text = "Done. I added a rate limiter to the login route with tests.";
    await demo.emit({ type: "phase", phase: "speaking", sub: null }, { type: "wispCaption", utteranceId: "u-k", text, cut: null });
    const cap = page().locator('.mrm-caption[data-kind="wisp"]');
    await cap.waitFor();
    expect(await cap.locator(".w.on").count()).toBe(0);
    // Frames of another utterance light nothing.
    await page().evaluate(() => (globalThis as unknown as { __mrmDemo: { hot(f: unknown): void } }).__mrmDemo.hot({ micLevel: 0, ttsLevel: 0.4, tts: { utteranceId: "other", playedMs: 5000, wordStartsMs: null } }));
    await page().waitForTimeout(100);
    expect(await cap.locator(".w.on").count()).toBe(0);
    await page().evaluate(() =>
      (globalThis as unknown as { __mrmDemo: { hot(f: unknown): void } }).__mrmDemo.hot({ micLevel: 0, ttsLevel: 0.4, tts: { utteranceId: "u-k", playedMs: 700, wordStartsMs: [0, 300, 600, 900, 1200, 1500, 1800, 2100, 2400, 2700, 3000, 3300] } }),
    );
    await page().waitForFunction(() => document.querySelectorAll(".mrm-caption .w.on").length >= 3);
    await demo.shoot("session-caption-wisp");

    await demo.emit({ type: "wispCaption", utteranceId: "u-k", text, cut: { atWord: 4 } }, { type: "phase", phase: "hearing", sub: null });
    await page().locator(".mrm-caption[data-cut]").waitFor();
    expect(await cap.locator(".w.on").count()).toBe(4);
    expect(await cap.getAttribute("data-spoken")).toBe("4");
    expect(await cap.textContent()).toContain("— interrupted");
    const struck = await cap.locator(".w:not(.on)").first().evaluate((w) => getComputedStyle(w).textDecorationLine);
    expect(struck).toBe("line-through");
    await demo.shoot("session-caption-barge-in");

    // The user's words: the stable ones first, the rest interim, then the end of the turn.
    await demo.emit({ type: "wispCaption", utteranceId: "u-k", text: "", cut: null }, { type: "youCaption", text: "open the file", stableChars: 5, final: false, utteranceId: null });
    const you = page().locator('.mrm-caption[data-kind="you"]');
    await you.waitFor();
    expect(await you.locator(".w.interim").allTextContents()).toEqual(["the", "file"]);
    await demo.shoot("session-caption-you");
    await demo.emit({ type: "youCaption", text: "open the file", stableChars: 13, final: true, utteranceId: null });
    await you.getByText("end of turn").waitFor();
    expect(await you.locator(".w.interim").count()).toBe(0);
    demo.clean();
  });
});

describe("work card", () => {
  it("a step opens its tool details: the command with its output, an edit as a diff", async () => {
    await demo.open(STILL, { ready: "[role=log]" });
    await demo.emit({ type: "transcriptAppend", item: { ...RUNNING, id: "w-d", state: "done", endedAt: Date.now() - 5000, steps: RUNNING.steps.map((s) => ({ ...s, status: "completed" })) } });
    const card = page().locator('article.mrm-work-card[data-state="done"]').last();
    await card.waitFor();
    const header = card.locator("> button");
    expect(await header.getAttribute("aria-expanded")).toBe("false");
    await header.click();
    expect(await header.getAttribute("aria-expanded")).toBe("true");
    const run = card.getByRole("button", { name: /Ran npm test/ });
    await run.click();
    const tool = card.locator('.mrm-tool[data-type="tool-Bash"]');
    await tool.waitFor();
    expect(await tool.textContent()).toContain("npm test");
    expect(await tool.locator(".mrm-tool-out").textContent()).toBe("Tests: 42 passed, 42 total");
    await card.getByRole("button", { name: /Edited src\/routes\/auth\.ts/ }).click();
    const diff = card.locator('.mrm-tool[data-type="tool-Edit"]');
    await diff.waitFor();
    expect(await diff.locator('[data-op="add"]').count()).toBe(2);
    expect(await diff.locator('[data-op="del"]').count()).toBe(1);
    expect(await diff.textContent()).toContain("Edited auth.ts");
    await card.scrollIntoViewIfNeeded();
    await demo.shoot("session-tool-details");
    // Closing keeps the details built, hidden.
    await run.click();
    expect(await tool.isHidden()).toBe(true);
    expect(await tool.count()).toBe(1);
    demo.clean();
  });
});

describe("permission by click", () => {
  it("a risky request is armed by the first click and answered by the second; the outcome stays a moment", async () => {
    await demo.open("session-permission-risky", { ready: "[role=alertdialog]" });
    const card = page().getByRole("alertdialog");
    // The scenario's request offers no lasting answer; the same request with one does.
    await demo.emit({
      type: "permission",
      request: {
        requestId: "perm-risky", title: "Kiro wants to run a command", command: "git push --force origin main", why: "Overwrites the remote main branch.", cwd: "/home/robin/murmel", risky: true,
        options: [
          { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
          { optionId: "allow-always", name: "Always allow", kind: "allow_always" },
          { optionId: "reject-once", name: "Deny", kind: "reject_once" },
        ],
      },
    });
    await card.getByRole("button", { name: "Always allow" }).waitFor();
    expect(await page().locator(".mrm-caption[data-kind=hint]").textContent()).toBe("Risky command: click a button to answer");
    await card.getByRole("button", { name: "Always allow" }).click();
    expect(await cmds("answer_permission")).toEqual([]);
    await card.getByRole("button", { name: "Click again to always allow" }).click();
    const [args] = await cmds("answer_permission");
    expect(args).toMatchObject({ key: "perm-risky", choice: { optionId: "allow-always" } });
    await page().locator('[role=alertdialog][data-state="always"]').waitFor();
    expect(await card.textContent()).toContain("Always allowed — Kiro CLI is running it");
    await demo.shoot("session-permission-outcome");
    await card.waitFor({ state: "detached", timeout: 4000 });
    demo.clean();
  });
});

describe("composer limits", () => {
  it("blank text sends nothing; over 2 MiB shows the error and keeps the text; exactly 2 MiB is sent", async () => {
    await demo.open(STILL, { ready: "[role=log]" });
    const box = page().getByRole("textbox", { name: /^Message to / });
    await box.fill("    ");
    await box.press("Enter");
    expect(await page().getByRole("button", { name: "Send" }).getAttribute("aria-disabled")).toBe("true");
    // Large texts go in through the page (typing 2 MB would take minutes), as lines of words with a
    // two-byte letter: 1 KiB a line (960 characters), so exactly 2 MiB is 2048 lines. Long lines: at
    // 16 bytes a line the page took four times as long to lay out each change.
    const put = (extra: string) =>
      box.evaluate((el: HTMLTextAreaElement, tail) => {
        const line = "abcdéf hijklm. ".repeat(63) + "abcdéf hijklm.";
        const text = (line + "\n").repeat(2047) + line + "." + tail;
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(el, text);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }, extra);
    await put("!");
    // Laying out 2 MB of text takes the page seconds; the driver's own press would time out on it.
    await box.focus();
    await page().keyboard.press("Enter");
    await page().getByText("That message is too long (2 MB max).").waitFor({ timeout: 60_000 });
    expect(await box.getAttribute("aria-invalid")).toBe("true");
    expect(await box.evaluate((b: HTMLTextAreaElement) => b.value.length)).toBe(2048 * 960 + 1);
    await demo.shoot("session-composer-too-long");
    await put("");
    await box.focus();
    await page().keyboard.press("Enter");
    await demo.waitForCall("send_text", 0, 60_000);
    const sent = await page().evaluate(() => (globalThis as unknown as { __mrmDemo: { calls(): { cmd: string; args: { text: string } }[] } }).__mrmDemo.calls().filter((c) => c.cmd === "send_text").map((c) => c.args.text.length));
    expect(sent).toEqual([2048 * 960]);
    expect(await box.inputValue()).toBe("");
    demo.clean();
  }, 180_000);
});

describe("agent options", () => {
  it("the model picker filters, and a choice is sent once", async () => {
    await demo.open("session-models", { ready: "[role=log]" });
    const chip = page().getByRole("button", { name: /^Model: .+\. Change model and options$/ });
    await chip.click();
    const pop = page().getByRole("dialog", { name: "Model and options" });
    await pop.waitFor();
    await demo.shoot("session-model-picker");
    await pop.getByRole("combobox", { name: "Search models" }).fill("son 4");
    await expect.poll(() => pop.getByRole("listbox").getByRole("option").allTextContents()).toEqual(["Claude Sonnet 4.5"]);
    await page().keyboard.press("Enter");
    await pop.waitFor({ state: "detached" });
    expect(await cmds("set_agent_config")).toEqual([{ configId: "model", value: "anthropic/claude-sonnet-4-5" }]);
    // The choice shows once the agent sends its options again; until then the chip is busy.
    await page().getByRole("button", { name: "Model: Claude Sonnet 4.5. Change model and options" }).waitFor();
    expect(await page().getByRole("button", { name: /^Model: / }).getAttribute("aria-busy")).toBeNull();
    // By keyboard: Enter on the chip opens it on its search box; tabbed out of, it closes.
    await page().getByRole("button", { name: /^Model: / }).focus();
    await page().keyboard.press("Enter");
    await pop.waitFor();
    expect(await page().evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Search models");
    for (let i = 0; i < 20 && (await page().evaluate(() => document.activeElement?.closest(".mrm-model-pop") !== null)); i++) await page().keyboard.press("Tab");
    await pop.waitFor({ state: "detached" });
    demo.clean();
  });
});

// A photograph of each state of the stage as the demo plays it, in both looks.
const STATES: [name: string, scenario: string, ready: string][] = [
  ["session-hello", "session-hello", '.mrm-caption[data-kind="wisp"]'],
  ["session-you-speak", "session-you-speak", '.mrm-caption[data-kind="you"]'],
  ["session-sent", "session-sent", '[aria-label="Agent progress"]'],
  ["session-speaking", "session-speaking", '.mrm-caption[data-kind="wisp"] .w.on'],
  ["session-ptt", "session-ptt", ".mrm-keycap"],
  ["session-muted", "session-muted", 'button.mrm-mic[data-state="muted"]'],
  ["session-voice-off", "session-voice-off", '.mrm-banner'],
  ["session-banner", "session-error-banner", ".mrm-banner"],
  ["session-ended", "session-ended", '[aria-label="Session summary"]'],
  ["session-modes-only", "session-modes-only", "[role=log]"],
];

describe("stage states", () => {
  it.each(STATES)("%s", async (name, scenario, ready) => {
    await demo.open(scenario);
    await page().locator(ready).first().waitFor({ timeout: 15_000 });
    await demo.shoot(name);
    demo.clean();
  });
});
