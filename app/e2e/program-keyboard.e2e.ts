// The whole program by keyboard alone: murmel-e2e headless with the fake agent and the fake speech
// service, its real main page in chromium, and no pointer at all. Each step checks where the focus
// is and that it shows.
import { describe, expect, it } from "vitest";
import { join } from "node:path";
import { writeFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { connected, env, fakeAgent, fakeAgentWith, KEY, missing, openMain, OUT, programTests, Run, type Turn, until } from "./program-run";

const active = missing.length === 0 && Number(env.MRM_E2E_MEASURE ?? "0") === 0;

/** What has the focus: its role or tag, its accessible name, and whether it shows a focus ring. */
async function focused(page: Page): Promise<{ what: string; name: string; ring: boolean; body: boolean }> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { what: "body", name: "", ring: false, body: true };
    const name = el.getAttribute("aria-label") ?? el.getAttribute("title") ?? (el.textContent ?? "").trim().slice(0, 60);
    const s = getComputedStyle(el);
    const ring = (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none" || el.matches(":focus-within.mrm-composer *");
    return { what: el.getAttribute("role") ?? el.tagName.toLowerCase(), name, ring, body: false };
  });
}

/** Tab (or Shift+Tab) until `want` holds for the focused element; fails when it is never reached. */
async function tabTo(page: Page, want: (f: { what: string; name: string }) => boolean, back = false, limit = 60): Promise<void> {
  const seen: string[] = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const f = await focused(page);
    seen.push(`${f.what}:${f.name}`);
    if (want(f)) return;
  }
  throw new Error(`not reached by ${back ? "Shift+Tab" : "Tab"}; went through ${seen.join(" | ")}`);
}

const tool = (n: number) => ({ id: `t${n}`, title: `Run the tests ${n}`, command: `npm test -- ${n}` });

