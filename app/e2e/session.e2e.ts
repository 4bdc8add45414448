// The session screen's conversation column in Debian's chromium under the production policy: the
// transcript, a full reply with code, the composer, following new entries, and how a long
// transcript keeps its frame rate (reported in docs/perf.md with MRM_WRITE_PERF=1).
import { readFile, writeFile } from "node:fs/promises";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { useDemoPage, type Call, type Demo } from "./demoPage";

const PERF_DOC = resolve(import.meta.dirname, "..", "..", "docs", "perf.md");
const demo = useDemoPage();
let page: typeof demo.page;
const calls = (): Promise<Call[]> => demo.calls();
const clean = () => demo.clean();
const shoot = (name: string) => demo.shoot(name);

async function open(scenario: string): Promise<void> {
  await demo.open(scenario, { ready: '#root[data-bridge="fake"] main [role=log]' });
  page = demo.page;
}

const log = () => page.getByRole("log", { name: "Conversation transcript" });

/** Scrolls the log 40 px every frame (up, then down) and appends an entry every sixth frame, for 3 s. */
function measureFrames(): Promise<{ rows: number; fps: number; p95: number; frames: number }> {
  return page.evaluate(async () => {
    const demo = (globalThis as unknown as Demo).__mrmDemo;
    const el = document.querySelector<HTMLElement>("[role=log]")!;
    const gaps: number[] = [];
    let last = performance.now();
    const start = last;
    let n = 0;
    await new Promise<void>((done) => {
      const frame = (now: number) => {
        gaps.push(now - last);
        last = now;
        // A brisk read upwards for half the time, then back down: 40 px a frame.
        el.scrollTop += now - start < 1500 ? -40 : 40;
        if (n % 6 === 0) demo.emit({ type: "transcriptAppend", item: { t: "sys", id: `tick-${start}-${n}`, icon: "refresh", text: `Update ${n}`, at: Date.now() } });
        n++;
        if (now - start < 3000) requestAnimationFrame(frame);
        else done();
      };
      requestAnimationFrame(frame);
    });
    const sorted = [...gaps].sort((a, b) => a - b);
    const rows = el.querySelectorAll(".mrm-row").length;
    return { rows, fps: (gaps.length * 1000) / (last - start), p95: sorted[Math.floor(sorted.length * 0.95)], frames: gaps.length };
  });
}

