import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { recordingBridge, renderPage, resetStores } from "../testing/page";
import { HotStore } from "../store/hot";
import { sessionStore } from "../store/session";
import { renderHook } from "@testing-library/react";
import type { KeyStatus, KeyTestResult } from "../types/records";
import { pttKeyLabel, voiceDisplayName } from "./catalogue";
import { KeyPanel, scrubKey } from "./KeyPanel";
import { nextHearing, useHeardDetector } from "./mic";
import { PttKeyRecorder } from "./PttKeyRecorder";
import { regionText } from "./RegionBadge";
import { shownPack } from "./VoicePackCard";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const KEY = "dg_secret_key_0123456789abcdef";
const ok = (last4: string | null): KeyTestResult => ({ outcome: "ok", status: 200, latencyMs: 142, message: null, last4 });

describe("labels", () => {
  it.each([
    [null, "Right Alt"],
    ["", "Right Alt"],
    ["MouseX2", "Mouse 5"],
    // As the application's recorder and the tray label what it stores.
    ["Mouse4", "Mouse 4 (Back)"],
    ["Mouse3", "Middle mouse button"],
    ["LeftWin", "Left Windows"],
    ["RightCtrl", "Right Ctrl"],
    ["F13", "F13"],
    ["PageDown", "Page Down"],
    ["Numpad5", "Numpad 5"],
    ["PAUSE", "PAUSE"],
  ])("pttKeyLabel(%j) = %j", (name, want) => {
    expect(pttKeyLabel(name, "Right Alt")).toBe(want);
  });

  it.each([
    ["flux", "flux-cole-en", "Cole"],
    ["aura2", "aura-2-luna-en", "Luna"],
    ["flux", "aura-2-zeus-en", "zeus"],
    ["aura2", "flux-new-en", "new"],
  ])("voiceDisplayName(%s, %s) = %s", (engine, id, want) => {
    expect(voiceDisplayName(engine, id)).toBe(want);
  });

  it("region badge text and the pack shown", () => {
    expect(regionText({ best: "in", samples: [{ region: "in", connectMs: 38 }] })).toBe("Auto · IN · 38 ms");
    expect(regionText({ best: "eu", samples: [{ region: "in", connectMs: 38 }] })).toBe("Auto · EU");
    // No region answered: none is named the fastest.
    const none = (["us", "eu", "in", "au"] as const).map((region) => ({ region, connectMs: null }));
    expect(regionText({ best: "us", samples: none })).toBe("Auto · Deepgram not reached");
    expect(shownPack({ packs: [], freeMb: null })).toMatchObject({ id: "starter", sizeMb: 255, state: "notInstalled" });
  });
});

