import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../bridge/context";
import { recordingBridge, renderPage, resetStores } from "../testing/page";
import { sessionStore } from "../store/session";
import { KIRO_CONN } from "../demo/scenes";
import type { PermissionRequest, TranscriptItem } from "../types/records";
import { cardAnswerOptions, OUTCOME_HOLD_MS, PermissionSlot } from "./PermissionCard";

const req = (over: Partial<PermissionRequest> = {}): PermissionRequest => ({
  requestId: "r1",
  title: "",
  command: "rm -rf build",
  why: "Clean the output",
  cwd: "C:\\work\\app\\",
  options: [
    { optionId: "once", name: "Allow once", kind: "allow_once" },
    { optionId: "always", name: "Always allow", kind: "allow_always" },
    { optionId: "deny", name: "Deny", kind: "reject_once" },
  ],
  ...over,
});
const perm = (state: "waiting" | "approved", via: "voice" | null = null, heard: string | null = null): TranscriptItem => ({
  t: "perm", id: "p1", requestId: "r1", command: "rm -rf build", state, via, heard, at: 1,
});

beforeEach(() => resetStores());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const answers = (b: ReturnType<typeof recordingBridge>) => b.calls.filter((c) => c.cmd === "answer_permission").map((c) => (c.args?.choice as { optionId: string }).optionId);

describe("permission card", () => {
  it("picks the buttons by option kind", () => {
    const o = cardAnswerOptions([
      { optionId: "a", name: "x", kind: "allow_once" },
      { optionId: "r", name: "y", kind: "reject_always" },
    ]);
    expect([o.deny?.optionId, o.always, o.once?.optionId]).toEqual(["r", undefined, "a"]);
  });

  it("answers by click; a risky request arms Always allow first, by click or Alt+A", () => {
    const bridge = recordingBridge();
    resetStores({ permission: req({ risky: true }), conn: null });
    renderPage(<PermissionSlot agent="Kiro CLI" />, bridge);
    const card = screen.getByRole("alertdialog", { name: "Kiro CLI wants to run a command" });
    expect(document.activeElement).toBe(card);
    expect(card.getAttribute("data-risky")).toBe("true");
    expect(screen.getByText("app").getAttribute("title")).toBe("C:\\work\\app\\");
    expect(card.textContent).toContain("Risky command · voice approval is off, click to answer");
    const always = screen.getByRole("button", { name: "Always allow" });
    fireEvent.click(always);
    expect(answers(bridge)).toEqual([]);
    expect(always.textContent).toBe("Click again to always allow");
    fireEvent.click(always);
    expect(answers(bridge)).toEqual(["always"]);

    cleanup();
    resetStores({ permission: req({ requestId: "r2", risky: true }) });
    const b2 = recordingBridge();
    renderPage(<PermissionSlot agent="Kiro CLI" />, b2);
    const first = new KeyboardEvent("keydown", { key: "a", code: "KeyA", altKey: true, bubbles: true, cancelable: true });
    act(() => void window.dispatchEvent(first));
    expect(first.defaultPrevented).toBe(true);
    const second = new KeyboardEvent("keydown", { key: "a", code: "KeyA", altKey: true, bubbles: true, cancelable: true });
    act(() => void window.dispatchEvent(second));
    expect(second.defaultPrevented).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    expect(answers(b2)).toEqual(["once"]);
  });

  it("offers saying “always” only when the agent offers an always option", () => {
    const onlyOnce = req({ options: [req().options[0], req().options[2]] });
    resetStores({ permission: onlyOnce, transcript: [perm("waiting")] });
    renderPage(<PermissionSlot agent="OpenCode" />, recordingBridge());
    expect(screen.getByText(/Say/).textContent).toBe("Say “yes” or “no”");
    expect(screen.queryByRole("button", { name: "Always allow" })).toBeNull();
  });

  it("asks for a click, not for words, while nothing listens", () => {
    resetStores({ permission: req(), transcript: [perm("waiting")], mic: "off", conn: KIRO_CONN });
    renderPage(<PermissionSlot agent="Kiro CLI" />, recordingBridge());
    expect(screen.queryByText(/Say/)).toBeNull();
    expect(screen.getByText("Voice is off · click to answer")).toBeTruthy();
  });

  it("holds the outcome for a moment after the answer, only when the transcript has one", () => {
    vi.useFakeTimers();
    resetStores({ permission: req(), transcript: [perm("waiting")] });
    renderPage(<PermissionSlot agent="Kiro CLI" />, recordingBridge());
    expect(screen.getByText(/Say/).textContent).toBe("Say “yes”, “no” or “always”");
    act(() => sessionStore.setState({ permission: null, transcript: [perm("approved", "voice", "yes please")] }));
    const card = screen.getByRole("alertdialog", { name: "Approved — Kiro CLI is running it" });
    expect(card.textContent).toContain("Approved by voice · “yes please”");
    expect(card.getAttribute("data-state")).toBe("approved");
    act(() => void vi.advanceTimersByTime(OUTCOME_HOLD_MS));
    expect(screen.queryByRole("alertdialog")).toBeNull();

    act(() => sessionStore.setState({ permission: req({ requestId: "r3" }) }));
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    act(() => sessionStore.setState({ permission: null }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("keeps the keyboard focus on the card while it shows its outcome, then gives it back", () => {
    vi.useFakeTimers();
    // Where the focus was when the card came; else the dock's reachable button.
    for (const [name, keepFrom, back] of [
      ["back to where it came from", true, "Before"],
      ["to the dock when that is gone", false, "Mute"],
    ] as const) {
      resetStores({ transcript: [perm("waiting")] });
      const Stage = ({ from }: { from: boolean }) => (
        <section>
          {from && <button type="button">Before</button>}
          <PermissionSlot agent="Kiro CLI" />
          <div role="toolbar">
            <button type="button" tabIndex={-1}>Hands-free</button>
            <button type="button" tabIndex={0}>Mute</button>
          </div>
        </section>
      );
      const bridge = recordingBridge();
      const view = renderPage(<Stage from />, bridge);
      screen.getByRole("button", { name: "Before" }).focus();
      act(() => sessionStore.setState({ permission: req() }));
      expect(document.activeElement, name).toBe(screen.getByRole("alertdialog"));
      screen.getByRole("button", { name: "Allow once" }).focus();
      if (!keepFrom)
        view.rerender(
          <BridgeProvider bridge={bridge}>
            <Stage from={false} />
          </BridgeProvider>,
        );
      act(() => sessionStore.setState({ permission: null, transcript: [perm("approved")] }));
      expect(document.activeElement, name).toBe(screen.getByRole("alertdialog"));
      act(() => void vi.advanceTimersByTime(OUTCOME_HOLD_MS));
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(document.activeElement, name).toBe(screen.getByRole("button", { name: back }));
      cleanup();
    }
  });
});
