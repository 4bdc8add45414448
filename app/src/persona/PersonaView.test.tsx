import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { effectiveMotion, levelsFor, PersonaView } from "./PersonaView";
import { FrameScheduler } from "./scheduler";
import { fakeCanvas, fakeEnv } from "./testing";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("effectiveMotion", () => {
  it.each([
    [undefined, undefined, false, "full"],
    [undefined, "reduced", false, "reduced"],
    [undefined, "full", true, "reduced"],
    [undefined, "off", true, "off"],
    ["full", "off", true, "reduced"],
    ["off", "full", false, "off"],
    [undefined, "bogus", false, "full"],
  ] as const)("property %s, setting %s, system reduced %s → %s", (prop, setting, reduced, want) => {
    expect(effectiveMotion(prop, setting, reduced)).toBe(want);
  });
});

describe("levelsFor", () => {
  const hot = { micLevel: 0.4, ttsLevel: 0.8, lastFrameAt: 1000 };
  it.each([
    ["auto", "speaking", 1100, [0.8, 0]],
    ["auto", "listening", 1100, [0, 0.4]],
    ["tts", "listening", 1100, [0.8, 0]],
    ["mic", "speaking", 1250, [0, 0.4]],
    ["mic", "speaking", 1251, [0, 0]],
    ["none", "speaking", 1100, [0, 0]],
  ] as const)("%s while %s at %s ms → %j", (audio, emotion, now, want) => {
    expect(levelsFor(audio, emotion, hot, now)).toEqual(want);
  });
  it("is silent before the first frame", () => {
    expect(levelsFor("auto", "speaking", { ...hot, lastFrameAt: 0 }, 100)).toEqual([0, 0]);
  });
});

describe("PersonaView", () => {
  it("renders a hidden square canvas, registers one client, and removes it on unmount", () => {
    const env = fakeEnv();
    const scheduler = new FrameScheduler(env);
    const { container, rerender, unmount } = render(
      <PersonaView emotion="listening" size={120} scheduler={scheduler} className="mx-auto" motion="reduced" />,
    );
    const canvas = container.querySelector("canvas")!;
    expect(canvas.getAttribute("aria-hidden")).toBe("true");
    expect(canvas.dataset.emotion).toBe("listening");
    expect(canvas.dataset.motion).toBe("reduced");
    expect(canvas.style.width).toBe("120px");
    expect(canvas.style.display).toBe("block");
    expect(canvas.className.split(" ")).toEqual(["mrm-wisp", "mx-auto"]);
    expect(scheduler.size).toBe(1);
    rerender(<PersonaView emotion="thinking" size={120} scheduler={scheduler} motion="reduced" />);
    expect(canvas.dataset.emotion).toBe("thinking");
    expect(scheduler.size).toBe(1);
    unmount();
    expect(scheduler.size).toBe(0);
  });

  it("stops drawing a main-window persona scrolled out of view, never a widget one", () => {
    const observers: { cb: IntersectionObserverCallback; disconnected: boolean }[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        entry: { cb: IntersectionObserverCallback; disconnected: boolean };
        constructor(cb: IntersectionObserverCallback) {
          this.entry = { cb, disconnected: false };
          observers.push(this.entry);
        }
        observe() {}
        disconnect() {
          this.entry.disconnected = true;
        }
      },
    );
    const ctx = fakeCanvas().getContext("2d");
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as never);
    const env = fakeEnv();
    const scheduler = new FrameScheduler(env);
    const { unmount, rerender: rerenderMain } = render(
      <PersonaView emotion="idle" size={80} scheduler={scheduler} motion="off" />,
    );
    expect(observers).toHaveLength(1);
    env.advance(100);
    expect(scheduler.running).toBe(false);
    const report = (isIntersecting: boolean, top: number) =>
      act(() =>
        observers[0].cb(
          [{ isIntersecting, boundingClientRect: { width: 80, top, bottom: top + 80, left: 0, right: 80 } } as never],
          {} as never,
        ),
      );
    report(false, -500);
    // A change while out of view draws nothing.
    const drawn = scheduler.stats.clientFrames;
    act(() => {
      rerenderMain(<PersonaView emotion="thinking" size={80} scheduler={scheduler} motion="off" />);
    });
    env.advance(300);
    expect(scheduler.stats.clientFrames).toBe(drawn);
    expect(scheduler.running).toBe(false);
    report(true, 10);
    env.advance(400);
    expect(scheduler.stats.clientFrames).toBe(drawn + 1);
    unmount();
    expect(observers[0].disconnected).toBe(true);
    // The widget's personas are never watched.
    render(<PersonaView emotion="idle" size={56} quality="widget" scheduler={scheduler} />);
    expect(observers).toHaveLength(1);
    vi.restoreAllMocks();
  });
});
