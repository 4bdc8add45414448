import { afterEach, describe, expect, it, vi } from "vitest";
import { hotStore } from "../store/hot";
import { DEFAULT_PALETTE } from "./style";
import { emoteFaces, WispWorker } from "./wisp-host";
import type { ToWorker, WispSetup } from "./wisp-protocol";

afterEach(() => {
  vi.useRealTimers();
  document.head.innerHTML = "";
});

function fakeWorker() {
  const posted: ToWorker[] = [];
  const worker = { postMessage: (m: ToWorker) => posted.push(m), addEventListener: () => {} } as unknown as Worker;
  return { posted, host: new WispWorker(worker) };
}

function fakeCanvas() {
  const canvas = document.createElement("canvas");
  const transfers = { n: 0 };
  Object.defineProperty(canvas, "transferControlToOffscreen", { value: () => (transfers.n++, { kind: "offscreen" }) });
  return { canvas, transfers };
}

const setup: WispSetup = {
  size: 120,
  quality: "main",
  emotion: "listening",
  tone: null,
  palette: DEFAULT_PALETTE,
  motion: "full",
  dpr: 1,
  audio: "mic",
};

describe("WispWorker", () => {
  it("hands a canvas over once, sends only changes, and ends a Wisp only when it is not taken back", () => {
    vi.useFakeTimers();
    const { posted, host } = fakeWorker();
    const { canvas, transfers } = fakeCanvas();
    const w = host.attach(canvas, setup);
    const kinds = () => posted.filter((m) => m.type !== "pause").map((m) => m.type);
    expect(kinds()).toEqual(["add"]);
    w.setEmotion("listening", null);
    w.resize(120, "main", 1);
    expect(kinds()).toEqual(["add"]);
    w.setEmotion("speaking", "mint");
    expect(posted.at(-1)).toEqual({ type: "emotion", id: w.id, emotion: "speaking", tone: "mint" });
    // Unmounted and mounted again at once, as React's development checks do: the same Wisp, no new canvas.
    w.release();
    const again = host.attach(canvas, { ...setup, emotion: "speaking", tone: "mint", size: 140 });
    vi.runAllTimers();
    expect(again).toBe(w);
    expect(transfers.n).toBe(1);
    expect(kinds()).toEqual(["add", "emotion", "resize"]);
    w.release();
    vi.runAllTimers();
    expect(posted.at(-1)).toEqual({ type: "remove", id: w.id });
    expect(host.owns(canvas)).toBeUndefined();
  });

  it("forwards hot levels only while some Wisp listens to them", () => {
    const { posted, host } = fakeWorker();
    const hot = () => posted.filter((m) => m.type === "hot");
    const w = host.attach(fakeCanvas().canvas, { ...setup, audio: "none" });
    hotStore.push({ micLevel: 0.5, ttsLevel: 0 } as never);
    expect(hot()).toHaveLength(0);
    w.setAudio("mic");
    hotStore.push({ micLevel: 0.5, ttsLevel: 0.25 } as never);
    expect(hot()).toEqual([{ type: "hot", mic: 0.5, tts: 0.25 }]);
  });
});

describe("emoteFaces", () => {
  // The descriptors are checked in the browser (the pinned frames drawn in a worker have the emotes' text).
  it("takes the emotes' families from the page's style sheets, with absolute URLs", () => {
    const style = document.createElement("style");
    style.textContent = `
      @font-face { font-family: "Inter Tight Variable"; font-weight: 100 900; src: url("./fonts/inter.woff2") format("woff2"); unicode-range: U+0000-00FF; }
      @font-face { font-family: "Someone Else"; src: url("./fonts/other.woff2"); }
      @media screen { @font-face { font-family: 'Chivo Mono Variable'; src: url(/fonts/chivo.woff2); } }`;
    document.head.append(style);
    const faces = emoteFaces();
    expect(faces.map((f) => f.family).sort()).toEqual(["Chivo Mono Variable", "Inter Tight Variable"]);
    const inter = faces.find((f) => f.family === "Inter Tight Variable")!;
    expect(inter.source).toContain(`url("${new URL("./fonts/inter.woff2", document.baseURI).href}")`);
  });
});
