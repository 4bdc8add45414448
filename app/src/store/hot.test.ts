import { describe, expect, it, vi } from "vitest";
import { HotStore, smoothLevel, spokenWordCount } from "./hot";

describe("HotStore", () => {
  it.each([
    [{ micLevel: 1.7, ttsLevel: -0.2 }, 1, 0],
    [{ micLevel: Number.NaN, ttsLevel: 0.5 }, 0, 0.5],
    [{ ttsLevel: Number.POSITIVE_INFINITY }, 0, 0],
  ])("clamps levels of %j", (frame, mic, tts) => {
    const h = new HotStore();
    h.push(frame as never, 10);
    expect([h.micLevel, h.ttsLevel, h.lastFrameAt]).toEqual([mic, tts, 10]);
  });

  it("extrapolates the playing utterance and keeps it across frames without tts", () => {
    const h = new HotStore();
    expect(h.ttsPositionMs(undefined, 5)).toBe(0);
    expect(h.ttsPositionMs("u7", 5)).toBe(0);
    h.push({ micLevel: 0, ttsLevel: 0.3, tts: { utteranceId: "u7", playedMs: 400, wordStartsMs: null } }, 1000);
    expect(h.ttsPositionMs("u7", 1250)).toBe(650);
    expect(h.ttsPositionMs("u8", 1250)).toBe(0);
    expect(h.ttsPositionMs("u7", 900)).toBe(400);
    h.push({ micLevel: 0, ttsLevel: 0 }, 1500);
    expect(h.ttsPositionMs("u7", 2000)).toBe(1400);
    h.push({ micLevel: 0, ttsLevel: 0, tts: null }, 2100);
    expect(h.ttsPositionMs("u7", 2200)).toBe(0);
  });

  it("calls listeners once per push in order; a removed one is not called again", () => {
    const h = new HotStore();
    const order: string[] = [];
    h.subscribe(() => order.push("a"));
    const off = h.subscribe(() => order.push("b"));
    h.push({ micLevel: 0, ttsLevel: 0, tts: null }, 1);
    off();
    h.push({ micLevel: 0, ttsLevel: 0, tts: null }, 2);
    expect(order).toEqual(["a", "b", "a"]);
    const spy = vi.fn();
    h.subscribe(spy);
    h.push({ micLevel: 0, ttsLevel: 0, tts: null }, 3);
    expect(spy).toHaveBeenCalledTimes(1);
  });
});

describe("spokenWordCount", () => {
  it.each<[number, number, number[] | null, number]>([
    [0, 5, null, 0],
    [500, 0, null, 0],
    [300, 5, [0, 300, 650], 2],
    [9000, 2, [0, 100, 200], 2],
    [1, 10, null, 1],
    [1000, 10, null, 3],
    [3000, 10, null, 9],
    [4000, 10, null, 10],
    [1000, 10, [], 3],
  ])("position %d, %d words, starts %j → %d", (pos, words, starts, expected) => {
    expect(spokenWordCount(pos, words, starts)).toBe(expected);
  });
});

describe("smoothLevel", () => {
  it.each<[number, number, number, number]>([
    [0.2, 0.8, 0, 0.8],
    [0.2, 0.8, 0.6, 0.8],
    [0.2, 0.8, Number.NaN, 0.8],
    [0, 1, 0.025, 1 - Math.exp(-1)],
    [1, 0, 0.12, Math.exp(-1)],
  ])("from %d towards %d after %d s", (prev, target, dt, expected) => {
    expect(smoothLevel(prev, target, dt)).toBeCloseTo(expected, 3);
  });
});
