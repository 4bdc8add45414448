// The main window at its smallest allowed size (900×600) and its default one (1180×740): every screen
// keeps its primary action in view and uncovered, a permission card's buttons stay clear of the voice
// dock and the ticker, the dock fits the stage, and the title bar's connection stays on one line.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { useDemoPage } from "./demoPage";
import { shot } from "./shots";

const demo = useDemoPage({ width: 900, height: 600 });
const SIZES = [
  [900, 600],
  [1180, 740],
] as const;

/** Whether the element is wholly inside the window, and its centre and both ends (clear of chamfered
 *  corners) are its own, not under another. */
async function inView(l: Locator): Promise<string> {
  return l.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return "not shown";
    if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return `outside the window (${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.right)}×${Math.round(r.bottom)})`;
    const points: [number, number][] = [
      [r.left + r.width / 2, r.top + r.height / 2],
      [r.left + Math.min(12, r.width / 4), r.top + r.height / 2],
      [r.right - Math.min(12, r.width / 4), r.top + r.height / 2],
    ];
    for (const [x, y] of points) {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(el === hit || el.contains(hit))) return `covered at ${Math.round(x)},${Math.round(y)} by ${hit?.className || hit?.tagName}`;
    }
    return "ok";
  });
}

/** The share of pixels that differ visibly between two screenshots of the same size (PNG, base64). */
async function changedPixels(page: Page, a: string, b: string): Promise<number> {
  return page.evaluate(async ([x, y]) => {
    const pixels = async (png: string) => {
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext("2d")!;
      ctx.drawImage(bitmap, 0, 0);
      return ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
    };
    const [p, q] = [await pixels(x), await pixels(y)];
    let changed = 0;
    for (let i = 0; i < p.length; i += 4)
      if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) > 6) changed++;
    return changed / (p.length / 4);
  }, [a, b] as const);
}

/** The risky permission at this size, once its card has settled (Wisp has made room for it). */
async function settledRiskyCard(w: number, h: number): Promise<Locator> {
  await demo.page.setViewportSize({ width: w, height: h });
  await demo.open("session-permission-risky");
  const card = demo.page.locator(".mrm-perm-card");
  await card.waitFor();
  await expect.poll(async () => inView(demo.page.getByRole("button", { name: /Allow once/ }))).toBe("ok");
  return card;
}

const stepAction = (d: typeof demo) => d.page.locator("[data-step-actions] button").last();
// [what, scenario, query, what shows the screen is ready, its primary action]
const SCREENS: [string, string, string, string, (d: typeof demo) => Locator][] = [
  ["setup step 1", "onboarding-welcome", "&step=0", "h1", stepAction],
  ["setup step 2", "onboarding-mic", "&step=1", "text=Heard you", stepAction],
  ["setup step 3", "onboarding-engine", "&step=2", "text=Verified · Flux · 142 ms", stepAction],
  ["setup step 4", "onboarding-agents", "&step=3", "h1", stepAction],
  ["setup step 5", "onboarding-voice", "&step=4", "h1", stepAction],
  ["Home", "home-full", "", "text=Refactor the settings screen", (d) => d.page.getByRole("button", { name: /Start talking/ })],
  ["a failed connect", "connecting-failed", "", "text=Couldn’t connect", (d) => d.page.getByRole("alert").getByRole("button", { name: "Retry" })],
];

/** Each element's text as drawn, with what of it is cut: none shown, cut sideways or cut below. */
async function clipped(l: Locator): Promise<string[]> {
  return l.evaluateAll((els) =>
    els.map((el) => {
      const text = (el as HTMLElement).innerText.trim();
      if (el.getBoundingClientRect().width === 0 || !text) return `not shown: ${el.outerHTML.slice(0, 80)}`;
      if (el.scrollWidth > el.clientWidth + 1) return `cut sideways: ${text}`;
      if (el.scrollHeight > el.clientHeight + 1) return `cut below: ${text}`;
      return `whole: ${text}`;
    }),
  );
}

// The words that matter read whole: the progress chip's state, the dock's listening line, the title
// bar's connection (its way of connecting too), Home's running sessions, the engine order and the
// stored key's last four characters.
// [what, scenario, query, the texts (a selector), how many at least]
const WHOLE: [string, string, string, string, number][] = [
  ["the progress chip", "session-permission-risky", "", ".mrm-work-chip > span.min-w-0", 1],
  ["the dock's line", "session-permission-risky", "", ".mrm-mic-line > span.min-w-0", 1],
  ["the title bar's connection", "session-permission-risky", "", "header [aria-label^='Connection'] > :is(b, span:not([aria-hidden], [data-engine])), header [data-engine] > span", 4],
  ["Home's running sessions", "home-full", "", "main li span.line-clamp-2", 2],
  ["the engine order", "settings-voice", "&tab=voice", "main [data-engine] > span.flex-1", 3],
  ["the stored key", "onboarding-engine", "&step=2", "[data-masked-key]", 1],
];

