import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { sessionStore } from "../store/session";
import { recordingBridge, renderPage, resetStores } from "../testing/page";
import type { PermissionRequest } from "../types/records";
import { KIRO_CONN, SESSION_SETTINGS } from "../demo/scenes";
import { WidgetPage } from "./WidgetPage";

afterEach(cleanup);

const req = (requestId: string): PermissionRequest => ({ requestId, title: "Run npm test", command: "npm test", cwd: "/p", options: [] });
const refused = () => Promise.reject({ kind: "window", message: "no" });
const modeCalls = (b: ReturnType<typeof recordingBridge>) => b.calls.filter((c) => c.cmd === "set_widget_mode").map((c) => c.args?.mode);

function start(answer: () => Promise<unknown> = refused) {
  resetStores({ phase: "listening", mic: "live", conn: KIRO_CONN, settings: SESSION_SETTINGS, widgetMode: "pill", synced: true });
  const bridge = recordingBridge(answer);
  renderPage(<WidgetPage />, bridge);
  return bridge;
}

describe("widget page", () => {
  it("a refused growth does not hold back the next request", async () => {
    const bridge = start();
    act(() => sessionStore.setState({ permission: req("r1") }));
    await waitFor(() => expect(modeCalls(bridge)).toEqual(["card"]));
    act(() => sessionStore.setState({ permission: req("r2") }));
    await waitFor(() => expect(modeCalls(bridge)).toEqual(["card", "card"]));
  });

  it("a refused shrink ends the leave animation; Escape only collapses the card", async () => {
    const bridge = start();
    fireEvent.keyDown(window, { key: "Escape" });
    act(() => sessionStore.setState({ widgetMode: "card" }));
    const body = () => document.querySelector(".mrm-wbody") as HTMLElement;
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    expect(body().classList.contains("mrm-wleave")).toBe(true);
    await waitFor(() => expect(modeCalls(bridge)).toEqual(["pill"]));
    await waitFor(() => expect(body().classList.contains("mrm-wleave")).toBe(false));
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(modeCalls(bridge)).toEqual(["pill", "pill"]));
    expect(document.querySelector("main")?.getAttribute("data-widget")).toBe("card");
  });

  // The pill has room for the short line only: the reason is its tooltip and what a screen reader
  // hears; the card says it. A cut command is whole in its tooltip.
  it("says why voice is off in each form's own way, and keeps a cut command whole in its tooltip", () => {
    start();
    act(() => sessionStore.setState({ phase: "idle", mic: "off", voiceOffWhy: { id: "mic", key: "toast.audioMic", text: "murmel can't hear you (x)." } }));
    const why = "Voice is off: no microphone works. Type in murmel";
    const line = () => document.querySelector<HTMLElement>("[data-line=muted]")!;
    expect([line().title, line().querySelector("[aria-hidden]")?.textContent, line().querySelector(".sr-only")?.textContent]).toEqual([why, "Voice off: type in murmel", why]);
    act(() => sessionStore.setState({ widgetMode: "card" }));
    expect([line().textContent, line().title]).toEqual([why, why]);
    const command = "npm run build -- " + "--flag ".repeat(40);
    act(() => sessionStore.setState({ permission: { ...req("r1"), command } }));
    expect(screen.getByText(`$ ${command}`, { normalizer: (t) => t }).title).toBe(command);
  });

  it("the microphone button unmutes only from muted", () => {
    const bridge = start(() => Promise.resolve(null));
    fireEvent.click(screen.getByRole("button", { name: "Mute microphone" }));
    act(() => sessionStore.setState({ mic: "muted" }));
    fireEvent.click(screen.getByRole("button", { name: "Unmute microphone" }));
    act(() => sessionStore.setState({ mic: "off" }));
    fireEvent.click(screen.getByRole("button", { name: "Mute microphone" }));
    expect(bridge.calls.filter((c) => c.cmd === "set_mute").map((c) => c.args?.muted)).toEqual([true, false, true]);
  });
});
