import { describe, expect, it, vi } from "vitest";
import type { HotFrame, UiEvent } from "../types/records";
import { RealClock, VirtualClock } from "./clock";
import { deepMerge, FakeBridge } from "./fake-bridge";
import { getScenario } from "./registry";
import type { Scenario } from "./scenario";
import { sessionScene } from "./scenes";

async function play(id: string | Scenario) {
  const clock = new VirtualClock();
  const scenario = typeof id === "string" ? getScenario(id) : id;
  const bridge = new FakeBridge(scenario, { clock });
  const events: UiEvent[] = [];
  const frames: { at: number; frame: HotFrame }[] = [];
  const unsubscribe = await bridge.subscribe((e) => events.push(e), (f) => frames.push({ at: clock.now(), frame: f }));
  return { clock, bridge, events, frames, unsubscribe };
}

describe("VirtualClock", () => {
  it("runs due tasks in time order, ties in scheduling order, and counts what is pending", () => {
    const c = new VirtualClock();
    const log: string[] = [];
    c.schedule(10, () => log.push("b"));
    c.schedule(5, () => {
      log.push("a");
      c.schedule(0, () => log.push("a2"));
    });
    c.schedule(10, () => log.push("c"));
    const cancel = c.schedule(7, () => log.push("never"));
    cancel();
    c.schedule(50, () => log.push("late"));
    c.advance(10);
    expect(log).toEqual(["a", "a2", "b", "c"]);
    expect(c.now()).toBe(10);
    expect(c.pending()).toBe(1);
  });
});

