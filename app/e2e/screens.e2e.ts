// Every screen of the main window in Debian's chromium under the production policy: what the user
// does with the keyboard and the pointer reaches the application as its commands (the demo bridge
// records them), and each screen is photographed in the ink theme and under forced colours.
import { describe, expect, it } from "vitest";
import { useDemoPage, type Call } from "./demoPage";

const demo = useDemoPage();
let page: typeof demo.page;
const calls = (): Promise<Call[]> => demo.calls();
const cmds = async () => (await calls()).map((c) => c.cmd);
async function waitForCall(pred: (c: Call) => boolean): Promise<Call> {
  const handle = await page.waitForFunction(
    (src) => {
      const f = new Function("c", `return (${src})(c)`) as (c: unknown) => boolean;
      return (globalThis as unknown as { __mrmDemo: { calls(): unknown[] } }).__mrmDemo.calls().find((c) => f(c)) ?? null;
    },
    pred.toString(),
    { timeout: 10_000 },
  );
  return (await handle.jsonValue()) as Call;
}

async function open(scenario: string, query = ""): Promise<void> {
  await demo.open(scenario, { query });
  page = demo.page;
}

const clean = () => demo.clean();

const SCREENS: [name: string, scenario: string, query: string, ready: string][] = [
  ["splash", "splash", "", "text=Ready!"],
  ["onboarding-welcome", "onboarding-welcome", "&step=0", "h1"],
  ["onboarding-mic", "onboarding-mic", "&step=1", "text=Heard you"],
  ["onboarding-engine", "onboarding-engine", "&step=2", "text=Verified · Flux · 142 ms"],
  ["onboarding-agents", "onboarding-agents", "&step=3", "h1"],
  ["onboarding-voice", "onboarding-voice", "&step=4", "h1"],
  ["home", "home-full", "", "text=Refactor the settings screen"],
  ["attach", "attach", "", "text=Migrate the billing tables"],
  ["attach-unhealthy", "attach-unhealthy", "", "[role=alert]"],
  ["attach-empty", "attach-empty", "", "text=No running Kiro or OpenCode sessions right now."],
  ["connecting", "connecting-failed", "", "text=Couldn’t connect"],
  ["session", "listening", "", "main canvas"],
  ...(["voice", "listen", "work", "agents", "look", "keys", "privacy", "startup"].map(
    (t) => [`settings-${t}`, `settings-${t}`, `&tab=${t}`, "[role=tabpanel] h2"] as [string, string, string, string],
  )),
  ["palette", "palette", "&palette=1", "[role=listbox]"],
];

describe("screens", () => {
  it.each(SCREENS)("%s, in both looks", async (name, scenario, query, ready) => {
    await open(scenario, query);
    await page.locator(ready).first().waitFor({ timeout: 15_000 });
    await page.waitForTimeout(50);
    await demo.shoot(name);
    clean();
  });
});

describe("shell and palette", () => {
  it("Esc stops, a second cancels; Ctrl+K opens the palette, whose Esc only closes it; Enter runs an entry", async () => {
    await open("listening");
    await page.locator("main canvas").waitFor();
    await page.locator("body").click({ position: { x: 600, y: 700 } });
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    expect((await cmds()).filter((c) => c === "stop_speaking" || c === "cancel_turn")).toEqual(["stop_speaking", "cancel_turn"]);
    await page.keyboard.press("Control+k");
    const search = page.getByRole("combobox", { name: "Command palette" });
    await search.waitFor();
    await page.waitForTimeout(700);
    await page.keyboard.press("Escape");
    await search.waitFor({ state: "detached" });
    expect((await cmds()).filter((c) => c === "stop_speaking")).toHaveLength(1);
    await page.keyboard.press("Control+k");
    await search.fill("mute");
    await page.keyboard.press("Enter");
    expect((await waitForCall((c) => c.cmd === "set_mute")).args).toEqual({ muted: true });
    await page.keyboard.press("Control+k");
    await search.fill("shortcuts");
    await page.keyboard.press("Enter");
    await page.getByRole("tab", { name: "Shortcuts", selected: true }).waitFor();
    // The screen the palette opened takes the focus on its heading once the palette has closed.
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName + ":" + document.activeElement?.textContent)).toBe("H1:Settings");
    // The session screen stays alive under the settings overlay and comes back from the rail.
    await page.locator('[data-rail-entry="live"]').click();
    await page.locator('main[data-screen="session"]').waitFor();
    clean();
  });

  it("the title bar's buttons and the rail move between screens", async () => {
    await open("listening");
    await page.getByRole("button", { name: "Settings" }).first().click();
    await page.locator('main[data-screen="settings"]').waitFor();
    await page.getByRole("navigation").getByRole("button", { name: "Home" }).click();
    await page.locator('main[data-screen="home"]').waitFor();
    await page.getByRole("button", { name: "Pop out floating widget" }).click();
    expect((await waitForCall((c) => c.cmd === "set_widget_mode")).args).toEqual({ mode: "pill" });
    expect(await page.getByTestId("build-badge").innerText()).toBe("v0.0.0 · demo · debug");
    clean();
  });
});

