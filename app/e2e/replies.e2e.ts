// A reply as the user reads it: a reply that is only its spoken line offers no "Full reply" to open
// (it would repeat the line, tags and all, as "0 words"); one with more does; a wide table keeps its
// columns. A spoken line whose words were lit by an estimate is lit to its end once it has been spoken.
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

// A table wider than the transcript: its columns keep their words whole on one line where they are
// short and prose wraps at a readable measure; the table scrolls sideways in its own box and the
// transcript itself never widens.
describe("a wide table in a full reply", () => {
  it("keeps its columns readable and scrolls in its own box", async () => {
    await demo.open("session-full-reply");
    const rows = [
      "| File | Added | Removed | Owner | What changed and why it matters |",
      "|---|---:|---:|---|---|",
      "| src/routes/auth-middleware.ts | 120 | 14 | robin | Moved the session check into a middleware so that every route gets it, including the ones added later |",
      "| src/db/migrations/2024-01-01-billing-index.sql | 3 | 0 | sam | A new index on invoices by customer |",
    ];
    const markdown = `Here is what changed.\n\n${rows.join("\n")}\n\n<say>Two files changed.</say>`;
    await demo.emit({ type: "transcriptAppend", item: { t: "agent", id: "a-table", say: "Two files changed.", sayOrigin: "say-tag", markdown, words: 60, at: Date.now() } });
    const log = demo.page.getByRole("log", { name: "Conversation transcript" });
    // The scenario's replies offer their own "Full reply": this one is known by its word count.
    const toggle = log.getByRole("button", { name: /Full reply · 60 words/ });
    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-expanded")).toBe("true");
    const box = log.locator(".mrm-table");
    await box.waitFor();
    const m = await box.evaluate((el) => {
      const logEl = el.closest("[role=log]")!;
      // How many lines a cell's text takes: the distinct tops of its text's boxes.
      const lines = (cell: Element) => {
        const tops = new Set<number>();
        const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(n);
          for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
        }
        return tops.size;
      };
      const cells = [...el.querySelectorAll("th, td")];
      return {
        box: [el.clientWidth, el.scrollWidth],
        log: [logEl.clientWidth, logEl.scrollWidth],
        // Headings, numbers, names and paths keep to one line.
        oneLine: cells.filter((c) => c.tagName === "TH" || !c.textContent!.includes(" ")).map((c) => `${c.textContent}: ${lines(c)}`),
        // Prose wraps at a readable measure, not a word or two a line.
        prose: cells.filter((c) => c.textContent!.split(" ").length > 8).map(lines),
      };
    });
    expect(m.box[1]).toBeGreaterThan(m.box[0]);
    expect(m.log[1]).toBe(m.log[0]);
    expect(m.oneLine.length).toBeGreaterThan(0);
    for (const cell of m.oneLine) expect(cell).toMatch(/: 1$/);
    expect(m.prose.length).toBe(1);
    expect(m.prose[0]).toBeLessThanOrEqual(4);
    // It scrolls sideways to its last column, and says so: its edge fades on the side that has more
    // (scroll bars may stay hidden until used), from the start, in between and at the end.
    const fade = () => box.evaluate((el) => [el.getAttribute("data-more"), getComputedStyle(el).maskImage !== "none"]);
    await expect.poll(fade).toEqual(["right", true]);
    await box.evaluate((el) => (el.scrollLeft = 40));
    await expect.poll(fade).toEqual(["left right", true]);
    await box.evaluate((el) => (el.scrollLeft = el.scrollWidth));
    expect(await box.evaluate((el) => el.scrollLeft)).toBeGreaterThan(0);
    await expect.poll(fade).toEqual(["left", true]);
    // Room for all of it (the box grows, as in a wider window): no fade is left on either side.
    await box.evaluate((el) => {
      el.style.maxWidth = "none";
      el.style.width = `${el.scrollWidth + 8}px`;
    });
    await expect.poll(fade).toEqual([null, false]);
    demo.clean();
  });

  // A box that scrolls in place fades on its far side from the start; one that shows all of it has
  // no fade. Code blocks scroll sideways as tables do.
  it.each([
    ["a table that fits", "| File | Added |\n|---|---:|\n| a.ts | 1 |", ".mrm-table", null],
    ["a code block with a long line", "```sh\n" + "npm run build -- --filter=@acme/web --filter=@acme/api --no-cache --concurrency=4 && echo done\n```", "pre", "right"],
    ["a short code block", "```sh\nnpm test\n```", "pre", null],
  ])("%s: its edge fade", async (_, block, box, more) => {
    await demo.open("session-full-reply");
    const markdown = `Here it is.\n\n${block}\n\n<say>Here it is.</say>`;
    await demo.emit({ type: "transcriptAppend", item: { t: "agent", id: "a-box", say: "Here it is.", sayOrigin: "say-tag", markdown, words: 20, at: Date.now() } });
    const log = demo.page.getByRole("log", { name: "Conversation transcript" });
    await log.getByRole("button", { name: /Full reply · 20 words/ }).click();
    const el = log.locator(`.mrm-full ${box}`).last();
    await el.waitFor();
    await expect.poll(() => el.evaluate((e) => [e.getAttribute("data-more"), getComputedStyle(e).maskImage !== "none"])).toEqual([more, more !== null]);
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

// A huge reply opens at once: the first part is drawn, the rest waits behind a button that shows it in
// steps. The figures are printed (nothing asserts on a time).
describe("a huge full reply", () => {
  const rows = (n: number) => Array.from({ length: n }, (_, i) => `| ${i} | src/file${i}.ts | ${i % 97} | robin | a change to the file |`);
  it.each([
    ["a table of 30 000 rows", ["| # | File | Added | Owner | What |", "|---|---|---:|---|---|", ...rows(30_000)].join("\n"), "tbody tr"],
    ["a code block of 100 000 lines", ["```ts", ...Array.from({ length: 100_000 }, (_, i) => `const v${i} = ${i};`), "```"].join("\n"), "pre"],
    ["a list of 50 000 items", Array.from({ length: 50_000 }, (_, i) => `- item **${i}** of the list`).join("\n"), "li"],
  ])("%s", async (name, body, part) => {
    await demo.open("session-full-reply");
    const markdown = `${body}\n\n<say>Here it is.</say>`;
    await demo.emit({ type: "transcriptAppend", item: { t: "agent", id: "a-huge", say: "Here it is.", sayOrigin: "say-tag", markdown, words: 123_456, at: Date.now() } });
    const page = demo.page;
    const log = page.getByRole("log", { name: "Conversation transcript" });
    const frames = () => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    const t0 = Date.now();
    await log.getByRole("button", { name: /Full reply · 123456 words/ }).click();
    await log.locator(`.mrm-full ${part}`).first().waitFor();
    await frames();
    const opened = Date.now() - t0;
    const more = log.getByRole("button", { name: /^Show \d+ more lines$/ });
    const shown = () => log.locator(".mrm-full").evaluate((el, p) => (p === "pre" ? el.querySelector("pre")!.textContent!.split("\n").length : el.querySelectorAll(p).length), part);
    const first = await shown();
    console.log(`${name}: opened in ${opened} ms, ${first} shown`);
    expect(first).toBeLessThanOrEqual(400);
    expect(await log.locator(".mrm-full").innerText()).toMatch(/\d+ more lines not shown/);
    // The button is reached from the keyboard, and one press adds one step.
    await more.focus();
    const t1 = Date.now();
    await page.keyboard.press("Enter");
    await expect.poll(shown).toBeGreaterThan(first);
    await frames();
    console.log(`${name}: one more step in ${Date.now() - t1} ms, ${await shown()} shown`);
    expect(await shown()).toBeLessThanOrEqual(800);
    demo.clean();
  });

  it("a table of 2 000 columns", async () => {
    await demo.open("session-full-reply");
    const row = (c: (i: number) => string) => `| ${Array.from({ length: 2000 }, (_, i) => c(i)).join(" | ")} |`;
    const markdown = [row((i) => `col ${i}`), row(() => "---"), ...Array.from({ length: 300 }, (_, r) => row((i) => `${r}.${i}`)), "", "<say>Wide.</say>"].join("\n");
    await demo.emit({ type: "transcriptAppend", item: { t: "agent", id: "a-wide", say: "Wide.", sayOrigin: "say-tag", markdown, words: 654_321, at: Date.now() } });
    const log = demo.page.getByRole("log", { name: "Conversation transcript" });
    const t0 = Date.now();
    await log.getByRole("button", { name: /Full reply · 654321 words/ }).click();
    await log.locator(".mrm-full td").first().waitFor();
    const cells = () => log.locator(".mrm-full").evaluate((el) => [el.querySelectorAll("th").length, el.querySelectorAll("td").length]);
    console.log(`a table of 2 000 columns: opened in ${Date.now() - t0} ms, ${(await cells()).join(" headings, ")} cells`);
    expect(await cells()).toEqual([20, 20 * 300]);
    expect(await log.locator(".mrm-full").innerText()).toContain("1980 more columns not shown");
    await log.getByRole("button", { name: "Show 20 more columns" }).click();
    await expect.poll(cells).toEqual([40, 40 * 300]);
    demo.clean();
  });
});
