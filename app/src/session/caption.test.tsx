import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HotStore } from "../store/hot";
import { createSessionStore, initialSession, type SessionStore } from "../store/session";
import { CaptionView, SENT_HOLD_MS, useKaraoke, useSentCaption } from "./Caption";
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

function Karaoke({ hot, store }: { hot: HotStore; store?: SessionStore }) {
  const root = useRef<HTMLDivElement>(null);
  useKaraoke(root, "u", 4, null, () => {}, hot, store);
  return (
    <div ref={root}>
      {[0, 1, 2, 3].map((i) => (
        <span key={i} className="w" data-i={i} />
      ))}
    </div>
  );
}

describe("karaoke", () => {
  it("lights nothing for another utterance, then follows the word starts and never goes back", async () => {
    const hot = new HotStore();
    const r = render(<Karaoke hot={hot} />);
    const lit = () => r.container.querySelectorAll(".w.on").length;
    const frame = () => act(() => new Promise<void>((ok) => requestAnimationFrame(() => ok())));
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
    const r = render(<Karaoke hot={hot} store={store} />);
    const lit = () => r.container.querySelectorAll(".w.on").length;
    const frame = () => act(() => new Promise<void>((ok) => requestAnimationFrame(() => ok())));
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
    await frame();
    expect(lit()).toBe(4);
  });
});