// A title's tooltip is drawn by the engine, which may keep it up until the pointer moves: the
// control that opened a dialog or the palette carries no title while it is up, so none can stay over
// it, and has it back once the pointer has moved on with the dialog closed.
// [what, scenario, the control, how it opens what covers it]
const COVERED: [string, string, (p: typeof page) => ReturnType<typeof page.locator>, "click" | "Control+k"][] = [
  ["Home's session row and its preview", "home-full", (p) => p.getByRole("button", { name: /Rate limiting for login/ }).first(), "click"],
  ["Attach's Inspect and its preview", "attach", (p) => p.getByRole("button", { name: "Inspect" }), "click"],
  ["the title bar's Settings under the palette", "listening", (p) => p.getByRole("banner").getByRole("button", { name: "Settings" }), "Control+k"],
];

describe("tooltips", () => {
  it.each(COVERED)("%s: no tooltip stays over what opened", async (_, scenario, control, how) => {
    await open(scenario);
    const c = control(page);
    await c.hover();
    const title = await c.getAttribute("title");
    expect(title).not.toBeNull();
    if (how === "click") await c.click();
    else await page.keyboard.press(how);
    const dialog = page.locator("dialog[open]");
    await dialog.waitFor();
    expect(await c.getAttribute("title")).toBeNull();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.mouse.move(450, 5);
    await expect.poll(() => c.getAttribute("title")).toBe(title);
    clean();
  });
});

