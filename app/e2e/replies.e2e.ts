// A reply as the user reads it: a reply that is only its spoken line offers no "Full reply" to open
// (it would repeat the line, tags and all, as "0 words"); one with more does. A spoken line whose
// words were lit by an estimate is lit to its end once it has been spoken.
import { describe, expect, it } from "vitest";
import { useDemoPage } from "./demoPage";

const demo = useDemoPage();

describe("a reply's full text", () => {
  it.each([
    ["only a say line", "<say>All done, the tests pass.</say>", 0, false],
    ["a say line and more", "I ran the whole suite.\n\n<say>All done, the tests pass.</say>", 5, true],
  ] as const)("%s", async (_, markdown, words, offered) => {
    await demo.open("listening");
    const item = { t: "agent", id: "a-x", say: "All done, the tests pass.", sayOrigin: "say-tag", markdown, words, at: Date.now() };
    await demo.emit({ type: "transcriptAppend", item });
    const log = demo.page.getByRole("log", { name: "Conversation transcript" });
    await log.getByText("All done, the tests pass.").first().waitFor();
    const chip = log.getByRole("button", { name: /Full reply/ });
    expect(await chip.count()).toBe(offered ? 1 : 0);
    expect(await log.innerText()).not.toContain("0 words");
    expect(await log.innerText()).not.toContain("<say>");
    demo.clean();
  });
});

describe("the spoken line's highlight", () => {
  it("lights the whole line once it has been spoken, and not while the user talks over it", async () => {
    // A session at rest, with no scripted events of its own.
    await demo.open("session-full-reply");
    const page = demo.page;
    const text = "I ran the whole test suite and every one of the twelve tests passed on the first try.";
    await demo.emit({ type: "phase", phase: "speaking", sub: null }, { type: "wispCaption", utteranceId: "u-k", text, cut: null });
    const caption = page.locator(".mrm-caption[data-kind=wisp]");
    await caption.waitFor();
    const words = await caption.locator(".w").count();
    // Playback reports a little of the line, then stops reporting it.
    await page.evaluate(() => (globalThis as unknown as { __mrmDemo: { hot(f: unknown): void } }).__mrmDemo.hot({ micLevel: 0, ttsLevel: 0.3, tts: { utteranceId: "u-k", playedMs: 400 } }));
    await expect.poll(() => caption.locator(".w.on").count()).toBeGreaterThan(0);
    await page.evaluate(() => (globalThis as unknown as { __mrmDemo: { hot(f: unknown): void } }).__mrmDemo.hot({ micLevel: 0.4, ttsLevel: 0, tts: null }));
    await demo.emit({ type: "phase", phase: "hearing", sub: null });
    // Two display frames: the highlight has had its chance to move.
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    expect(await caption.locator(".w.on").count()).toBeLessThan(words);
    await demo.emit({ type: "phase", phase: "listening", sub: null });
    await expect.poll(() => caption.locator(".w.on").count()).toBe(words);
    demo.clean();
  });
});