describe("KeyPanel", () => {
  function bridgeWith(status: KeyStatus, test: (key: unknown) => KeyTestResult | Promise<never>) {
    return recordingBridge((cmd, args) => {
      if (cmd === "deepgram_key_status") return status;
      if (cmd === "deepgram_key_test") return test(args?.key);
      if (cmd === "deepgram_key_set") return { present: true, last4: String(args?.key).slice(-4) };
      return null;
    });
  }

  it("refuses an empty field without a command, then stores a key that tests ok and shows it masked", async () => {
    resetStores();
    const bridge = bridgeWith({ present: false, last4: null }, () => ok(null));
    const states: string[] = [];
    renderPage(<KeyPanel onChange={(s) => states.push(s)} />, bridge);
    const field = await screen.findByPlaceholderText(/Paste your Deepgram key/);
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    expect(await screen.findByText("Paste a key first.")).toBeTruthy();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["deepgram_key_status"]);
    fireEvent.change(field, { target: { value: `  ${KEY} ` } });
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await screen.findByText("Verified · Flux · 142 ms");
    expect(bridge.calls.slice(1)).toEqual([
      { cmd: "deepgram_key_test", args: { key: KEY } },
      { cmd: "deepgram_key_set", args: { key: KEY } },
    ]);
    expect(document.querySelector("[data-masked-key]")?.textContent).toBe(`${"•".repeat(16)}cdef`);
    expect(screen.queryByPlaceholderText(/Paste your Deepgram key/)).toBeNull();
    // The panel tells its caller from an effect, after the page shows the result.
    await waitFor(() => expect(states[states.length - 1]).toBe("verified"));
    expect(states).toContain("testing");
  });

  it("with autoTest tests a stored key once and does not write it again", async () => {
    const bridge = bridgeWith({ present: true, last4: "7f3a" }, () => ok("7f3a"));
    renderPage(<KeyPanel autoTest />, bridge);
    await screen.findByText("Verified · Flux · 142 ms");
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["deepgram_key_status", undefined],
      ["deepgram_key_test", { key: null }],
    ]);
  });

  it("never shows the key in an error text and never logs it", async () => {
    const log = vi.spyOn(console, "log");
    const warn = vi.spyOn(console, "warn");
    const error = vi.spyOn(console, "error");
    const bridge = bridgeWith({ present: false, last4: null }, (key) =>
      Promise.reject({ kind: "io", message: `request with key ${String(key)} failed` }),
    );
    const view = renderPage(<KeyPanel />, bridge);
    const field = await screen.findByPlaceholderText(/Paste your Deepgram key/);
    fireEvent.change(field, { target: { value: KEY } });
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await screen.findByText("request with key •••• failed");
    const page = view.container.innerHTML.replace(/value="[^"]*"/g, "");
    expect(page).not.toContain(KEY);
    for (const spy of [log, warn, error]) expect(JSON.stringify(spy.mock.calls)).not.toContain(KEY);
    expect(scrubKey("a b", "ab")).toBe("a b");
  });

  it("shows the outcome's text for a key the service refuses, and keeps the stored key", async () => {
    const bridge = bridgeWith({ present: true, last4: "7f3a" }, () => ({ outcome: "payment", status: 402, latencyMs: null, message: null, last4: null }));
    renderPage(<KeyPanel />, bridge);
    fireEvent.click(await screen.findByRole("button", { name: "Test" }));
    await screen.findByText("Your Deepgram account has no credit left.");
    expect(document.querySelector("[data-masked-key]")?.textContent).toBe(`${"•".repeat(16)}7f3a`);
    expect(bridge.calls.some((c) => c.cmd === "deepgram_key_set")).toBe(false);
  });

  // A key whose test passed and that the running voice is then refused: the panel says so in place of
  // "Verified"; a refusal already on screen when the key was saved is not this key's.
  it("says the running voice's refusal of the key it just saved in place of its test's Verified", async () => {
    resetStores();
    const refusal = (text: string) =>
      act(() => sessionStore.setState({ toasts: [{ id: "voice-failure", tone: "red", icon: "alert", title: "New key refused", text, ttlMs: 12000, key: "toast.keyRefused" }] }));
    refusal("Deepgram refused the key you just saved (ending 0000).");
    renderPage(<KeyPanel />, bridgeWith({ present: false, last4: null }, () => ok(null)));
    fireEvent.change(await screen.findByPlaceholderText(/Paste your Deepgram key/), { target: { value: KEY } });
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    await screen.findByText("Verified · Flux · 142 ms");
    expect(document.querySelector("form")?.getAttribute("data-state")).toBe("verified");
    refusal("Deepgram refused the key you just saved (ending cdef).");
    expect(await screen.findByText("Deepgram refused the key you just saved (ending cdef).")).toBeTruthy();
    expect(screen.queryByText(/Verified/)).toBeNull();
    expect(document.querySelector("form")?.getAttribute("data-state")).toBe("error");
    expect(document.querySelector("[data-masked-key]")?.textContent).toBe(`${"•".repeat(16)}cdef`);
  });
});

