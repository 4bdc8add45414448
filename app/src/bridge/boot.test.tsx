import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/react";
import { BridgeProvider, useBridge, useOptionalBridge } from "./context";
import { announceReady, BROWSER_TAB_BAR, BROWSER_TAB_WARNING, bootPage, warnIfBrowserTab } from "./boot";
import { chooseBridge, parseSpeed } from "./choose";
import { SHELL_GLOBAL, isShell } from "./shell";
import { RealBridge } from "./real";
import type { Bridge } from "./types";
import { earlyBridge } from "./early";
import { FakeBridge } from "../demo/fake-bridge";
import { RealClock } from "../demo/clock";

afterEach(() => {
  delete (window as unknown as Record<string, unknown>)[SHELL_GLOBAL];
  delete (globalThis as Record<string, unknown>).__mrmDemo;
  document.body.innerHTML = "";
});

describe("chooseBridge", () => {
  it.each([
    ["?fake", "listening", 1],
    ["?fake=nope&speed=-2", "listening", 1],
    ["?fake=session-permission&speed=4", "session-permission", 4],
    ["?fake=home&speed=0", "home", 1],
    ["?fake=home&speed=fast", "home", 1],
  ])("%s plays %s at speed %d", async (query, id, speed) => {
    const bridge = (await chooseBridge(query)) as FakeBridge;
    expect(bridge.kind).toBe("fake");
    expect(bridge.scenario.id).toBe(id);
    expect((bridge.clock as RealClock).speed).toBe(speed);
    expect((globalThis as Record<string, unknown>).__mrmDemo).toBeDefined();
  });

  it("runs the demo without a shell, the shell's bridge inside one", async () => {
    expect(isShell()).toBe(false);
    expect((await chooseBridge("")).kind).toBe("fake");
    delete (globalThis as Record<string, unknown>).__mrmDemo;
    (window as unknown as Record<string, unknown>)[SHELL_GLOBAL] = { origin: "http://127.0.0.1:1", token: "t" };
    const real = await chooseBridge("");
    expect(real).toBeInstanceOf(RealBridge);
    expect((globalThis as Record<string, unknown>).__mrmDemo).toBeUndefined();
    (real as RealBridge).dispose();
  });

  it("parses speed", () => {
    expect([parseSpeed(null), parseSpeed("2.5"), parseSpeed("Infinity"), parseSpeed("")]).toEqual([1, 2.5, 1, 1]);
  });
});

describe("warnIfBrowserTab", () => {
  const fake = { kind: "fake" } as Bridge;
  it("warns and shows the alert bar only when the demo runs for want of a shell", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    warnIfBrowserTab(fake, "?fake=home");
    expect(document.querySelector('[role="alert"]')).toBeNull();
    warnIfBrowserTab({ kind: "shell" } as Bridge, "");
    expect(document.querySelector('[role="alert"]')).toBeNull();
    warnIfBrowserTab(fake, "");
    expect(warn).toHaveBeenCalledWith(BROWSER_TAB_WARNING);
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(BROWSER_TAB_BAR);
    warn.mockRestore();
  });
});

describe("bridge context", () => {
  it("useBridge fails outside a provider; useOptionalBridge yields none", () => {
    const Probe = () => <span>{useOptionalBridge() === null ? "none" : "some"}</span>;
    const Strict = () => <span>{useBridge().kind}</span>;
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Strict />)).toThrow("useBridge() outside <BridgeProvider>");
    error.mockRestore();
    expect(render(<Probe />).container.textContent).toBe("none");
    const bridge = { kind: "fake" } as Bridge;
    expect(render(<BridgeProvider bridge={bridge}><Strict /></BridgeProvider>).container.textContent).toBe("fake");
  });
});

describe("start-up", () => {
  it("fails without #root", async () => {
    await expect(bootPage(() => null, Promise.resolve({ kind: "fake" } as Bridge))).rejects.toThrow("#root missing");
  });

  it("renders only once the entry's style sheets are applied; a failed sheet keeps the splash and fails the start", async () => {
    const page = () => <p data-testid="drawn">drawn</p>;
    const splash = () => {
      document.body.innerHTML = '<div id="root"><div class="mrm-splash">Starting…</div></div>';
      return document.getElementById("root")!;
    };
    const settle = () => new Promise((ok) => setTimeout(ok, 0));

    let applied!: () => void;
    const styles = new Promise<void>((ok) => (applied = ok));
    const root = splash();
    const started = bootPage(page, chooseBridge("?fake=home"), styles);
    for (let i = 0; i < 5; i++) await settle();
    expect(root.querySelector("[data-testid=drawn]")).toBeNull();
    expect(root.querySelector(".mrm-splash")).not.toBeNull();
    applied();
    await started;
    await vi.waitFor(() => expect(root.querySelector("[data-testid=drawn]")).not.toBeNull());

    const failed = splash();
    await expect(bootPage(page, chooseBridge("?fake=home"), Promise.reject(new Error("preload failed")))).rejects.toThrow(
      "preload failed",
    );
    await settle();
    expect(failed.querySelector("[data-testid=drawn]")).toBeNull();
    expect(failed.querySelector(".mrm-splash")).not.toBeNull();
  });

  it("chooses the page's bridge once, however often the entry and the page ask", async () => {
    const first = earlyBridge();
    expect(earlyBridge()).toBe(first);
    expect((await first).kind).toBe("fake");
  });

  it("sends ui_ready only for the real bridge and falls back to showing the window", async () => {
    const demo = { kind: "fake", invoke: vi.fn() } as unknown as Bridge;
    await announceReady(demo);
    expect(demo.invoke).not.toHaveBeenCalled();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "ui_ready") throw "Command ui_ready not allowed by ACL";
      return null;
    });
    await announceReady({ kind: "shell", invoke } as unknown as Bridge);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["ui_ready", "plugin:window|show"]);
    expect(warn).toHaveBeenCalledWith("[bridge] ui_ready failed, showing window directly", "Command ui_ready not allowed by ACL");
    warn.mockRestore();
  });
});