describe("transcript panel", () => {
  it("a full reply opens with its code and the spoken line; the filter hides work", async () => {
    await open("session-full-reply");
    const toggle = page.getByRole("button", { name: /^Full reply · \d+ words/ }).first();
    await toggle.click();
    const full = page.locator(".mrm-full").first();
    await full.locator("pre code").waitFor();
    expect(await full.locator("pre code").textContent()).toContain("export const loginLimiter");
    expect(await full.locator(".mrm-full-say").textContent()).toMatch(/^<say>.+<\/say>$/);
    expect(await toggle.getAttribute("aria-expanded")).toBe("true");
    await full.scrollIntoViewIfNeeded();
    await shoot("session-full-reply");
    await page.getByRole("button", { name: "Spoken", exact: true }).click();
    expect(await log().locator('[data-kind="work"]').count()).toBe(0);
    await page.getByRole("button", { name: "Everything" }).click();
    clean();
  });

  it("reading older entries keeps the log still and shows New messages", async () => {
    await open("session-transcript");
    const el = log();
    await el.evaluate((n) => (n.scrollTop = 0));
    await el.dispatchEvent("scroll");
    await page.evaluate(() =>
      (globalThis as unknown as Demo).__mrmDemo.emit({ type: "transcriptAppend", item: { t: "sys", id: "late", icon: "check", text: "Saved", at: Date.now() } }),
    );
    const button = page.getByRole("button", { name: "New messages" });
    await button.waitFor();
    expect(await el.evaluate((n) => n.scrollTop)).toBe(0);
    await shoot("session-transcript-new-messages");
    // By keyboard: the button goes, and the focus goes to the log it brought to its end, not the body.
    await button.focus();
    await page.keyboard.press("Enter");
    await button.waitFor({ state: "detached" });
    expect(await el.evaluate((n) => n.scrollHeight - n.scrollTop - n.clientHeight)).toBeLessThan(80);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("log");
    clean();
  });

  // The log grew between its own scroll to the bottom and that scroll's event (a face that loaded, an
  // entry's late height): it still follows, so the next entry is drawn and no "New messages" shows.
  it("content that grows under a log following the bottom keeps it following", async () => {
    await open("session-transcript");
    const el = log();
    await el.evaluate((n) => (n.scrollTop = n.scrollHeight - n.clientHeight - 40));
    await el.dispatchEvent("scroll");
    await el.evaluate(async (n) => {
      n.scrollTop = n.scrollHeight;
      (n.lastElementChild as HTMLElement).style.paddingBottom = "900px";
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    });
    await page.evaluate(() =>
      (globalThis as unknown as Demo).__mrmDemo.emit({ type: "transcriptAppend", item: { t: "sys", id: "late", icon: "check", text: "Saved after the growth", at: Date.now() } }),
    );
    await log().getByText("Saved after the growth").waitFor();
    expect(await page.getByRole("button", { name: "New messages" }).count()).toBe(0);
    expect(await el.evaluate((n) => n.scrollHeight - n.scrollTop - n.clientHeight)).toBeLessThan(80);
    clean();
  });

  it("the composer sends with Enter, keeps Shift+Enter lines and reports its focus", async () => {
    await open("session-transcript");
    const box = page.getByRole("textbox", { name: /^Message to / });
    await page.keyboard.press("Control+l");
    await page.waitForFunction(() => document.activeElement?.id === "mrm-composer-text");
    await box.pressSequentially("first line");
    await page.keyboard.press("Shift+Enter");
    await box.pressSequentially("second");
    expect(await box.inputValue()).toBe("first line\nsecond");
    await shoot("session-composer-typing");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (globalThis as unknown as Demo).__mrmDemo.calls().some((c) => c.cmd === "send_text"));
    const sent = (await calls()).filter((c) => c.cmd === "send_text" || c.cmd === "composer_focus");
    expect(sent.map((c) => [c.cmd, c.args])).toEqual([
      ["composer_focus", { focused: true }],
      ["composer_focus", { focused: false }],
      ["send_text", { text: "first line\nsecond" }],
    ]);
    expect(await box.inputValue()).toBe("");
    expect(await page.getByRole("button", { name: "Send" }).getAttribute("aria-disabled")).toBe("true");
    clean();
  });

  // The notice that told why voice is off fades; the stage and the dock go on saying it.
  it("without a key the stage and the dock keep saying why voice is off once its notice has gone", async () => {
    await open("session-full-reply");
    await demo.emit(
      { type: "mic", mic: "off" },
      { type: "phase", phase: "idle", sub: "typing only" },
      { type: "toast", toast: { id: "voice-key", tone: "amber", icon: "mic", title: "Voice unavailable", text: "Add a Deepgram key", ttlMs: 300, key: "toast.deepgramKey" } },
    );
    await page.locator(".mrm-toast").first().waitFor({ state: "detached" });
    const hint = page.locator('.mrm-caption[data-kind="hint"]');
    await expect.poll(() => hint.textContent()).toBe("Voice is off: add a Deepgram key in Settings. Type your message below.");
    expect(await page.locator(".mrm-mic-line").textContent()).toBe("Mic off · add a Deepgram key in Settings");
    expect(await page.locator("button.mrm-mic").getAttribute("aria-label")).toBe("Microphone off · add a Deepgram key in Settings");
    // Another app takes the microphone while Wisp thinks: the dock names it, not typing.
    const held = async () => {
      await demo.emit({ type: "mic", mic: "live" }, { type: "phase", phase: "thinking", sub: "Kiro is planning" }, { type: "mic", mic: "paused" });
      await expect.poll(() => page.locator(".mrm-mic-line").textContent()).toBe("Paused · another app is using the microphone");
      expect(await hint.textContent()).toBe("Sent to Kiro CLI. Type more if you want, it’ll queue.");
    };
    const size = page.viewportSize()!;
    try {
      for (const [width, height] of [[1180, 740], [900, 600]] as const) {
        await page.setViewportSize({ width, height });
        await shoot(`session-voice-off-no-key-${width}x${height}`);
      }
      await held();
      for (const [width, height] of [[1180, 740], [900, 600]] as const) {
        await page.setViewportSize({ width, height });
        await shoot(`session-thinking-mic-held-${width}x${height}`);
      }
    } finally {
      await page.setViewportSize(size);
    }
    clean();
  });

  it("a permission answers by key; a risky one arms Always allow by click, then Alt+A answers", async () => {
    const answered = async () => {
      await page.waitForFunction(() => (globalThis as unknown as Demo).__mrmDemo.calls().some((c) => c.cmd === "answer_permission"));
      return (await calls()).filter((c) => c.cmd === "answer_permission").map((c) => c.args.choice);
    };
    await open("session-permission-risky");
    await page.getByRole("alertdialog").waitFor();
    await shoot("session-permission-risky");

    await open("session-permission");
    const card = page.getByRole("alertdialog");
    await card.waitFor();
    await shoot("session-permission");
    await page.keyboard.press("Alt+y");
    expect(await answered()).toEqual([{ kind: "allow_once" }]);
    await page.locator('[role=log] [data-state="approved"]').getByText("Approved from the keyboard").waitFor();
    clean();

    await open("session-permission");
    await card.waitFor();
    await page.evaluate(() => {
      const demo = (globalThis as unknown as Demo & { __mrmDemo: { calls(): Call[] } }).__mrmDemo;
      demo.emit({
        type: "permission",
        request: {
          requestId: "perm-2", title: "", command: "rm -rf dist", why: "Clears the build output.", cwd: "/home/robin/murmel", risky: true,
          options: [
            { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
            { optionId: "allow-always", name: "Always allow", kind: "allow_always" },
            { optionId: "reject-once", name: "Deny", kind: "reject_once" },
          ],
        },
      });
    });
    await card.getByRole("button", { name: "Always allow" }).click();
    await card.getByRole("button", { name: "Click again to always allow" }).waitFor();
    await shoot("session-permission-armed");
    expect((await calls()).some((c) => c.cmd === "answer_permission")).toBe(false);
    await page.keyboard.press("Alt+a");
    expect(await answered()).toEqual([{ kind: "allow_always" }]);
    clean();
  });

  it("2000 entries scroll and update at a measured frame rate", async () => {
    await open("session-transcript");
    const base = await measureFrames();
    await log().evaluate((n) => n.scrollTo({ top: n.scrollHeight }));
    await log().dispatchEvent("scroll");
    await page.evaluate(() => {
      const demo = (globalThis as unknown as Demo).__mrmDemo;
      for (let i = 0; i < 2000; i++) {
        const at = Date.now() - (2000 - i) * 1000;
        demo.emit(
          i % 2 === 0
            ? { type: "transcriptAppend", item: { t: "you", id: `bulk-you-${i}`, text: `Prompt ${i}: tidy the module and run its tests`, via: "voice", at } }
            : { type: "transcriptAppend", item: { t: "agent", id: `bulk-a-${i}`, say: `Done with ${i}.`, sayOrigin: "floor", markdown: `Done with ${i}. Nothing else changed.`, at } },
        );
      }
    });
    await page.locator('[data-kind="agent"]').last().waitFor();
    // Only the tail is drawn while the log follows the bottom.
    expect(await log().locator(".mrm-row").count()).toBeLessThanOrEqual(200);
    // The same loop on the scenario's own short transcript is the baseline of this machine, this run.
    const stats = await measureFrames();
    const line = (s: typeof stats) => `${s.fps.toFixed(1)} frames/s, p95 frame ${s.p95.toFixed(1)} ms`;
    console.log(`[transcript] baseline: ${line(base)}; 2000 entries: ${line(stats)} over ${stats.frames} frames, ${stats.rows} drawn at the end`);
    expect(stats.frames).toBeGreaterThan(0);
    if (process.env.MRM_WRITE_PERF === "1") {
      const version = demo.chrome.browser.version();
      const section = [
        "## Long transcripts",
        "",
        `A transcript of 2000 entries in headless Chromium ${version} (software rendering) while the log scrolls 40 px a frame (up for 1.5 s, then down) and a new entry arrives every sixth frame:`,
        `${line(stats)} (${stats.rows} entries drawn at the end); the same loop over the scenario's own ${base.rows} entries, same run: ${line(base)}.`,
        "Entries are memoised per item and off-screen ones skip layout and paint (`content-visibility`).",
        "Refresh with `MRM_WRITE_PERF=1 npx vitest run --config vitest.e2e.config.ts e2e/session.e2e.ts` in `app/`.",
        "",
      ].join("\n");
      const doc = await readFile(PERF_DOC, "utf8");
      const re = /## Long transcripts\n[\s\S]*?(?=\n## |$)/;
      await writeFile(PERF_DOC, re.test(doc) ? doc.replace(re, section.trimEnd() + "\n") : doc.trimEnd() + "\n\n" + section);
    }
    await shoot("session-transcript-long");
    clean();
  }, 120_000);
});