describe.runIf(active)("the main window by keyboard alone", () => {
  const t = programTests("keyboard");

  it("from Home to a connected session, a permission answered each way, a turn stopped, settings and back, disconnect", async () => {
    const turns: Turn[] = [{ say: "Running them.", tool: tool(1) }, { say: "Not running it.", tool: tool(2) }, { say: "Thinking hard.", pauseMs: 30_000 }, { say: "Fine." }];
    const run = (t.run = new Run("keyboard"));
    await run.start(fakeAgent, turns, [connected], { headless: true, debug: true });
    expect(await run.client!.call("deepgram_key_set", { key: KEY })).toEqual({ ok: { present: true, last4: KEY.slice(-4) } });
    const sent: string[] = [];
    const p = (t.page = await openMain(t.chrome.browser, run.tokens!, { viewport: { width: 1180, height: 740 }, before: (p) => p.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(String(f.payload)))) }));
    const cmds = (name: string) => sent.filter((f) => f.includes(`"cmd":"${name}"`));
    await p.getByRole("button", { name: /Start talking/ }).waitFor({ timeout: 30_000 });

    // Home: the agent, the folder, Enter.
    await tabTo(p, (f) => f.what === "select");
    await p.keyboard.type("OpenCode");
    expect(await p.getByRole("combobox").first().inputValue()).toBe("opencode");
    await tabTo(p, (f) => f.name === "Project folder");
    await p.keyboard.type(run.projectDir());
    await p.keyboard.press("Enter");
    await p.locator("[role=toolbar]").waitFor({ timeout: 60_000 });
    await until("the agent ready", async () => (await p.locator(".mrm-mic-line").textContent())?.includes("istening"), 60_000);
    expect(await focused(p)).toMatchObject({ what: "h1", name: "Session" });

    // A prompt, by Ctrl+L; Enter sends it.
    await p.keyboard.press("Control+l");
    expect((await focused(p)).what).toBe("textarea");
    await p.keyboard.type("run the tests");
    await p.keyboard.press("Enter");
    const card = p.getByRole("alertdialog");
    await card.waitFor({ timeout: 30_000 });
    await until("the card focused", async () => (await focused(p)).what === "alertdialog", 5_000);
    await p.keyboard.press("Alt+y");
    await until("allowed", () => cmds("answer_permission").length === 1, 5_000);
    await card.waitFor({ state: "detached", timeout: 10_000 });
    // The line says how it was answered; the focus goes back to the log, where the send left it.
    expect(await p.locator('[role=log] [data-state="approved"]').last().textContent()).toContain("Approved from the keyboard");
    expect(await focused(p)).toMatchObject({ what: "log", ring: true });

    // The second prompt, the deny button reached by Tab.
    await p.keyboard.press("Control+l");
    await p.keyboard.type("and the other one");
    await p.keyboard.press("Enter");
    await card.waitFor({ timeout: 30_000 });
    await tabTo(p, (f) => f.name === "Deny");
    await p.keyboard.press("Enter");
    await until("denied", () => cmds("answer_permission").length === 2, 5_000);
    await card.waitFor({ state: "detached", timeout: 10_000 });
    expect((await focused(p)).body).toBe(false);

    // A long turn, stopped by Esc twice.
    await p.keyboard.press("Control+l");
    await p.keyboard.type("think hard");
    await p.keyboard.press("Enter");
    await p.locator('[role=toolbar] [aria-label^="Stop"]').waitFor({ timeout: 10_000 });
    await p.keyboard.press("Escape");
    await p.keyboard.press("Escape");
    await until("the turn cancelled", () => cmds("cancel_turn").length > 0, 5_000);

    // Push-to-talk and back, on the dock.
    await tabTo(p, (f) => f.name === "Hands-free", true);
    await p.keyboard.press("ArrowRight");
    expect((await focused(p)).name).toBe("Push-to-talk");
    await p.keyboard.press("Enter");
    await until("push-to-talk", () => cmds("set_mode").some((f) => f.includes("ptt")), 5_000);
    await p.keyboard.press("ArrowLeft");
    await p.keyboard.press("Enter");
    await until("hands-free", () => cmds("set_mode").some((f) => f.includes("handsfree")), 5_000);

    // Settings and back.
    await tabTo(p, (f) => f.name === "Settings", true);
    await p.keyboard.press("Enter");
    await p.getByRole("tablist").waitFor();
    expect(await focused(p)).toMatchObject({ what: "h1", name: "Settings" });
    await tabTo(p, (f) => f.name.includes("OpenCode") || f.name.includes("live"), true);
    await p.keyboard.press("Enter");
    await p.locator("[role=toolbar]").waitFor();
    expect(await focused(p)).toMatchObject({ what: "h1", name: "Session" });

    // Disconnect from the dock.
    await tabTo(p, (f) => f.name === "Hands-free");
    await p.keyboard.press("End");
    expect((await focused(p)).name).toBe("Disconnect");
    await p.keyboard.press("Enter");
    await until("disconnect sent", () => cmds("disconnect").length > 0, 5_000);
    await p.screenshot({ path: join(OUT, "keyboard-3-ended.png") });
    await until("the ended screen's heading focused", async () => (await focused(p)).name === "Session ended", 10_000);
  }, 240_000);

  // A long working session typed turn after turn: each turn a step and a long reply.
  it("a long session keeps the log at its end, the composer taking keys and the focus where it was", async () => {
    // 300 turns take five minutes on two cores: the suite runs 60, MRM_E2E_LONG_TURNS more.
    const TURNS = Number(env.MRM_E2E_LONG_TURNS ?? 60);
    const update = (u: Record<string, unknown>) => ({ notify: { method: "session/update", params: { sessionId: "sess-1", update: u } } });
    const text = (t: string) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } });
    const para = "The parser keeps its state per line, so a long file costs what its longest line costs; the tests cover the edges. ";
    const turn = (n: number) => [
      text(`<say>Done ${n}.</say>\n\n## Turn ${n}\n\n`),
      update({ sessionUpdate: "tool_call", toolCallId: `s${n}`, title: `Read src/file${n}.ts`, kind: "read", status: "in_progress", rawInput: { path: `src/file${n}.ts` } }),
      update({ sessionUpdate: "tool_call_update", toolCallId: `s${n}`, status: "completed", content: [{ type: "content", content: { type: "text", text: "ok" } }] }),
      ...Array.from({ length: 6 }, (_, i) => text(`${para.repeat(3)}(${n}.${i})\n\n`)),
      text(`End of reply ${n}.`),
      { reply: { stopReason: "end_turn" } },
    ];
    const leg = fakeAgentWith(env.MRM_FAKE_ACP_AGENT ?? "", () => ({ handlers: { "session/prompt": { calls: Array.from({ length: TURNS }, (_, i) => turn(i + 1)) } } }));
    const run = (t.run = new Run("keyboard-long"));
    await run.start(leg, [], [connected], { headless: true, debug: false });
    await run.connect(leg);
    const p = (t.page = await openMain(t.chrome.browser, run.tokens!, { viewport: { width: 1180, height: 740 } }));
    await p.locator("[role=toolbar]").waitFor({ timeout: 60_000 });
    const log = p.getByRole("log");
    const typed: number[] = [];
    for (let n = 1; n <= TURNS; n++) {
      await p.keyboard.press("Control+l");
      const t0 = Date.now();
      await p.keyboard.type(`prompt ${n}`);
      await until("the typed text", async () => (await p.locator("#mrm-composer-text").inputValue()) === `prompt ${n}`, 10_000);
      typed.push(Date.now() - t0);
      expect((await focused(p)).what).toBe("textarea");
      await p.keyboard.press("Enter");
      await until(`reply ${n}`, async () => ((await log.textContent()) ?? "").includes(`Done ${n}.`), 30_000);
      await p.locator('[role=toolbar] [aria-label="Nothing to stop"]').waitFor({ timeout: 30_000 });
      if (n % 20 === 0 || n === TURNS) {
        // The log follows its end: the newest reply is in view, and the log draws a bounded slice.
        const at = await log.evaluate((el) => ({ gap: el.scrollHeight - el.scrollTop - el.clientHeight, rows: el.children.length }));
        expect(at.gap, `turn ${n}`).toBeLessThan(80);
        expect(at.rows, `turn ${n}`).toBeLessThan(200);
      }
    }
    writeFileSync(join(OUT, "keyboard-long-typing.json"), JSON.stringify({ turns: TURNS, typedMs: typed }));
    await p.screenshot({ path: join(OUT, "keyboard-long-end.png") });
  }, 1_800_000);
});
