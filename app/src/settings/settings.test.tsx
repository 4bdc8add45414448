import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SliderRow, KeyCombo } from "../controls/controls";
import { recordingBridge, renderPage, resetStores, tick } from "../testing/page";
import { errorText, settingsDefaults, settingsView } from "./view";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("settingsView", () => {
  it("lays the mirror over the defaults, one level deeper for the agents", () => {
    expect(settingsView({})).toEqual(settingsDefaults);
    const v = settingsView({
      schemaVersion: 1,
      mic: { device: null, headphones: true },
      tts: { voice: undefined, speed: 1.2 },
      agents: { kiro: { model: "gpt-4o" }, claude: { native: true } } as never,
      extra: { a: 1 },
    } as never);
    expect(v.mic).toEqual({ ...settingsDefaults.mic, device: null, headphones: true });
    expect(v.tts).toEqual({ ...settingsDefaults.tts, speed: 1.2 });
    expect(v.agents.kiro).toEqual({ ...settingsDefaults.agents.kiro, model: "gpt-4o" });
    expect(v.agents.opencode).toEqual(settingsDefaults.agents.opencode);
    expect(Object.keys(v.agents)).toEqual(["kiro", "opencode"]);
    expect("extra" in v || "schemaVersion" in v).toBe(false);
    expect(v.cost.fluxTtsPer1kChars).toBeNull();
  });

  it.each([
    [{ kind: "notWired", message: "whatever" }, "Not available yet in this build."],
    [{ kind: "invalid", message: "tts.speed must be between 0.5 and 1.5" }, "tts.speed must be between 0.5 and 1.5"],
    ["Command settings_set not allowed by ACL", "Command settings_set not allowed by ACL"],
    [new Error("socket closed"), "socket closed"],
  ])("errorText(%j) = %j", (e, want) => {
    expect(errorText(e)).toBe(want);
  });
});

describe("SliderRow", () => {
  function Row({ value, commit }: { value: number; commit: (v: number) => void }) {
    return <SliderRow title="Speed" value={value} min={0.5} max={1.5} step={0.05} format={(v) => v.toFixed(2)} onCommit={commit} />;
  }

  it("commits 250 ms after the last change, and a value the user chose survives leaving the screen early", () => {
    vi.useFakeTimers();
    resetStores();
    const commit = vi.fn();
    const view = renderPage(<Row value={1} commit={commit} />, recordingBridge());
    const range = screen.getByRole("slider");
    fireEvent.change(range, { target: { value: "1.2" } });
    act(() => vi.advanceTimersByTime(200));
    fireEvent.change(range, { target: { value: "1.3" } });
    act(() => vi.advanceTimersByTime(249));
    expect(commit).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(commit.mock.calls).toEqual([[1.3]]);
    // Moved again and the screen left within 250 ms: the change is written, once.
    fireEvent.change(range, { target: { value: "0.8" } });
    view.unmount();
    act(() => vi.advanceTimersByTime(1000));
    expect(commit.mock.calls).toEqual([[1.3], [0.8]]);
  });

  it("takes a new saved value only while no commit is pending", () => {
    vi.useFakeTimers();
    const commit = vi.fn();
    const view = render(<Row value={1} commit={commit} />);
    const range = screen.getByRole("slider") as HTMLInputElement;
    fireEvent.change(range, { target: { value: "1.4" } });
    view.rerender(<Row value={0.9} commit={commit} />);
    expect(range.value).toBe("1.4");
    act(() => vi.advanceTimersByTime(250));
    expect(commit.mock.calls).toEqual([[1.4]]);
    view.rerender(<Row value={0.7} commit={commit} />);
    expect(range.value).toBe("0.7");
  });
});

describe("KeyCombo", () => {
  it.each([
    ["Esc Esc", ["Esc", "Esc"], 0],
    ["Ctrl+Alt+Space", ["Ctrl", "Alt", "Space"], 2],
  ])("%s", async (combo, caps, pluses) => {
    renderPage(<KeyCombo combo={combo} />, recordingBridge());
    await tick();
    const img = screen.getByRole("img", { name: combo });
    expect([...img.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(caps);
    expect(img.textContent!.split("+").length - 1).toBe(pluses);
  });
});
