import { describe, expect, it, vi } from "vitest";
import type { UiEvent } from "../types/records";
import { CONNECTION_LOST, RealBridge, type SocketLike } from "./real";
import { ipcUrl } from "./shell";

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: Record<string, unknown>[] = [];
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  // test side
  accept() {
    this.readyState = 1;
    this.onopen?.({});
  }
  push(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  lastInvoke(cmd: string) {
    return [...this.sent].reverse().find((f) => f.cmd === cmd) as { id: number; args: Record<string, number> };
  }
}

function harness() {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const bridge = new RealBridge({
    shell: { origin: "http://127.0.0.1:4321", token: "secret-token" },
    connect: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => {},
  });
  return { bridge, sockets, timers, last: () => sockets[sockets.length - 1] };
}

const flush = () => new Promise((ok) => setTimeout(ok, 0));
const ev = (seq: number): UiEvent => ({ type: "mic", seq, mic: "live" });

describe("RealBridge", () => {
  it("authenticates first, then sends queued invokes and resolves replies", async () => {
    const { bridge, last } = harness();
    expect(last().url).toBe("ws://127.0.0.1:4321/ipc");
    const p = bridge.invoke("app_info");
    last().accept();
    expect(last().sent[0]).toEqual({ auth: "secret-token" });
    expect(last().sent[1]).toEqual({ id: 1, cmd: "app_info", args: {} });
    last().push({ id: 1, ok: { version: "0.1.7" } });
    await expect(p).resolves.toEqual({ version: "0.1.7" });
  });

  it("passes a CmdError record and a plain-text refusal through unchanged", async () => {
    const { bridge, last } = harness();
    last().accept();
    const a = bridge.invoke("send_text", { text: "" });
    const b = bridge.invoke("open_log");
    last().push({ id: 1, err: { kind: "invalid", message: "text is empty" } });
    last().push({ id: 2, err: "Command open_log not allowed by ACL" });
    await expect(a).rejects.toEqual({ kind: "invalid", message: "text is empty" });
    await expect(b).rejects.toBe("Command open_log not allowed by ACL");
  });

  it("delivers channel messages in order, even before the subscribe reply, and stops after unsubscribe", async () => {
    const { bridge, last } = harness();
    last().accept();
    const events: number[] = [];
    const frames: number[] = [];
    const sub = bridge.subscribe((e) => events.push(e.seq), (f) => frames.push(f.micLevel));
    const { id, args } = last().lastInvoke("ui_subscribe");
    last().push({ ch: args.events, msg: ev(1) });
    last().push({ ch: args.hot, msg: { micLevel: 0.25, ttsLevel: 0, tts: null } });
    last().push({ ch: args.events, msg: ev(2) });
    last().push({ id, ok: null });
    const unsubscribe = await sub;
    expect(events).toEqual([1, 2]);
    expect(frames).toEqual([0.25]);
    unsubscribe();
    last().push({ ch: args.events, msg: ev(3) });
    expect(events).toEqual([1, 2]);
  });

  it("after a lost socket fails what was in flight, reconnects with back-off and subscribes again", async () => {
    const { bridge, sockets, timers, last } = harness();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    last().accept();
    const events: number[] = [];
    const sub = bridge.subscribe((e) => events.push(e.seq), () => {});
    last().push({ id: last().lastInvoke("ui_subscribe").id, ok: null });
    await sub;
    const inFlight = bridge.invoke("get_snapshot");
    last().drop();
    await expect(inFlight).rejects.toEqual(CONNECTION_LOST);
    // First attempt fails too: the delay doubles.
    timers.shift()!.fn();
    sockets[1].drop();
    expect(timers.map((t) => t.ms)).toEqual([500]);
    timers.shift()!.fn();
    const s = last();
    expect(sockets).toHaveLength(3);
    s.accept();
    expect(s.sent[0]).toEqual({ auth: "secret-token" });
    const again = s.lastInvoke("ui_subscribe");
    expect(again).toBeDefined();
    s.push({ ch: again.args.events, msg: ev(9) });
    s.push({ id: again.id, ok: null });
    await flush();
    expect(events).toEqual([9]);
    warn.mockRestore();
  });

  it("keeps retrying a subscription that fails after reconnecting", async () => {
    const { bridge, timers, last } = harness();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    last().accept();
    const sub = bridge.subscribe(() => {}, () => {});
    last().push({ id: last().lastInvoke("ui_subscribe").id, ok: null });
    await sub;
    last().drop();
    timers.shift()!.fn();
    const s = last();
    s.accept();
    s.push({ id: s.lastInvoke("ui_subscribe").id, err: { kind: "window", message: "could not deliver the snapshot" } });
    await flush();
    expect(error).toHaveBeenCalled();
    const before = s.sent.filter((f) => f.cmd === "ui_subscribe").length;
    timers.shift()!.fn();
    expect(s.sent.filter((f) => f.cmd === "ui_subscribe").length).toBe(before + 1);
    error.mockRestore();
    warn.mockRestore();
  });

  it("builds the socket address from the shell's origin", () => {
    expect(ipcUrl("http://127.0.0.1:9/")).toBe("ws://127.0.0.1:9/ipc");
    expect(ipcUrl("https://example.test")).toBe("wss://example.test/ipc");
  });
});
