import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { recordingBridge, renderPage, resetStores, type Answer } from "../../testing/page";
import { sessionStore } from "../../store/session";
import { viewStore } from "../../store/view";
import { SettingsScreen } from "./SettingsScreen";
import { speedText } from "./tabs";
import { NEXT_VOICE_START } from "../../texts/texts";

afterEach(cleanup);

function open(tab: string, answer: Answer = () => null, settings: Record<string, unknown> = {}, kind = "real") {
  resetStores({ settings, screen: "settings" }, { settingsTab: tab });
  const bridge = recordingBridge(answer, kind);
  renderPage(<SettingsScreen />, bridge);
  const patches = () => bridge.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args?.patch);
  return { bridge, patches };
}

const sw = (name: string) => screen.getByRole("switch", { name });

describe("settings screen", () => {
  it("moves between tabs with the arrow keys, wrapping, and the demo's tab parameter picks one", async () => {
    open("voice");
    const first = screen.getByRole("tab", { name: "Voice & engines" });
    fireEvent.keyDown(first, { key: "ArrowUp" });
    expect(viewStore.getState().settingsTab).toBe("startup");
    fireEvent.keyDown(screen.getByRole("tab", { name: "Startup & advanced" }), { key: "Home" });
    expect(viewStore.getState().settingsTab).toBe("voice");
    cleanup();
    history.replaceState(null, "", "/?tab=agents");
    open("voice", () => null, {}, "fake");
    await waitFor(() => expect(viewStore.getState().settingsTab).toBe("agents"));
    cleanup();
    history.replaceState(null, "", "/?tab=nonsense");
    open("look", () => null, {}, "fake");
    expect(viewStore.getState().settingsTab).toBe("look");
    history.replaceState(null, "", "/");
  });

  it.each([
    ["work", "Soft chime when a turn finishes", { sound: { turnChime: true } }],
    ["listen", "Echo cancellation", { mic: { echoCancellation: false } }],
    ["agents", "Attach wrapper", { agents: { kiro: { wrapper: false } } }],
    ["privacy", "Use on-device voice only", { engine: { mode: "onDevice" } }],
    ["look", "CRT scanlines", { ui: { scanlines: false } }],
  ])("on %s, %s writes its one setting", async (tab, name, patch) => {
    const { patches } = open(tab);
    fireEvent.click(sw(name));
    await waitFor(() => expect(patches()).toEqual([patch]));
  });

  // What a running voice cannot take says so where it is set; what it takes at once (the devices,
  // the push-to-talk key and its toggle, the mic's release between presses, the pause for calls, the
  // key terms, the speech engine and voice) does not.
  it.each([
    ["listen", "Noise suppression", true],
    ["listen", "Echo cancellation", true],
    ["listen", "Tap to toggle instead of hold", false],
    ["listen", "Release the mic between presses", false],
    ["listen", "Pause when another app uses the mic", false],
    ["listen", "Interrupt by talking", false],
    ["voice", "Improve recognition of project names", false],
    ["voice", "Don’t let Deepgram use my audio for training", true],
    ["voice", "Switch automatically", true],
  ])("on %s, %s says whether it waits for the next voice start: %s", (tab, name, later) => {
    open(tab);
    const ids = (sw(name).getAttribute("aria-describedby") ?? "").split(" ").filter(Boolean);
    const desc = ids.map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
    expect(desc).not.toBe("");
    expect(desc.includes(NEXT_VOICE_START)).toBe(later);
  });

  // Manual detection sends only on the press: its row names the key and where words wait otherwise.
  it.each([
    ["smart", {}, "When to send what you said"],
    ["manual", {}, "Press Right Alt to send what you said; after a long pause it waits in the message box"],
    ["manual", { pttKey: "F9" }, "Press F9 to send"],
  ])("the end-of-turn row under %s detection says how a turn is sent", (detection, input, text) => {
    open("listen", () => null, { turn: { detection }, input });
    const row = screen.getByText("End-of-turn detection").closest(".mrm-row, [class*=row]")?.parentElement ?? document.body;
    expect(row.textContent).toContain(text);
    expect(row.textContent?.includes("When to send what you said")).toBe(detection === "smart");
  });

  it("turning off on-device voice writes auto; a chatty verbosity shows milestones", async () => {
    const { patches } = open("privacy", () => null, { engine: { mode: "onDevice" } });
    fireEvent.click(sw("Use on-device voice only"));
    await waitFor(() => expect(patches()).toEqual([{ engine: { mode: "auto" } }]));
    cleanup();
    open("work", () => null, { narration: { verbosity: "chatty" } });
    expect(screen.getByRole("radio", { name: /Also say milestones/ }).getAttribute("aria-checked")).toBe("true");
  });

  it("a failing PATH registration writes nothing and says why", async () => {
    const { patches } = open("agents", (cmd) => (cmd === "path_register" ? Promise.reject({ kind: "io", message: "~/.local/bin is not writable" }) : null));
    fireEvent.click(sw("Make mrm available in terminals"));
    await screen.findByText("~/.local/bin is not writable");
    expect(patches()).toEqual([]);
    expect(sw("Make mrm available in terminals").getAttribute("aria-checked")).toBe("false");
  });

  it("the engine order's Deepgram row says a key read the keyring holds is a wait, and reads it again at its end", async () => {
    const waits = "waiting for the keyring to be unlocked: the key is read once you unlock it in its prompt";
    let held = true;
    open("voice", (cmd) => (cmd === "deepgram_key_status" ? (held ? Promise.reject({ kind: "keyring", message: waits }) : { present: true, last4: "abcd" }) : null));
    const row = () => document.querySelector('[data-engine="deepgram"]')!;
    await waitFor(() => expect(row().textContent).toContain("Waiting for the keyring"));
    expect(row().textContent).not.toContain("No key");
    held = false;
    act(() => sessionStore.setState({ toasts: [{ id: "key-save", key: "toast.keySave", tone: "mint", icon: "check", title: "Keyring unlocked", text: "", ttlMs: 4000 }] }));
    await waitFor(() => expect(row().textContent).toContain("Connected"));
  });

  it("a diagnostics export the keyring holds is said as a wait, not a failure", async () => {
    const waits = "waiting for the keyring to be unlocked: the diagnostics are written once you unlock it in its prompt";
    open("startup", (cmd) => (cmd === "export_diagnostics" ? Promise.reject({ kind: "keyring", message: waits }) : null));
    fireEvent.click(screen.getByRole("button", { name: "Export diagnostics" }));
    const line = await screen.findByText(/^Waiting for the keyring to be unlocked: the diagnostics/);
    expect(line.getAttribute("data-tone-line")).toBe("muted");
  });

  it("a link no terminal finds yet is saved, and its row says what the shell's profile needs", async () => {
    const hint = 'Terminals will not find mrm yet: ~/.local/bin is not on your PATH. Add export PATH="$HOME/.local/bin:$PATH"';
    const { patches } = open("agents", (cmd) => (cmd === "path_register" ? { link: "/home/u/.local/bin/mrm", onPath: false, hint } : null));
    fireEvent.click(sw("Make mrm available in terminals"));
    await screen.findByText(hint);
    await waitFor(() => expect(patches()).toEqual([{ startup: { mrmOnPath: true } }]));
    cleanup();
    const found = open("agents", (cmd) => (cmd === "path_register" ? { link: "/home/u/.local/bin/mrm", onPath: true, hint: null } : null));
    fireEvent.click(sw("Make mrm available in terminals"));
    await waitFor(() => expect(found.patches()).toEqual([{ startup: { mrmOnPath: true } }]));
    expect(screen.queryByText(/Terminals will not find mrm/)).toBeNull();
  });

  it("opening the agents tab asks what the link is now and shows its note under the switch", async () => {
    const gone = "Terminals will not find mrm: there is no link at /home/u/.local/bin/mrm any more. Turn this off and on again to make it.";
    const status = (note: string | null) => ({ link: "/home/u/.local/bin/mrm", state: "none", onPath: true, note });
    const { bridge } = open("agents", (cmd) => (cmd === "path_status" ? status(gone) : null), { startup: { mrmOnPath: true } });
    await screen.findByText(gone);
    expect(bridge.calls.filter((c) => c.cmd === "path_status")).toEqual([{ cmd: "path_status", args: undefined }]);
    expect(bridge.calls.some((c) => c.cmd === "path_register" || c.cmd === "settings_set")).toBe(false);
    // Turning it off and on again: the answer of the flip replaces the note.
    fireEvent.click(sw("Make mrm available in terminals"));
    await waitFor(() => expect(screen.queryByText(gone)).toBeNull());
    cleanup();
    // A link that is fine, or a status that cannot be read, says nothing.
    for (const answer of [() => status(null), () => Promise.reject({ kind: "io", message: "no" })]) {
      const { bridge: b } = open("agents", (cmd) => (cmd === "path_status" ? answer() : null));
      await waitFor(() => expect(b.calls.some((c) => c.cmd === "path_status")).toBe(true));
      await new Promise((r) => setTimeout(r, 0));
      expect(screen.queryAllByRole("status")).toEqual([]);
      cleanup();
    }
  });

  // Without a pack the on-device choices keep their values but say what they do here.
  const noPacks = { packs: [], freeMb: null };
  const onePack = { packs: [{ id: "starter", name: "Starter", sizeMb: 255, state: "notInstalled", progress: null, license: null }], freeMb: 9000 };
  it.each([
    ["no pack", noPacks, /On-device is typing only/, "not available in this build", "Not available", true, /voice is off and you type/],
    ["a pack to download", onePack, /falls back on its own/, "Moonshine + Parakeet 110M + Supertonic 3", "Not installed", false, /^Fall back when Deepgram fails/],
  ])("voice tab with %s", async (_, packs, modeDesc, detail, badge, offlineOff, switchDesc) => {
    const { patches } = open("voice", (cmd) => (cmd === "pack_status" ? packs : null), { tts: { offlineEngine: "kokoro", offlineVoice: "bm_george" } });
    await screen.findByText(modeDesc);
    const line = document.querySelector<HTMLElement>('[data-engine="localPack"]')!;
    expect(line.textContent).toContain(detail);
    expect(line.textContent).toContain(badge);
    expect(screen.getByText(switchDesc)).toBeTruthy();
    const offline = screen.getByRole("combobox", { name: "Offline voice" }) as HTMLSelectElement;
    expect(offline.disabled).toBe(offlineOff);
    expect(offline.value).toBe("kokoro");
    expect((screen.getByRole("combobox", { name: "Offline voice · Voice" }) as HTMLSelectElement).value).toBe("bm_george");
    // On-device stays a choice: it sends nothing, typing only.
    fireEvent.click(screen.getByRole("radio", { name: "On-device" }));
    await waitFor(() => expect(patches()).toEqual([{ engine: { mode: "onDevice" } }]));
  });

  it.each([
    ["no pack", noPacks, /No on-device voice in this build: you type/, /this build has no on-device voice, so you then type/],
    ["a pack", onePack, /needs the offline pack/, /Choose On-device in Voice & engines to send nothing\.$/],
  ])("privacy tab with %s says what on-device voice does", async (_, packs, desc, text) => {
    open("privacy", (cmd) => (cmd === "pack_status" ? packs : null));
    await screen.findByText(desc);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("a voice rule switch installs first and writes only after it worked", async () => {
    const { bridge, patches } = open("agents", () => null, { agents: { opencode: { voiceRule: false } } });
    const rule = screen.getAllByRole("switch", { name: "Voice rule" })[1];
    fireEvent.click(rule);
    await waitFor(() => expect(patches()).toEqual([{ agents: { opencode: { voiceRule: true } } }]));
    expect(bridge.calls[bridge.calls.length - 2]).toEqual({ cmd: "voice_rule_install", args: { agent: "opencode" } });
  });

  it("changing the speech engine writes its first voice with it; a refused save shows at the top", async () => {
    const { patches } = open("voice", (cmd, args) =>
      cmd === "settings_set" && (args?.patch as { deepgram?: unknown }).deepgram ? Promise.reject({ kind: "invalid", message: "region is locked" }) : null,
    );
    const engine = screen.getByRole("combobox", { name: "Speech engine" });
    fireEvent.change(engine, { target: { value: "aura2" } });
    await waitFor(() => expect(patches()).toEqual([{ tts: { engine: "aura2", voice: "aura-2-thalia-en" } }]));
    fireEvent.change(screen.getByRole("combobox", { name: "Region" }), { target: { value: "eu" } });
    await screen.findByText("Couldn’t save that setting. region is locked");
  });

  it("a voice preview that cannot play says why, and a later one clears it", async () => {
    let refuse = true;
    const { bridge } = open("voice", (cmd) => (cmd === "voice_preview" && refuse ? Promise.reject({ kind: "voice", message: "Deepgram is limiting this key" }) : null));
    fireEvent.click(screen.getByRole("button", { name: "Preview voice" }));
    await screen.findByText("The preview can’t play: Deepgram is limiting this key");
    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Preview voice" }));
    await waitFor(() => expect(bridge.calls.filter((c) => c.cmd === "voice_preview")).toHaveLength(2));
    await waitFor(() => expect(screen.queryByText(/The preview can’t play/)).toBeNull());
  });

  it("the engine order moves one engine and writes the whole list; the ends cannot move out", async () => {
    const { patches } = open("voice");
    expect((screen.getByRole("button", { name: "Move Deepgram up" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Move System voices down" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Move Deepgram down" }));
    await waitFor(() => expect(patches()).toEqual([{ engine: { order: ["localPack", "deepgram", "windows"] } }]));
  });

  it("the listening device writes the choice after selecting it, and the default entry as null", async () => {
    const { bridge, patches } = open("listen", (cmd) =>
      cmd === "audio_devices"
        ? { inputs: [{ id: "m1", name: "USB mic", isDefault: true, bluetooth: false }], outputs: [] }
        : null,
    );
    const device = await screen.findByRole("combobox", { name: "Device" });
    await within(device).findByText("System default · USB mic");
    fireEvent.change(device, { target: { value: "m1" } });
    fireEvent.change(device, { target: { value: "" } });
    await waitFor(() => expect(patches()).toEqual([{ mic: { device: "m1" } }, { mic: { device: null } }]));
    expect(bridge.calls.filter((c) => c.cmd === "audio_select").map((c) => c.args)).toEqual([
      { direction: "input", id: "m1" },
      { direction: "input", id: null },
    ]);
  });

  it.each([
    [1, "1.0×"],
    [1.25, "1.25×"],
    [0.5, "0.5×"],
  ])("speed %s reads %s", (v, want) => {
    expect(speedText(v)).toBe(want);
  });
});