describe("RealClock", () => {
  it("at speed 4 runs delays a quarter as long and time four times as fast", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    try {
      const c = new RealClock(4);
      const fired: number[] = [];
      c.schedule(400, () => fired.push(c.now()));
      const cancel = c.schedule(800, () => fired.push(-1));
      cancel();
      vi.advanceTimersByTime(99);
      expect(fired).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(fired).toEqual([400]);
      vi.advanceTimersByTime(1000);
      expect(fired).toEqual([400]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the permission scenario", () => {
  it("plays its five events and 90 frames by 3663 ms", async () => {
    const { clock, events, frames } = await play("permission");
    clock.advance(0);
    expect(events.map((e) => [e.seq, e.type])).toEqual([[1, "snapshot"]]);
    clock.advance(3663);
    expect(events.map((e) => e.type)).toEqual(["snapshot", "phase", "wispCaption", "phase", "wispCaption"]);
    expect(events.map((e) => e.seq)).toEqual([1, 2, 3, 4, 5]);
    expect(events[1]).toMatchObject({ phase: "speaking", sub: "asking you" });
    expect(events[3]).toMatchObject({ phase: "asking", sub: "Kiro is waiting" });
    expect(events[4]).toMatchObject({ utteranceId: "u1", text: "" });
    expect(frames).toHaveLength(90);
    expect(frames[0].at).toBe(400);
    expect(frames[89].at).toBe(400 + 89 * 33);
    expect(frames[0].frame.tts?.wordStartsMs).toEqual([0, 370, 741, 1111, 1481, 1852, 2222, 2593]);
    expect(frames[1].frame.tts).toMatchObject({ utteranceId: "u1", playedMs: 33, wordStartsMs: null });
    clock.advance(60_000);
    expect(events).toHaveLength(5);
  });

  it.each([
    [{ optionId: "allow-once" }, "approved", true],
    [{ optionId: "allow-always" }, "always", true],
    [{ optionId: "reject-once" }, "denied", false],
    [{ kind: "allow_once" }, "approved", true],
  ])("answer %j marks the row %s", async (choice, state, allowed) => {
    const { clock, bridge, events } = await play("permission");
    clock.advance(4000);
    const from = events.length;
    await bridge.invoke("answer_permission", { key: "perm-1", choice });
    clock.advance(1600);
    const after = events.slice(from);
    expect(after[0]).toMatchObject({ type: "transcriptPatch", id: "p-1", patch: { t: "perm", state, via: "click", heard: null } });
    expect(after[1]).toMatchObject({ type: "permission", request: null });
    expect(after.some((e) => e.type === "reaction" && e.emotion === "happy")).toBe(allowed);
    expect(after.some((e) => e.type === "phase" && e.phase === "working")).toBe(allowed);
    expect(bridge.state.permission).toBeNull();
  });
});

describe("looping", () => {
  it("starts over with a fresh snapshot while the numbers keep rising", async () => {
    const sc: Scenario = {
      id: "loop",
      title: "loop",
      snapshot: sessionScene(),
      cues: [
        { at: 100, kind: "event", event: { type: "mic", mic: "muted" } },
        { at: 50, kind: "hotStream", until: 300, everyMs: 100, gen: () => ({ micLevel: 0.1, ttsLevel: 0, tts: null }) },
      ],
      loopAfterMs: 200,
    };
    const { clock, events, frames, unsubscribe } = await play(sc);
    clock.advance(499);
    expect(events.map((e) => e.type)).toEqual(["snapshot", "mic"]);
    expect(frames).toHaveLength(3);
    clock.advance(1); // end (300, the stream's until) + 200
    expect(events.map((e) => [e.seq, e.type])).toEqual([[1, "snapshot"], [2, "mic"], [3, "snapshot"]]);
    unsubscribe();
    clock.advance(10_000);
    expect(events).toHaveLength(3);
  });
});

describe("default command answers", () => {
  it("answers a snapshot of its mirror without the widget mode", async () => {
    const { clock, bridge } = await play("listening");
    clock.advance(0);
    const snap = await bridge.invoke<{ type: string; seq: number; state: Record<string, unknown> }>("get_snapshot");
    expect(snap.type).toBe("snapshot");
    expect(snap.seq).toBe(bridge.lastSeq);
    expect(snap.state.phase).toBe("listening");
    expect("widgetMode" in snap.state).toBe(false);
  });

  it.each<[string, Record<string, unknown>, string[], unknown]>([
    ["set_mute", { muted: true }, ["mic:muted"], null],
    ["set_mute", { muted: false }, ["mic:live"], null],
    ["set_mode", { mode: "ptt" }, ["mode:ptt", "mic:ptt-idle"], null],
    ["composer_focus", { focused: true }, ["mic:paused"], null],
    ["stop_speaking", {}, [], null],
    ["cancel_turn", {}, ["reaction:surprised", "phase:listening"], null],
    ["answer_permission", { key: "x", choice: { kind: "allow_once" } }, ["permission:", "reaction:happy"], null],
    ["disconnect", {}, ["phase:ended", "navigate:ended"], null],
    ["set_widget_mode", { mode: "card" }, ["widgetMode:card"], "card"],
    ["deepgram_key_set", { key: "" }, [], { present: true, last4: null }],
    ["deepgram_key_set", { key: "abcdef123" }, [], { present: true, last4: "f123" }],
    ["deepgram_key_clear", {}, [], { present: false, last4: null }],
    ["list_attachable", {}, [], []],
    ["pack_status", {}, [], { packs: [], freeMb: 120000 }],
    ["app_info", {}, [], { version: "0.0.0", commit: "demo", builtAt: "", profile: "debug", exe: "" }],
    ["no_such_command", {}, [], null],
  ])("%s %j", async (cmd, args, emitted, result) => {
    const { clock, bridge, events } = await play("listening");
    clock.advance(0);
    const from = events.length;
    await expect(bridge.invoke(cmd, args)).resolves.toEqual(result);
    const tags = events.slice(from).map((e) => {
      const v = (e as Record<string, unknown>)[{ mic: "mic", mode: "mode", reaction: "emotion", phase: "phase", navigate: "screen", widgetMode: "mode", permission: "x" }[e.type as string] ?? "x"];
      return `${e.type}:${v ?? ""}`;
    });
    expect(tags).toEqual(emitted);
    // A speech-service key is recorded by its last four characters only.
    const recorded = typeof args.key === "string" && cmd.startsWith("deepgram_key") ? { ...args, key: `…${args.key.slice(-4)}` } : args;
    expect(bridge.calls.at(-1)).toMatchObject({ cmd, args: recorded });
  });

  it("ends a connect cancelled before its session opened on Home, not the ended screen", async () => {
    const { clock, bridge, events } = await play("connecting-failed");
    clock.advance(0);
    const from = events.length;
    await bridge.invoke("disconnect");
    expect(events.slice(from).map((e) => `${e.type}:${(e as { screen?: string; phase?: string }).screen ?? (e as { phase?: string }).phase ?? ""}`)).toEqual(["conn:", "phase:home", "navigate:home"]);
  });

  it("does not unmute by typing and counts typed prompts", async () => {
    const { clock, bridge, events } = await play("session-muted");
    clock.advance(1000);
    const from = events.length;
    await bridge.invoke("composer_focus", { focused: true });
    expect(events.length).toBe(from);
    await bridge.invoke("send_text", { text: "hi" });
    await bridge.invoke("send_text", { text: "again" });
    const ids = events.slice(from).filter((e) => e.type === "transcriptAppend").map((e) => (e as { item: { id: string } }).item.id);
    expect(ids).toEqual(["you-0", "you-1"]);
    expect(bridge.state.phase).toBe("thinking");
  });

  it("merges a settings patch deeply and emits the result once", async () => {
    const { clock, bridge, events } = await play("listening");
    clock.advance(0);
    const from = events.length;
    const merged = await bridge.invoke<Record<string, Record<string, unknown>>>("settings_set", { patch: { widget: { progress: false } } });
    expect(merged.widget).toEqual({ position: "bottomRight", progress: false });
    expect(events.slice(from).map((e) => e.type)).toEqual(["settings"]);
    expect(deepMerge({ a: { b: 1, c: [1] } }, { a: { c: [2] }, d: null })).toEqual({ a: { b: 1, c: [2] }, d: null });
  });

  it("set_agent_config re-emits unchanged options for an unknown value and sets a known one", async () => {
    const { clock, bridge } = await play("session-modes-only");
    clock.advance(0);
    await bridge.invoke("set_agent_config", { configId: "mode", value: "nope" });
    expect(bridge.state.agentConfig[0].current).toBe("vibe");
    await bridge.invoke("set_agent_config", { configId: "mode", value: "spec" });
    expect(bridge.state.agentConfig[0].current).toBe("spec");
  });

  it("emitRaw keeps the number it carries and later events continue from it", async () => {
    const { clock, bridge, events } = await play("listening");
    clock.advance(0);
    bridge.emitRaw({ type: "mic", seq: 40, mic: "muted" });
    bridge.emit({ type: "mic", mic: "live" });
    expect(events.slice(-2).map((e) => e.seq)).toEqual([40, 41]);
  });
});

describe("every scenario", () => {
  it("starts with its snapshot numbered 1 and plays ten seconds without failing", async () => {
    const { SCENARIOS } = await import("./registry");
    for (const sc of SCENARIOS.values()) {
      const { clock, events, unsubscribe } = await play(sc);
      clock.advance(10_000);
      expect(events[0], sc.id).toMatchObject({ type: "snapshot", seq: 1 });
      unsubscribe();
    }
  });

  // This build has no local voice packs: no scenario may offer one or run on one, and an install
  // is refused as the application refuses it.
  it("no scenario lists a voice pack, installs one or speaks with a local engine", async () => {
    const { SCENARIOS } = await import("./registry");
    for (const sc of SCENARIOS.values()) {
      const { clock, bridge, events, unsubscribe } = await play(sc);
      const status = bridge.invoke<{ packs: unknown[] }>("pack_status");
      clock.advance(2000);
      expect((await status).packs, sc.id).toEqual([]);
      const install = bridge.invoke("pack_install", { id: "starter" });
      clock.advance(2000);
      await expect(install, sc.id).rejects.toEqual({ kind: "invalid", message: "local voice packs are not installed in this build" });
      clock.advance(10_000);
      const engines = events.flatMap((e) => (e.type === "snapshot" ? [e.state.engine.kind] : e.type === "engine" ? [e.engine.kind] : []));
      expect(engines.filter((k) => k !== "deepgram"), sc.id).toEqual([]);
      // Nor the reaction to a switch to a local voice.
      expect(events.filter((e) => e.type === "reaction" && e.emotion === "nervous"), sc.id).toEqual([]);
      unsubscribe();
    }
  });

  // The speech service stopping leaves typing only, said in the voice banner, never a local voice.
  it("the speech service that stops answering leaves typing only until it is back", async () => {
    const { clock, events } = await play("session-voice-off");
    clock.advance(1000);
    expect(events.some((e) => e.type === "engine" && e.engine.kind !== "deepgram")).toBe(false);
    expect(events).toContainEqual(expect.objectContaining({ type: "banner", banner: expect.objectContaining({ title: "Voice is off for now", key: "voice.degraded" }) }));
    expect(events).toContainEqual(expect.objectContaining({ type: "mic", mic: "off" }));
    expect(events.some((e) => e.type === "reaction")).toBe(false);
    clock.advance(7000);
    expect(events).toContainEqual(expect.objectContaining({ type: "banner", banner: null }));
    expect(events).toContainEqual(expect.objectContaining({ type: "mic", mic: "live" }));
  });
});