// A call the keyring's unlock prompt holds (a save, a removal, the first read of the key's status, a
// test of the stored key) is answered as waiting, not as a failure and not as "no key"; the
// application's notice of how it ended reads the key's status again, or says the refusal.
describe("KeyPanel while the keyring holds a call", () => {
  const waits = (what: string) => ({ kind: "keyring", message: `waiting for the keyring to be unlocked: the key ${what} once you unlock it in its prompt` });
  const notice = (tone: "mint" | "red", text: string) =>
    sessionStore.setState({ toasts: [{ id: "key-save", tone, icon: "key", title: "t", text, ttlMs: 8000, key: "toast.keySave" }] });
  it.each([
    ["a save the keyring then takes", "save", "mint", { present: true, last4: "cdef" }, null, 2],
    // The key pasted is not lost: it stays in the field, and the refusal points to that field.
    ["a save the keyring then refuses", "save", "red", { present: false, last4: null }, "The keyring answered: no. Save it again in Settings.", 2, "The keyring answered: no. Your key is still in the field: press Test to save it again."],
    ["a removal the keyring then takes", "clear", "mint", { present: false, last4: null }, null, 2],
    ["a first read the keyring then answers", "status", "mint", { present: true, last4: "cdef" }, null, 2],
    ["a first read the keyring then refuses, not asked again", "status", "red", null, "The keyring answered: the keyring is locked.", 1],
    ["a test of the stored key that then fails", "test", "red", { present: true, last4: "7f3a" }, "Deepgram rejected this key", 2],
  ] as const)("%s", async (_, call, tone, after, refusal, reads, said: string | null = refusal) => {
    resetStores();
    let stored: KeyStatus | null = call === "save" ? { present: false, last4: null } : { present: true, last4: "7f3a" };
    let firstRead = true;
    const bridge = recordingBridge((cmd) => {
      if (cmd === "deepgram_key_status") {
        if (call === "status" && firstRead) {
          firstRead = false;
          return Promise.reject(waits("'s state shows"));
        }
        return stored;
      }
      if (cmd === "deepgram_key_test") return call === "test" ? Promise.reject(waits("is tested")) : ok("cdef");
      if (cmd === "deepgram_key_set") return Promise.reject(waits("is saved"));
      if (cmd === "deepgram_key_clear") return Promise.reject(waits("is removed"));
      return null;
    });
    // An earlier change's notice still on screen is not this one's end.
    act(() => notice("mint", "An earlier key was saved."));
    renderPage(<KeyPanel allowClear />, bridge);
    if (call === "save") {
      fireEvent.change(await screen.findByPlaceholderText(/Paste your Deepgram key/), { target: { value: KEY } });
      fireEvent.click(screen.getByRole("button", { name: "Test" }));
    } else if (call === "clear") {
      fireEvent.click(await screen.findByRole("button", { name: "Remove" }));
    } else if (call === "test") {
      fireEvent.click(await screen.findByRole("button", { name: "Test" }));
    }
    const note = await screen.findByText(/^Waiting for the keyring to be unlocked: the key/);
    expect(note.className).not.toContain("text-red");
    expect(document.querySelector("form")?.getAttribute("data-state")).not.toBe("error");
    const field = () => screen.queryByPlaceholderText<HTMLInputElement>(/Paste your Deepgram key/);
    // A read or test is not taken for "no key"; a save keeps the key it waits to store, masked.
    if (call === "save") expect([field()?.value, field()?.type]).toEqual([KEY, "password"]);
    else expect(field()).toBeNull();
    const statusReads = () => bridge.calls.filter((c) => c.cmd === "deepgram_key_status").length;
    expect(statusReads()).toBe(1);
    if (after) stored = after;
    act(() => notice(tone, refusal ?? "Saved."));
    await waitFor(() => expect(screen.queryByText(/^Waiting for the keyring/)).toBeNull());
    await waitFor(() => expect(statusReads()).toBe(reads));
    if (said) expect(await screen.findByText(said)).toBeTruthy();
    if (call === "save" && tone === "red") expect(field()?.value).toBe(KEY);
    if (after?.present) await waitFor(() => expect(document.querySelector("[data-masked-key]")?.textContent).toBe(`${"•".repeat(16)}${after.last4}`));
    else if (after) expect(await screen.findByPlaceholderText(/Paste your Deepgram key/)).toBeTruthy();
    // A key tested and then taken by the keyring is the verified key, with no second test.
    if (call === "save" && tone === "mint") expect(document.querySelector("form")?.getAttribute("data-state")).toBe("verified");
  });
});

describe("PttKeyRecorder", () => {
  it("ignores the answer of a recording that was cancelled, and awaits the save of the current one", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const bridge = recordingBridge((cmd) => (cmd === "ptt_record_key" ? new Promise((ok) => answers.push(ok)) : null));
    const saved: (string | null)[] = [];
    renderPage(<PttKeyRecorder saved={null} onChange={async (n) => void saved.push(n)} />, bridge);
    fireEvent.click(screen.getByRole("button", { name: "Change · Push-to-talk key: Right Alt" }));
    expect(screen.getByText("Press a key…")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: /^Change/ }));
    await act(async () => answers[0]({ name: "CapsLock", label: "Caps Lock", vk: 20, scanCode: 58, extended: false }));
    expect(saved).toEqual([]);
    await act(async () => answers[1]({ name: "ScrollLock", label: "Scroll Lock", vk: 145, scanCode: 70, extended: false }));
    await waitFor(() => expect(saved).toEqual(["ScrollLock"]));
    expect(screen.getByText("Push-to-talk key set to Scroll Lock")).toBeTruthy();
  });
});

describe("microphone check", () => {
  it("hears with hysteresis and fires the heard detector after 300 ms of loud frames, quiet ones in between", () => {
    expect([0.25, 0.15, 0.1, 0.15].reduce<boolean[]>((acc, l) => [...acc, nextHearing(acc.at(-1) ?? false, l)], [])).toEqual([true, true, false, false]);
    const hot = new HotStore();
    let now = 0;
    const heard = vi.fn();
    renderHook(() => useHeardDetector(heard, {}, hot, () => now));
    for (const [dt, level] of [[100, 0.5], [100, 0.05], [90, 0.5], [100, 0.05], [90, 0.5]] as const) {
      now += dt;
      hot.push({ micLevel: level, ttsLevel: 0 } as never, now);
    }
    expect(heard).not.toHaveBeenCalled();
    // A long gap counts at most 200 ms.
    now += 600;
    hot.push({ micLevel: 0.6, ttsLevel: 0 } as never, now);
    expect(heard).toHaveBeenCalledTimes(1);
    now += 100;
    hot.push({ micLevel: 0.6, ttsLevel: 0 } as never, now);
    expect(heard).toHaveBeenCalledTimes(1);
  });
});