describe("every allowed size", () => {
  for (const [w, h] of SIZES) {
    it.each(WHOLE)(`%s at ${w}×${h} reads whole`, async (_, scenario, query, texts, count) => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open(scenario, { query });
      const l = demo.page.locator(texts);
      await expect.poll(() => l.count(), { timeout: 15_000 }).toBeGreaterThanOrEqual(count);
      const got = await clipped(l);
      expect(got.filter((g) => !g.startsWith("whole: "))).toEqual([]);
      demo.clean();
    });

    it.each(SCREENS)(`%s at ${w}×${h} shows its primary action`, async (_, scenario, query, ready, primary) => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open(scenario, { query });
      await demo.page.locator(ready).first().waitFor({ timeout: 15_000 });
      expect(await inView(primary(demo))).toBe("ok");
      demo.clean();
    });

    it(`a risky permission at ${w}×${h}: its buttons clear of the dock and the ticker, the dock within the stage, the title on one line`, async () => {
      const card = await settledRiskyCard(w, h);
      const page = demo.page;
      for (const name of [/Deny/, /Allow once/]) expect(await inView(card.getByRole("button", { name }))).toBe("ok");
      const stage = (await page.locator("section.mrm-stage").boundingBox())!;
      const dock = (await page.getByRole("toolbar", { name: "Voice controls" }).boundingBox())!;
      expect(dock.x).toBeGreaterThanOrEqual(stage.x);
      expect(dock.x + dock.width).toBeLessThanOrEqual(stage.x + stage.width);
      for (const name of [/^Mute microphone/, /^Disconnect/]) expect(await inView(page.getByRole("toolbar").getByRole("button", { name }).first())).toBe("ok");
      const chip = page.getByRole("banner").locator("[aria-label^='Connection']");
      const agent = (await chip.locator("b").boundingBox())!;
      expect(agent.height).toBeLessThan(22);
      demo.clean();
    });

    // However long the command and its reason, the card's answers stay in view above the dock: its
    // body scrolls instead, and the whole command is still there to read.
    it(`a permission with a very long command at ${w}×${h} keeps its answers clear of the dock`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("session-permission-risky");
      const page = demo.page;
      await page.locator(".mrm-perm-card").waitFor();
      const command = Array.from({ length: 6 }, (_, i) => `npm run build:package-${i} -- --outDir=/home/robin/src/clients/acme/monorepo/dist/output-${i}`).join(" && ");
      const why = "Builds every package into its own folder and then force-pushes the branch, which rewrites its remote history for everyone else.";
      const options = [
        { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
        { optionId: "allow-always", name: "Always allow", kind: "allow_always" },
        { optionId: "reject-once", name: "Deny", kind: "reject_once" },
      ];
      for (const risky of [true, false]) {
        const requestId = `long-${risky}`;
        await demo.emit({ type: "permission", request: { requestId, toolCallId: "call_r1", title: "Kiro wants to run a command", command, why, cwd: "/home/robin/src/acme", options, risky } });
        const card = page.locator(".mrm-perm-card");
        await expect.poll(() => card.innerText()).toContain("output-5");
        for (const name of [/^Deny$/, /Always allow/, /Allow once/]) {
          await expect.poll(async () => inView(card.getByRole("button", { name }))).toBe("ok");
        }
        const body = card.locator("[data-perm-body]");
        expect(await body.evaluate((el) => el.scrollHeight >= el.clientHeight && el.textContent!.includes("output-5"))).toBe(true);
      }
      // An agent that names no command puts it all in the title: the title is cut to two lines, with
      // the whole of it as its tooltip and in the body, and the card ends above the dock.
      const title = "Run " + "a very long command line ".repeat(80);
      await demo.emit({ type: "permission", request: { requestId: "long-title", toolCallId: "call_r2", title, command: null, options } });
      const card = page.locator(".mrm-perm-card");
      const heading = card.getByRole("heading");
      await expect.poll(() => heading.getAttribute("title")).toBe(title);
      const lines = await heading.evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
      expect(Math.round(lines)).toBeLessThanOrEqual(2);
      expect(await card.locator("[data-perm-body]").textContent()).toContain(title.trim());
      for (const name of [/^Deny/, /Allow once/]) await expect.poll(async () => inView(card.getByRole("button", { name }))).toBe("ok");
      const dock = (await page.getByRole("toolbar", { name: "Voice controls" }).boundingBox())!;
      const box = (await card.boundingBox())!;
      expect(box.y + box.height).toBeLessThanOrEqual(dock.y);
      demo.clean();
    });

    // The same request in the conversation panel: its entry is cut to two lines like the card's
    // heading, with the whole request as its tooltip (and its text, for a screen reader).
    it(`a permission entry with a very long title at ${w}×${h} stays two lines tall`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("listening");
      const page = demo.page;
      const command = "a very long command line ".repeat(80).trim();
      await demo.emit({ type: "transcriptAppend", item: { t: "perm", id: "p-long", requestId: "long-title", command, state: "waiting", via: null, heard: null, at: Date.now() } });
      const entry = page.locator(".mrm-perm[data-state=waiting]");
      const line = entry.locator(":scope > span").first();
      await expect.poll(() => line.textContent()).toContain(command);
      const lines = await line.evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
      expect(Math.round(lines)).toBeLessThanOrEqual(2);
      expect(await line.getAttribute("title")).toBe(`Run ${command}?`);
      await entry.screenshot({ path: shot(`transcript-perm-long-${w}x${h}`) });
      demo.clean();
    });

    // Holding the push-to-talk key: the key cap at the stage's lower left never covers the caption
    // of what is being said; where there is no room for both, the dock's line names the key.
    it(`push-to-talk held at ${w}×${h}: the key cap leaves the caption uncovered`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("session-ptt-hold");
      const page = demo.page;
      const caption = page.locator(".mrm-caption").first();
      await expect.poll(() => caption.innerText()).toMatch(/what port/);
      const cap = page.locator("[data-keycap]");
      if (w >= 1180) await cap.waitFor();
      if ((await cap.count()) > 0) {
        const a = (await cap.boundingBox())!;
        const c = (await caption.boundingBox())!;
        // The caption spans the stage's width: the cap must stand wholly below it.
        expect(a.y).toBeGreaterThanOrEqual(c.y + c.height);
      }
      demo.clean();
    });

    // An agent's label and folder can be as long as the user likes: the title bar's chip cuts them
    // short within its own room, every window button stays usable, and the stage's status stays one line.
    it(`a very long agent label and folder at ${w}×${h} keep the title bar's buttons clear and the status on one line`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("session-permission-risky");
      const page = demo.page;
      await page.locator(".mrm-perm-card").waitFor();
      const agentLabel = "Kiro CLI with an extraordinarily long custom agent label that nobody would expect";
      const folder = "/home/robin/src/clients/acme-corporation/monorepo/packages/a-very-long-package-name/submodule-with-a-long-name";
      await demo.emit({ type: "conn", conn: { agent: "kiro", agentLabel, folder, how: "native-acp", dot: "ok", sessionId: null, title: null } });
      const bar = page.getByRole("banner");
      const chip = bar.locator("[aria-label^='Connection']");
      await expect.poll(() => chip.getAttribute("aria-label")).toContain(agentLabel);
      for (const name of ["Pop out floating widget", "Settings", "Minimize", /^(Maximize|Restore)$/, "Close"]) {
        expect(await inView(bar.getByRole("button", { name }))).toBe("ok");
      }
      // What the chip draws (not only its own box) ends before the first window button.
      const popout = (await bar.getByRole("button", { name: "Pop out floating widget" }).boundingBox())!;
      const drawnRight = await chip.evaluate((el) => Math.max(...[el, ...el.querySelectorAll("*")].map((e) => e.getBoundingClientRect().right)));
      expect(drawnRight).toBeLessThanOrEqual(popout.x);
      expect((await chip.locator("b").boundingBox())!.height).toBeLessThan(22);
      const dot = (await chip.locator("[data-dot]").boundingBox())!;
      expect(dot.width).toBeCloseTo(dot.height, 0);
      const status = page.locator(".mrm-stage-status");
      await expect.poll(() => status.innerText()).toMatch(/extraordinarily/i);
      expect((await status.boundingBox())!.height).toBeLessThan(24);
      expect(await inView(status)).toBe("ok");
      demo.clean();
    });

    // The composer's placeholder names the agent: a long name is cut on its own line with an
    // ellipsis, and the words after it stay whole, within the text area's two rows.
    it.each([
      ["a short agent name", "Kiro CLI", false],
      ["a very long agent name", "Kiro CLI with an extraordinarily long custom agent label that nobody would expect", true],
    ])(`%s at ${w}×${h} keeps the composer's placeholder whole or cut cleanly`, async (_, agentLabel, cut) => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("listening");
      const page = demo.page;
      await demo.emit({ type: "conn", conn: { agent: "kiro", agentLabel, folder: "/home/robin/src/acme", how: "native-acp", dot: "ok", sessionId: null, title: null } });
      const drawn = page.locator("[data-placeholder]");
      await expect.poll(() => drawn.innerText()).toContain(agentLabel);
      const box = page.getByRole("textbox", { name: `Message to ${agentLabel}` });
      expect(await box.getAttribute("placeholder")).toBe(`Type to ${agentLabel}… voice pauses while you type`);
      const got = await drawn.evaluate((el) => {
        const lead = el.querySelector("span")!;
        const area = el.parentElement!.querySelector("textarea")!.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return {
          leadCut: lead.scrollWidth > lead.clientWidth + 1,
          ellipsis: getComputedStyle(lead).textOverflow,
          leadLines: Math.round(lead.getBoundingClientRect().height / parseFloat(getComputedStyle(lead).lineHeight)),
          tailWhole: el.scrollHeight <= el.clientHeight + 1,
          within: r.top >= area.top - 0.5 && r.bottom <= area.bottom + 0.5 && r.left >= area.left - 0.5 && r.right <= area.right + 0.5,
          // Nothing of the browser's own placeholder shows under the page's.
          native: getComputedStyle(el.parentElement!.querySelector("textarea")!, "::placeholder").opacity,
        };
      });
      expect(got).toEqual({ leadCut: cut, ellipsis: "ellipsis", leadLines: 1, tailWhole: true, within: true, native: "0" });
      await box.fill("run the tests");
      await expect.poll(() => drawn.count()).toBe(0);
      demo.clean();
    });

    // The model fields of Home and of the agents' settings: a placeholder wider than the field ends in
    // an ellipsis, not mid-word.
    it.each([
      ["Home's model field", "home", "", "Default Model"],
      ["the default Kiro model", "settings-agents", "&tab=agents", "Default Kiro model"],
      ["the default OpenCode model", "settings-agents", "&tab=agents", "Default OpenCode model"],
    ])(`%s at ${w}×${h} shows its placeholder whole or cut with an ellipsis`, async (_, scenario, query, name) => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open(scenario, { query });
      const field = demo.page.getByRole("combobox", { name });
      const got = await field.evaluate((el: HTMLInputElement) => {
        const cs = getComputedStyle(el);
        const g = document.createElement("canvas").getContext("2d")!;
        g.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        return { fits: g.measureText(el.placeholder).width <= room, overflow: cs.textOverflow };
      });
      if (!got.fits) expect(got.overflow).toBe("ellipsis");
      demo.clean();
    });

    // The transcript's header with the agent's options (a model chip, or a mode drop-down): the heading,
    // the options and the filter never lie over one another, each draws within its own box, and every
    // control is in view; in the smallest window the options have a row of their own.
    it.each([
      ["a model chip", "session-models", /^Model:/],
      ["a mode drop-down", "session-modes-only", /^Mode/],
    ])(`the transcript's header with %s at ${w}×${h} keeps its parts apart`, async (_, scenario, control) => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open(scenario);
      const header = demo.page.locator("section.mrm-transcript > header");
      const options = header.locator("[data-agent-options]");
      await options.getByRole(scenario === "session-models" ? "button" : "combobox", { name: control }).waitFor();
      const got = await header.evaluate((el) => {
        const parts = [el.querySelector("h2")!, el.querySelector("[data-agent-options]")!, el.querySelector("[role=group]")!];
        const box = (e: Element) => e.getBoundingClientRect();
        // A part's room is what it draws: a box that has shrunk may still paint its content beyond it.
        const drawn = (e: Element) => {
          const rs = [e, ...e.querySelectorAll("*")].map(box).filter((r) => r.width > 0 && r.height > 0);
          return new DOMRect(Math.min(...rs.map((r) => r.left)), Math.min(...rs.map((r) => r.top)), Math.max(...rs.map((r) => r.right)) - Math.min(...rs.map((r) => r.left)), Math.max(...rs.map((r) => r.bottom)) - Math.min(...rs.map((r) => r.top)));
        };
        const meet = (a: DOMRect, b: DOMRect) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
        const over: string[] = [];
        const names = ["the heading", "the options", "the filter"];
        for (let i = 0; i < parts.length; i++) for (let j = i + 1; j < parts.length; j++) if (meet(drawn(parts[i]), drawn(parts[j]))) over.push(`${names[i]} and ${names[j]}`);
        // What each control of the options draws, its text included, stays inside it.
        const spill = [...parts[1].querySelectorAll("button, select, [role=combobox]")].filter((c) => {
          const r = box(c);
          return [...c.querySelectorAll("*")].some((d) => {
            const e = box(d);
            return e.width > 0 && (e.left < r.left - 0.5 || e.right > r.right + 0.5);
          });
        }).length;
        return { over, spill };
      });
      expect(got).toEqual({ over: [], spill: 0 });
      for (const c of await options.locator("button, [role=combobox]").all()) expect(await inView(c)).toBe("ok");
      demo.clean();
    });

    // The composer's hint beside its Send button reads whole, and the button keeps its name.
    it(`the composer's hint at ${w}×${h} is not cut`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("listening");
      const page = demo.page;
      const send = page.getByRole("button", { name: "Send" });
      expect(await inView(send)).toBe("ok");
      const hint = page.locator(".mrm-composer [aria-live] span[title]");
      expect(await hint.innerText()).toBe("Enter to send · Shift+Enter for a new line");
      expect(await hint.evaluate((el) => el.scrollHeight <= el.clientHeight + 1)).toBe(true);
      demo.clean();
    });

    // A problem banner and toasts at once: every toast stands below the banner, none under it, and
    // the banner's actions stay usable.
    it(`a banner and four toasts at ${w}×${h} do not overlap`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("session-error-banner");
      const page = demo.page;
      const banner = page.getByRole("alert").filter({ hasText: "Kiro CLI stopped" });
      await banner.waitFor();
      const toast = (id: string, tone: string, title: string, text: string) => ({ type: "toast", toast: { id, tone, icon: "cloud", title, text, ttlMs: 60_000, key: null } });
      await demo.emit(
        toast("t1", "amber", "Using the local voice", "Deepgram timed out; speech runs on this computer for now."),
        toast("t2", "red", "Couldn’t save settings", "The settings file could not be written: permission denied (/home/robin/.config/murmel/settings.json)"),
        toast("t3", "mint", "Deepgram is back", "Speech runs on Deepgram again."),
        toast("t4", "brand", "A fourth notice with a long title", "And its text."),
      );
      const cards = page.locator(".mrm-toast");
      await expect.poll(() => cards.count()).toBe(4);
      const b = (await banner.boundingBox())!;
      for (const card of await cards.all()) {
        const t = (await card.boundingBox())!;
        expect(t.y).toBeGreaterThanOrEqual(b.y + b.height);
        expect(t.x + t.width).toBeLessThanOrEqual(w);
      }
      for (const name of ["Restart Kiro CLI", "Open log"]) expect(await inView(banner.getByRole("button", { name }))).toBe("ok");
      demo.clean();
    });

    // A notice raised away from the session (a key saved in Settings, the keyring's wait at Home)
    // shows on that screen, covers none of its controls, and stays in view over a dialog.
    it.each([
      ["Home", "home-full", ""],
      ["Settings", "settings-startup", "&tab=startup"],
      ["setup step 3", "onboarding-engine", "&step=2"],
    ])(`notices on %s at ${w}×${h} show and cover no control`, async (_, scenario, query) => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open(scenario, { query });
      const page = demo.page;
      const toast = (id: string, tone: string, title: string, text: string) => ({ type: "toast", toast: { id, tone, icon: "key", title, text, ttlMs: 60_000, key: null } });
      await demo.emit(
        toast("key-save", "amber", "Waiting for the keyring", "Unlock the keyring in its prompt and murmel saves your Deepgram key. You can type meanwhile."),
        toast("voice-key", "amber", "Voice unavailable", "Add a Deepgram key"),
        toast("audio-mic", "red", "No microphone", "Plug one in; listening comes back by itself."),
      );
      const shown = page.locator(".mrm-toast:not([data-waiting])");
      await expect.poll(() => shown.count()).toBeGreaterThan(0);
      for (const card of await shown.all()) expect(await inView(card)).toBe("ok");
      const covered = await page.evaluate(() => {
        const cards = [...document.querySelectorAll(".mrm-toast:not([data-waiting])")].map((c) => c.getBoundingClientRect());
        const controls = document.querySelectorAll("main :is(button, a[href], input, select, textarea, [role=button], [role=switch], [role=tab])");
        return [...controls]
          .filter((c) => {
            const r = c.getBoundingClientRect();
            return r.width > 0 && cards.some((t) => r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top);
          })
          .map((c) => c.textContent?.trim() || c.outerHTML.slice(0, 60));
      });
      expect(covered).toEqual([]);
      if (scenario === "home-full") {
        await page.keyboard.press("Control+k");
        await page.locator("dialog[open]").waitFor();
        await demo.emit(toast("key-save", "mint", "Deepgram key saved", "The keyring took your Deepgram key: voice uses it now."));
        const saved = page.locator(".mrm-toast").filter({ hasText: "Deepgram key saved" });
        await saved.waitFor();
        // The dialog makes the rest of the page inert, so no point of the notice is hit; over the
        // dialog and its dimmed, blurred backdrop, it looks as it does once the dialog has closed.
        await page.waitForTimeout(300);
        const clip = (await saved.boundingBox())!;
        const over = (await page.screenshot({ clip })).toString("base64");
        await page.keyboard.press("Escape");
        await page.locator("dialog[open]").waitFor({ state: "detached" });
        await page.waitForTimeout(300);
        const after = (await page.screenshot({ clip })).toString("base64");
        // Under the backdrop two fifths of it would differ; text drawn over a dialog is smoothed
        // a little differently, a twentieth.
        expect(await changedPixels(page, over, after)).toBeLessThan(0.2);
      }
      demo.clean();
    });

    // A failed connection to an agent with a long name and a long reason: the heading and the reason
    // wrap within the screen's padding, Wisp stays whole at the top, and the buttons stay in view
    // without scrolling; a reason longer than the room left scrolls in its own box.
    it.each([
      ["a long reason", ""],
      ["a reason of many lines", " (stderr: " + "thread 'main' panicked at src/config.rs:41:9; ".repeat(8) + "end of log)"],
    ])(`a failed connect with a long agent name and %s at ${w}×${h} keeps its texts and buttons in view`, async (_, more) => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("connecting-failed");
      const page = demo.page;
      const label = "Kiro CLI with an extraordinarily long custom agent label that nobody would expect";
      const reason = "the agent exited (exit code 3): error: could not read /home/robin/.config/kiro/settings/cli.json: unexpected token at line 1 column 1, expected a value; remove the file or fix it and try again" + more;
      await demo.emit(
        { type: "conn", conn: { agent: "kiro", agentLabel: label, folder: "/home/robin/src/acme", how: "native-acp", dot: "err", sessionId: null, title: null } },
        { type: "phase", phase: "connecting", sub: `fail:spawn:${reason}` },
      );
      const screen = page.locator('main[data-screen="connecting"]');
      const alert = screen.getByRole("alert");
      await expect.poll(() => alert.innerText()).toContain(more ? "end of log" : "try again");
      const area = (await screen.boundingBox())!;
      const why = alert.locator("[data-reason]");
      for (const part of [screen.locator("h1"), why]) {
        const b = (await part.boundingBox())!;
        expect(b.x).toBeGreaterThanOrEqual(area.x + 16);
        expect(b.x + b.width).toBeLessThanOrEqual(area.x + area.width - 16);
        const cut = await part.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
        expect(cut).toBe(false);
      }
      const persona = (await screen.locator("canvas").first().boundingBox())!;
      expect(persona.y).toBeGreaterThanOrEqual(area.y);
      for (const name of ["Retry", "Open log", "Cancel"]) expect(await inView(alert.getByRole("button", { name }))).toBe("ok");
      // The reason shows at least two lines; what does not fit is reached by scrolling its box, to its end.
      const box = await why.evaluate((el) => {
        const line = parseFloat(getComputedStyle(el).lineHeight);
        el.scrollTop = el.scrollHeight;
        return { lines: el.clientHeight / line, end: Math.abs(el.scrollTop + el.clientHeight - el.scrollHeight) <= 1, scrolls: el.scrollHeight > el.clientHeight + 1 };
      });
      expect(box.lines).toBeGreaterThanOrEqual(1.95);
      expect(box.end).toBe(true);
      if (more) {
        expect(box.scrolls).toBe(true);
        // Scrolled to its end, its top edge fades: there is more above; back at the start, below.
        await expect.poll(() => why.getAttribute("data-more")).toBe("top");
        await why.evaluate((el) => (el.scrollTop = 0));
        await expect.poll(() => why.getAttribute("data-more")).toBe("bottom");
      }
      demo.clean();
    });

    // Setup's last step: the option cards of both columns stand on the same edges as the voice cards
    // above them, as every other step's cards do.
    it(`setup step 5 at ${w}×${h} lines its option cards up with the voice cards`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("onboarding-voice", { query: "&step=4" });
      const page = demo.page;
      const groups = page.getByRole("radiogroup");
      await expect.poll(() => groups.count()).toBe(3);
      const voices = await groups.first().boundingBox();
      const card = async (i: number, edge: "left" | "right") =>
        (await groups.nth(i).getByRole("radio").first().evaluate((el, e) => el.getBoundingClientRect()[e], edge)) as number;
      expect(Math.abs((await card(1, "left")) - voices!.x)).toBeLessThan(1);
      expect(Math.abs((await card(2, "right")) - (voices!.x + voices!.width))).toBeLessThan(1);
      demo.clean();
    });

    // Four toasts whose texts wrap, under a banner: none reaches over the dock, whose controls stay
    // usable; the ones that find no room wait and show, in order, once the earlier ones have gone.
    it(`a banner and four wrapped toasts at ${w}×${h} stay clear of the dock and the status line, and the waiting ones follow`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("session-error-banner");
      const page = demo.page;
      await page.getByRole("alert").filter({ hasText: "Kiro CLI stopped" }).waitFor();
      const long = "The settings file could not be written: permission denied (/home/robin/.config/io.murmel.Murmel/settings.json). Nothing was saved; your last settings stay in effect until the file can be written again.";
      // The first lives long enough to be seen with the others; the later ones leave quickly.
      const toast = (id: string, tone: string, ttlMs: number) => ({ type: "toast", toast: { id, tone, icon: "cloud", title: `Notice ${id} with a title that runs long`, text: long, ttlMs, key: null } });
      await demo.emit(toast("t1", "amber", 3000), toast("t2", "red", 1500), toast("t3", "mint", 1500), toast("t4", "brand", 1500));
      const dock = page.getByRole("toolbar", { name: "Voice controls" });
      // Read at once in the page: a toast may start or stop waiting between two reads.
      // The status line ("Agent offline · …") is covered by no toast but the first, which always
      // shows so that the queue moves on.
      const shownClear = () =>
        dock.evaluate((d) => {
          const top = d.getBoundingClientRect().top;
          const status = document.querySelector(".mrm-stage-status")!.getBoundingClientRect();
          const shown = [...document.querySelectorAll(".mrm-toast:not([data-waiting])")];
          for (const [i, t] of shown.entries()) {
            const r = t.getBoundingClientRect();
            if (r.bottom > top) return `a toast ends at ${Math.round(r.bottom)}, the dock starts at ${Math.round(top)}`;
            const over = r.bottom > status.top && r.top < status.bottom && r.left < status.right && r.right > status.left;
            if (i > 0 && over) return `toast ${i + 1} lies over the status line at ${Math.round(status.top)}`;
          }
          return "clear";
        });
      await expect.poll(() => page.locator(".mrm-toast").count()).toBe(4);
      expect(await shownClear()).toBe("clear");
      for (const name of [/^Mute microphone/, /^Disconnect/]) expect(await inView(dock.getByRole("button", { name }).first())).toBe("ok");
      expect(await inView(page.locator("button.mrm-mic"))).toBe("ok");
      // Every toast is shown in its turn, never over the dock.
      const seen = new Set<string>();
      await expect
        .poll(
          async () => {
            if ((await shownClear()) !== "clear") return "over the dock";
            for (const id of await page.locator(".mrm-toast:not([data-waiting])").evaluateAll((els) => els.map((e) => e.textContent ?? ""))) seen.add(id.match(/Notice (t\d)/)?.[1] ?? "");
            return [...seen].sort().join(" ");
          },
          { timeout: 15_000, interval: 100 },
        )
        .toBe("t1 t2 t3 t4");
      demo.clean();
    });

    // The crash banner of an agent with a very long name: its actions stay on the stage and usable,
    // the long one cut short within the banner.
    it(`the crash banner of an agent with a very long name at ${w}×${h} keeps its actions in reach`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("session-error-banner");
      const page = demo.page;
      await page.getByRole("alert").filter({ hasText: "Kiro CLI stopped" }).waitFor();
      const label = "Kiro CLI with an extraordinarily long custom agent label that nobody would expect";
      const actions = [
        { id: "restart", label: `Restart ${label}` },
        { id: "openLog", label: "Open log" },
      ];
      await demo.emit({ type: "banner", banner: { title: `${label} stopped`, text: "The agent exited with code 1. Your conversation is saved.", actions, key: null } });
      const banner = page.getByRole("alert").filter({ hasText: "extraordinarily" });
      await banner.waitFor();
      const b = (await banner.boundingBox())!;
      for (const name of [`Restart ${label}`, "Open log"]) {
        const button = banner.getByRole("button", { name });
        expect(await inView(button)).toBe("ok");
        const r = (await button.boundingBox())!;
        expect(r.x + r.width).toBeLessThanOrEqual(b.x + b.width);
      }
      // Wisp stands whole below the banner, not under its text and actions, and the status line and
      // caption above the dock.
      await expect.poll(async () => (await page.locator("section.mrm-stage canvas").boundingBox())!.y).toBeGreaterThanOrEqual(b.y + b.height);
      const dockTop = (await page.getByRole("toolbar", { name: "Voice controls" }).boundingBox())!.y;
      for (const part of [".mrm-stage-status", ".mrm-caption"]) {
        const r = (await page.locator(part).first().boundingBox())!;
        expect(r.y + r.height).toBeLessThanOrEqual(dockTop);
      }
      // The composer's hint names the agent too: it keeps to two lines and leaves the text box its room.
      await demo.emit({ type: "conn", conn: { agent: "kiro", agentLabel: label, folder: "/home/robin/src/acme", how: "native-acp", dot: "err", sessionId: null, title: null } });
      const hint = page.locator(".mrm-composer p[aria-live] > span");
      await expect.poll(() => hint.textContent()).toContain("extraordinarily");
      const lineHeight = await hint.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
      expect((await hint.boundingBox())!.height).toBeLessThanOrEqual(2 * lineHeight + 1);
      expect(await inView(page.getByRole("textbox", { name: /^Message to/ }))).toBe("ok");
      await banner.getByRole("button", { name: `Restart ${label}` }).click();
      expect((await demo.waitForCall("restart_agent")).cmd).toBe("restart_agent");
      demo.clean();
    });

    // Toasts that arrive while a permission card waits never cover it: they wait while it is up and
    // show once it has been answered.
    it(`toasts at ${w}×${h} leave a waiting permission card uncovered`, async () => {
      const card = await settledRiskyCard(w, h);
      const page = demo.page;
      const toast = (id: string) => ({ type: "toast", toast: { id, tone: "amber", icon: "cloud", title: `Notice ${id}`, text: "Deepgram timed out; speech runs on this computer for now, and comes back by itself.", ttlMs: 60_000, key: null } });
      await demo.emit(toast("t1"), toast("t2"), toast("t3"), toast("t4"));
      await expect.poll(() => page.locator(".mrm-toast").count()).toBe(4);
      // Read at once in the page: a toast may start or stop waiting between two reads.
      const overCard = () =>
        page.evaluate(() => {
          const c = document.querySelector(".mrm-perm-card")!.getBoundingClientRect();
          return [...document.querySelectorAll(".mrm-toast:not([data-waiting])")].filter((t) => {
            const b = t.getBoundingClientRect();
            return b.left < c.right && b.right > c.left && b.top < c.bottom && b.bottom > c.top;
          }).length;
        });
      // Wisp steps aside for the card and the card settles; the toasts follow it.
      await expect.poll(overCard).toBe(0);
      for (const name of [/Deny/, /Allow once/]) expect(await inView(card.getByRole("button", { name }))).toBe("ok");
      await demo.emit({ type: "permission", request: null });
      await card.waitFor({ state: "detached" });
      await expect.poll(() => page.locator(".mrm-toast:not([data-waiting])").count()).toBeGreaterThan(0);
      demo.clean();
    });

    // The connection is gone once the session ends; the screen still names its agent, in the
    // summary and in the transcript's rows, and Reconnect starts it again.
    it(`the ended screen at ${w}×${h} shows all three of its buttons and names its agent`, async () => {
      await demo.page.setViewportSize({ width: w, height: h });
      await demo.open("session-ended");
      const summary = demo.page.getByRole("region", { name: /summary/i });
      await summary.waitFor({ timeout: 15_000 });
      for (const name of ["Reconnect", "New session", "Open transcript"]) {
        await expect.poll(async () => inView(summary.getByRole("button", { name }))).toBe("ok");
      }
      await expect.poll(() => summary.innerText()).toMatch(/talking with Kiro CLI/i);
      const log = demo.page.getByRole("log", { name: "Conversation transcript" });
      expect(await log.innerText()).toContain("summary of Kiro CLI’s reply");
      expect(await log.innerText()).not.toContain("the agent’s reply");
      expect((await demo.page.locator(".mrm-ticker").innerText()).toLowerCase()).not.toContain("the agent");
      await summary.getByRole("button", { name: "Reconnect" }).click();
      expect((await demo.waitForCall("connect")).args).toEqual({ request: { agent: "kiro", folder: expect.any(String) } });
      demo.clean();
    });
  }
});
