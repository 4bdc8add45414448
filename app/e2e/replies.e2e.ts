// A reply in the transcript as the user reads it: a reply that is only its spoken line offers no
// "Full reply" to open (it would repeat the line, tags and all, as "0 words"); one with more does.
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
