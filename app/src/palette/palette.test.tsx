import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { recordingBridge, renderPage, resetStores } from "../testing/page";
import { initialSession, sessionStore, type SessionState } from "../store/session";
import { viewStore } from "../store/view";
import { KIRO_CONN } from "../demo/scenes";
import { CommandPalette } from "./CommandPalette";
import { filterEntries, paletteEntries } from "./entries";
import { fuzzyScore } from "./score";

afterEach(cleanup);

const state = (over: Partial<SessionState> = {}): SessionState => ({ ...initialSession(), ...over });
const ids = (s: SessionState, search = "") =>
  filterEntries(paletteEntries(recordingBridge(), s), search, fuzzyScore).map((g) => [g.group, g.entries.map((e) => e.id)]);

describe("palette entries", () => {
  it("offer session actions only while connected; an ended session counts as not connected", () => {
    expect(ids(state()).map(([g]) => g)).toEqual(["voice", "navigate", "verbosity"]);
    const live = ids(state({ conn: KIRO_CONN, phase: "listening", mic: "live" }));
    expect(live[0]).toEqual(["session", ["stop", "cancel", "widget", "disconnect"]]);
    expect(live[1]).toEqual(["voice", ["handsfree", "ptt", "mute"]]);
    expect(ids(state({ conn: KIRO_CONN, phase: "listening", mic: "muted" }))[1][1]).toContain("unmute");
    expect(ids(state({ conn: KIRO_CONN, phase: "ended" })).map(([g]) => g)).toEqual(["voice", "navigate", "verbosity"]);
  });

  it.each([
    ["set", (first: string[]) => expect(first[0]).toMatch(/^settings-/)],
    ["hang", (first: string[]) => expect(first[0]).toBe("disconnect")],
    ["ptt", (first: string[]) => expect(first[0]).toBe("ptt")],
  ])("the search %j", (search, check) => {
    const groups = ids(state({ conn: KIRO_CONN, phase: "listening" }), search);
    check(groups[0][1] as string[]);
  });

  it("marks the current mode and verbosity; a chatty verbosity marks none", () => {
    const marks = (s: SessionState) => paletteEntries(recordingBridge(), s).filter((e) => e.checked).map((e) => e.id);
    expect(marks(state())).toEqual(["handsfree", "quiet"]);
    expect(marks(state({ mode: "ptt", settings: { narration: { verbosity: "silent" } } }))).toEqual(["ptt", "silent"]);
  });

  it.each([
    [false, [["settings_set", { patch: { input: { mode: "ptt" } } }]]],
    [true, [["settings_set", { patch: { input: { mode: "ptt" } } }], ["set_mode", { mode: "ptt" }]]],
  ])("push-to-talk with a session %s sends %j", (connected, want) => {
    const bridge = recordingBridge();
    const s = state(connected ? { conn: KIRO_CONN, phase: "listening" } : {});
    paletteEntries(bridge, s).find((e) => e.id === "ptt")!.run();
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual(want);
  });
});

describe("CommandPalette", () => {
  it("filters as one types, moves with the keys, wraps, and runs the selection on Enter", () => {
    resetStores({ conn: KIRO_CONN, phase: "listening", navCount: 3 }, { paletteOpen: true });
    const bridge = recordingBridge();
    renderPage(<CommandPalette />, bridge);
    const field = screen.getByRole("combobox");
    const selected = () => screen.getAllByRole("option").find((o) => o.getAttribute("aria-selected") === "true")?.dataset.entry;
    expect(selected()).toBe("stop");
    fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(selected()).toBe("silent");
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(selected()).toBe("stop");
    // Ctrl+K inside the palette steps back instead of closing it.
    fireEvent.keyDown(field, { key: "k", ctrlKey: true });
    expect(selected()).toBe("silent");
    expect(viewStore.getState().paletteOpen).toBe(true);
    fireEvent.change(field, { target: { value: "zzz" } });
    expect(screen.getByText("No matching commands.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "keys" } });
    act(() => void fireEvent.keyDown(field, { key: "Enter" }));
    expect(viewStore.getState()).toMatchObject({ paletteOpen: false, settingsTab: "keys", overlay: { screen: "settings", atNav: 3 } });
    expect(bridge.calls).toEqual([]);
    sessionStore.setState(initialSession());
  });
});