describe("settings", () => {
  it("every control of every tab writes through the bridge", async () => {
    await open("settings-voice", "&tab=voice");
    const tabs = ["Voice & engines", "Listening", "While working", "Agents", "Appearance", "Shortcuts", "Privacy & data", "Startup & advanced"];
    const missed: string[] = [];
    for (const tab of tabs) {
      await page.getByRole("tab", { name: tab }).click();
      const panel = page.getByRole("tabpanel");
      await panel.locator("h2").first().waitFor();
      await page.waitForTimeout(200);
      // A slider writes 250 ms after its last move: each control gets until a write comes (at most
      // 5 s, for a loaded machine), not a fixed pause.
      const probe = async (what: string, act: () => Promise<void>) => {
        const before = (await calls()).length;
        await act();
        const until = Date.now() + 5000;
        while ((await calls()).length === before && Date.now() < until) await page.waitForTimeout(50);
        if ((await calls()).length === before) missed.push(`${tab}: ${what}`);
      };
      for (const sw of await panel.getByRole("switch").all()) {
        if (await sw.isDisabled()) continue;
        await probe(`switch ${await sw.getAttribute("aria-labelledby")}`, () => sw.click());
      }
      for (const sel of await panel.locator("select").all()) {
        if (await sel.isDisabled()) continue;
        // An earlier control's write can change this list while it is read (the voices follow the
        // engine): a choice that is gone is read again, not waited for.
        const choice = async () => {
          const values = await sel.locator("option").evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
          const now = await sel.inputValue();
          return { values, other: values.find((v) => v !== now) };
        };
        const first = await choice();
        if (first.other === undefined) continue;
        await probe(`select ${first.values.join("/")}`, async () => {
          for (let c = first, tries = 0; c.other !== undefined; c = await choice(), tries++) {
            try {
              await sel.selectOption(c.other, { timeout: tries < 3 ? 3000 : 30000 });
              return;
            } catch (e) {
              if (tries >= 3) throw e;
            }
          }
        });
      }
      for (const range of await panel.locator("input[type=range]").all()) {
        await probe("slider", async () => {
          await range.focus();
          await page.keyboard.press("ArrowLeft");
        });
      }
      for (const radio of await panel.locator('[role=radio][aria-checked="false"]').all()) {
        await probe(`radio ${await radio.textContent()}`, () => radio.click());
        break;
      }
    }
    expect(missed).toEqual([]);
    const written = (await calls()).filter((c) => c.cmd === "settings_set").map((c) => Object.keys(c.args.patch as object)[0]);
    expect(new Set(written)).toEqual(
      new Set(["engine", "deepgram", "tts", "speak", "input", "turn", "bargeIn", "commands", "mic", "narration", "ui", "widget", "sound", "followups", "permissions", "agents", "wisp", "a11y", "privacy", "startup", "advanced"]),
    );
    clean();
  });

  it("a new key is tested and stored, a device is picked, and a push-to-talk key recorded", async () => {
    await open("settings-voice", "&tab=voice");
    await page.getByRole("button", { name: "Replace" }).click();
    await page.getByPlaceholder(/Paste your Deepgram key/).fill("dg-new-secret-9k2x");
    await page.getByRole("button", { name: "Test" }).click();
    await page.getByText("Verified · Flux · 142 ms").waitFor();
    await page.getByText(`${"•".repeat(16)}9k2x`).waitFor();
    const keyCalls = (await calls()).filter((c) => c.cmd === "deepgram_key_test" || c.cmd === "deepgram_key_set");
    expect(keyCalls.map((c) => [c.cmd, c.args.key])).toEqual([
      ["deepgram_key_test", "…9k2x"],
      ["deepgram_key_set", "…9k2x"],
    ]);
    expect(await page.content()).not.toContain("dg-new-secret-9k2x");

    await page.getByRole("tab", { name: "Listening" }).click();
    const device = page.getByRole("combobox", { name: "Device" });
    await device.locator("option[value=mic-1]").waitFor({ state: "attached" });
    await device.selectOption("mic-1");
    expect((await waitForCall((c) => c.cmd === "audio_select")).args).toEqual({ direction: "input", id: "mic-1" });
    await waitForCall((c) => c.cmd === "settings_set" && JSON.stringify(c.args) === JSON.stringify({ patch: { mic: { device: "mic-1" } } }));

    await page.getByRole("tab", { name: "Shortcuts" }).click();
    await page.getByRole("button", { name: /^Change · Push-to-talk key/ }).click();
    await waitForCall((c) => c.cmd === "settings_set" && JSON.stringify(c.args) === JSON.stringify({ patch: { input: { pttKey: "RightAlt" } } }));
    expect(await page.getByRole("status").filter({ hasText: "Push-to-talk key set to Right Alt" }).count()).toBe(1);
    clean();
  });
});

