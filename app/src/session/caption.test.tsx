import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HotStore } from "../store/hot";
import { createSessionStore, initialSession, type SessionStore } from "../store/session";
import { FrameScheduler } from "../persona/scheduler";
import { fakeEnv } from "../persona/testing";
import { CAPTION_FPS, CaptionView, SENT_HOLD_MS, useKaraoke, useSentCaption } from "./Caption";
import type { CaptionModel } from "./stage";
import { useRef } from "react";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const you: CaptionModel = { kind: "you", text: "open the file", stableChars: 13, final: true };
const hint: CaptionModel = { kind: "hint", text: "Sent." };
const wisp: CaptionModel = { kind: "wisp", utteranceId: "u", text: "one two three", cutAtWord: null };

function Sent({ model, seen }: { model: CaptionModel; seen: (s: { shown: CaptionModel; sent: boolean }) => void }) {
  seen(useSentCaption(model));
  return null;
}

describe("sent caption", () => {
  it("a final prompt flies out for 500 ms before a hint, and gives way at once to a wisp caption", () => {
    vi.useFakeTimers();
    let last: { shown: CaptionModel; sent: boolean } = { shown: you, sent: false };
    const seen = (s: typeof last) => {
      last = s;
    };
    const r = render(<Sent model={you} seen={seen} />);
    r.rerender(<Sent model={hint} seen={seen} />);
    expect(last).toEqual({ shown: you, sent: true });
    act(() => vi.advanceTimersByTime(200));
    r.rerender(<Sent model={wisp} seen={seen} />);
    expect(last).toEqual({ shown: wisp, sent: false });

    r.rerender(<Sent model={you} seen={seen} />);
    r.rerender(<Sent model={hint} seen={seen} />);
    act(() => vi.advanceTimersByTime(SENT_HOLD_MS));
    expect(last).toEqual({ shown: hint, sent: false });
  });
});

describe("caption view", () => {
  it("marks the interim words of a prompt and the end of its turn", () => {
    const r = render(<CaptionView model={{ kind: "you", text: "open the file", stableChars: 5, final: false }} compact={false} sent={false} />);
    expect([...r.container.querySelectorAll(".w.interim")].map((w) => w.textContent)).toEqual(["the", "file"]);
    r.rerender(<CaptionView model={you} compact={false} sent={false} />);
    expect(r.container.querySelectorAll(".w.interim")).toHaveLength(0);
    expect(r.container.textContent).toContain("end of turn");
  });

  it("a cut caption lights exactly the words before the cut", () => {
    const r = render(<CaptionView model={{ kind: "wisp", utteranceId: "u", text: "a b c d e f g h", cutAtWord: 3 }} compact={false} sent={false} />);
    const root = r.container.querySelector<HTMLElement>("[data-kind=wisp]")!;
    expect(root.querySelectorAll(".w.on")).toHaveLength(3);
    expect(root.dataset.spoken).toBe("3");
    expect(root.hasAttribute("data-cut")).toBe(true);
  });
});

function Karaoke({ hot, store, scheduler }: { hot: HotStore; store?: SessionStore; scheduler: FrameScheduler }) {
  const root = useRef<HTMLDivElement>(null);
  useKaraoke(root, "u", 4, null, () => {}, hot, store, scheduler);
  return (
    <div ref={root}>
      {[0, 1, 2, 3].map((i) => (
        <span key={i} className="w" data-i={i} />
      ))}
    </div>
  );
}

/** The page's loop on a fake clock; a frame runs it until the caption has ticked once more. */
function captionLoop() {
  const env = fakeEnv();
  const scheduler = new FrameScheduler(env);
  const frame = async () => {
    const n = scheduler.stats.clientFrames;
    const end = env.now + 1000 / CAPTION_FPS + 20;
    await act(async () => {
      while (scheduler.stats.clientFrames === n && env.now < end) env.advance(env.now + 1);
    });
  };
  return { scheduler, frame };
}

describe("karaoke", () => {
  it("lights nothing for another utterance, then follows the word starts and never goes back", async () => {
    const hot = new HotStore();
    const { scheduler, frame } = captionLoop();
    const r = render(<Karaoke hot={hot} scheduler={scheduler} />);
    const lit = () => r.container.querySelectorAll(".w.on").length;
    hot.push({ micLevel: 0, ttsLevel: 0, tts: { utteranceId: "other", playedMs: 9000, wordStartsMs: null } });
    await frame();
    expect(lit()).toBe(0);
    hot.push({ micLevel: 0, ttsLevel: 0, tts: { utteranceId: "u", playedMs: 250, wordStartsMs: [0, 200, 10_000, 20_000] } });
    await frame();
    await frame();
    expect(lit()).toBe(2);
    hot.push({ micLevel: 0, ttsLevel: 0, tts: null });
    await frame();
    expect(lit()).toBe(2);
  });

  // The timing is an estimate: a line that was spoken to its end is lit to its end. The user's voice
  // over it (hearing) is no end.
  it("lights the rest once the line has ended", async () => {
    const hot = new HotStore();
    const store = createSessionStore({ ...initialSession(), phase: "speaking" });
    const { scheduler, frame } = captionLoop();
    const r = render(<Karaoke hot={hot} store={store} scheduler={scheduler} />);
    const lit = () => r.container.querySelectorAll(".w.on").length;
    hot.push({ micLevel: 0, ttsLevel: 0, tts: { utteranceId: "u", playedMs: 250, wordStartsMs: [0, 200, 10_000, 20_000] } });
    await frame();
    await frame();
    expect(lit()).toBe(2);
    store.setState({ phase: "hearing" });
    hot.push({ micLevel: 0, ttsLevel: 0, tts: null });
    await frame();
    expect(lit()).toBe(2);
    store.setState({ phase: "listening" });
    await frame();
    expect(lit()).toBe(4);
    // The words lit last brighten in steps on the caption's own frames, then it wants no more frames
    // and the page's loop sleeps.
    const fades = () => [...r.container.querySelectorAll<HTMLElement>(".w")].map((w) => w.dataset.fade ?? "-").join("");
    expect(fades()).toBe("--11");
    await frame();
    expect(fades()).toBe("--22");
    await frame();
    expect(fades()).toBe("----");
    const n = scheduler.stats.clientFrames;
    await frame();
    expect(scheduler.stats.clientFrames).toBe(n);
    expect(scheduler.running).toBe(false);
  });
});