describe("onboarding, home, attach, connecting, splash", () => {
  it("onboarding goes forward and back through the five steps and finishes on home", async () => {
    await open("onboarding-welcome", "&step=0");
    const h1 = page.locator("main h1");
    // Nothing has the focus yet: Enter takes the screen's main action.
    await page.keyboard.press("Enter");
    await expect.poll(() => h1.textContent()).toBe("Let’s hear you.");
    await page.getByRole("button", { name: "Back" }).click();
    await expect.poll(() => h1.textContent()).toBe("Talk to your coding agents. Out loud.");
    await page.getByRole("button", { name: /Get started/ }).click();
    await expect.poll(() => h1.textContent()).toBe("Let’s hear you.");
    await page.getByRole("button", { name: "Back" }).click();
    await expect.poll(() => h1.textContent()).toBe("Talk to your coding agents. Out loud.");
    await page.getByRole("button", { name: /Get started/ }).click();
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    // This demo offers no voice pack, as this build does: the step promises none.
    await expect.poll(() => h1.textContent()).toBe("Deepgram listens, and speaks for Wisp.");
    // The stored key is tested on entry; once it works, Continue goes on and the way round it is gone.
    await page.getByText("Verified · Flux · 142 ms").waitFor();
    expect(await page.getByRole("button", { name: "Continue without Deepgram" }).count()).toBe(0);
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    // The demo machine has both programs: the step says where, and counts them.
    await expect.poll(() => h1.textContent()).toBe("I found both of your agents.");
    await page.getByText("Found at /home/robin/.local/bin/kiro-cli").waitFor();
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await expect.poll(() => h1.textContent()).toBe("How should Wisp sound?");
    await page.getByRole("radio", { name: /Cliff/ }).click();
    await page.getByRole("button", { name: /Finish/ }).click();
    await page.locator('main[data-screen="home"]').waitFor();
    const c = await calls();
    expect(c.filter((x) => x.cmd === "voice_rule_install").map((x) => x.args)).toEqual([{ agent: "kiro" }, { agent: "opencode" }]);
    const patches = c.filter((x) => x.cmd === "settings_set").map((x) => JSON.stringify(x.args.patch));
    expect(patches).toContain(JSON.stringify({ agents: { kiro: { voiceRule: true }, opencode: { voiceRule: true } } }));
    expect(patches).toContain(JSON.stringify({ tts: { voice: "flux-cliff-en" } }));
    expect(patches.at(-1)).toBe(JSON.stringify({ onboarding: { completedRev: 1 } }));
    clean();
  });

  it("home lists recent and running sessions and connects to a typed folder", async () => {
    await open("home-full");
    await page.getByText("Refactor the settings screen").waitFor();
    expect(await page.getByRole("button", { name: /^Resume / }).count()).toBeGreaterThan(1);
    expect(await page.getByText("Choose a session (3 found)").count()).toBe(1);
    await page.getByRole("textbox", { name: "Project folder" }).fill("code/murmel");
    await page.keyboard.press("Enter");
    await page.getByText("Use a full path like /home/you/project.").waitFor();
    await page.getByRole("textbox", { name: "Project folder" }).fill("/home/robin/code/murmel");
    await page.getByRole("button", { name: /Start talking/ }).click();
    await page.locator('main[data-screen="connecting"]').waitFor();
    expect((await waitForCall((c) => c.cmd === "connect")).args).toEqual({ request: { agent: "kiro", folder: "/home/robin/code/murmel", resumeSessionId: null } });
    await page.locator('main[data-screen="session"]').waitFor({ timeout: 15_000 });
    clean();
  });

  it("attach drives only a ready row, by keyboard", async () => {
    await open("attach");
    const first = page.locator('li[data-row] button[aria-pressed="true"]');
    await first.waitFor();
    await first.focus();
    await page.keyboard.press("Enter");
    await page.waitForTimeout(200);
    expect(await cmds()).not.toContain("attach");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    expect((await waitForCall((c) => c.cmd === "attach")).args).toEqual({ request: { id: "oc-3", how: "server-api", folder: "/home/robin/code/atlas" } });
    await page.locator('main[data-screen="connecting"]').waitFor();
    clean();
  });

  it("the connecting screen retries the remembered request and cancels to home", async () => {
    await open("connecting-failed");
    await page.evaluate(() =>
      localStorage.setItem("mrm.connect.v1", JSON.stringify({ agent: "kiro", folder: "/w", last: { kind: "connect", req: { agent: "kiro", folder: "/w", resumeSessionId: null } } })),
    );
    await page.getByRole("button", { name: "Retry" }).click();
    expect((await waitForCall((c) => c.cmd === "connect")).args).toEqual({ request: { agent: "kiro", folder: "/w", resumeSessionId: null } });
    await page.getByRole("button", { name: "Open log" }).click();
    await waitForCall((c) => c.cmd === "open_log");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.locator('main[data-screen="home"]').waitFor();
    await waitForCall((c) => c.cmd === "disconnect");
    clean();
  });

  it("the splash ticks its three checks off in order, then onboarding follows", async () => {
    await open("splash");
    const states = () => page.locator("[data-check]").evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.check));
    await page.getByText("Ready!").waitFor();
    expect(await states()).toEqual(["ok", "ok", "ok"]);
    expect(await cmds()).toEqual(expect.arrayContaining(["deepgram_key_status", "list_attachable", "audio_devices"]));
    await page.locator('main[data-screen="onboarding"]').waitFor({ timeout: 10_000 });
    clean();
  });
});
