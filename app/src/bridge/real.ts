// The bridge to the desktop shell: one loopback WebSocket per page carrying
//   page → app  {id, cmd, args}            (the first frame is {auth: token})
//   app → page  {id, ok} | {id, err}       (err: a CmdError record, or plain text for a shell refusal)
//   app → page  {ch, msg}                  (channel messages, in send order)
// After a lost socket it reconnects with back-off and subscribes again; the snapshot that the
// application sends first on the new channel always applies, so nothing needs replaying.
import type { CmdError, HotFrame, UiEvent } from "../types/records";
import { ipcUrl, shellInfo, type ShellInfo } from "./shell";
import type { Bridge, EventCallback, FrameCallback } from "./types";
import { describeFailure } from "./types";

export const RECONNECT_MIN_MS = 250;
export const RECONNECT_MAX_MS = 5000;

/** The part of the browser WebSocket this bridge uses (so tests can hand in their own). */
export interface SocketLike {
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(): void;
}
const OPEN = 1;

export interface RealBridgeOptions {
  shell?: ShellInfo;
  connect?: (url: string) => SocketLike;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  reconnectMinMs?: number;
  reconnectMaxMs?: number;
}

interface Pending {
  resolve(value: unknown): void;
  reject(err: unknown): void;
}

interface Subscription {
  live: boolean;
  onEvent: EventCallback;
  onFrame: FrameCallback;
}

export const CONNECTION_LOST: CmdError = { kind: "io", message: "the connection to murmel was lost" };

export class RealBridge implements Bridge {
  readonly kind = "shell";
  private readonly shell: ShellInfo;
  private readonly connectSocket: (url: string) => SocketLike;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;
  private readonly minDelay: number;
  private readonly maxDelay: number;

  private socket: SocketLike | null = null;
  private open = false;
  private outbox: string[] = [];
  private nextId = 1;
  private nextChannel = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly channels = new Map<number, (msg: unknown) => void>();
  private subscription: Subscription | null = null;
  private delay: number;
  private reconnectTimer: unknown = null;
  private everOpened = false;

  constructor(opts: RealBridgeOptions = {}) {
    const shell = opts.shell ?? shellInfo();
    if (!shell) throw new Error("not running inside the murmel desktop shell");
    this.shell = shell;
    this.connectSocket = opts.connect ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.setTimer = opts.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = opts.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    this.minDelay = opts.reconnectMinMs ?? RECONNECT_MIN_MS;
    this.maxDelay = opts.reconnectMaxMs ?? RECONNECT_MAX_MS;
    this.delay = this.minDelay;
    this.dial();
  }

  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.send(JSON.stringify({ id, cmd, args: args ?? {} }));
    });
  }

  async subscribe(onEvent: EventCallback, onFrame: FrameCallback): Promise<() => void> {
    const sub: Subscription = { live: true, onEvent, onFrame };
    await this.subscribeChannels(sub);
    // Only a confirmed subscription is renewed after a reconnect; a failed one is the caller's to retry.
    if (this.subscription) this.subscription.live = false;
    this.subscription = sub;
    return () => {
      // Only stops delivery: the application keeps the channels until the window subscribes again.
      sub.live = false;
      if (this.subscription === sub) this.subscription = null;
    };
  }

  private subscribeChannels(sub: Subscription): Promise<unknown> {
    // Handlers go in before the command is sent: the snapshot may arrive before the reply.
    const events = this.openChannel((msg) => {
      if (sub.live) sub.onEvent(msg as UiEvent);
    });
    const hot = this.openChannel((msg) => {
      if (sub.live) sub.onFrame(msg as HotFrame);
    });
    return this.invoke("ui_subscribe", { events, hot }).catch((err) => {
      this.channels.delete(events);
      this.channels.delete(hot);
      throw err;
    });
  }

  private openChannel(handler: (msg: unknown) => void): number {
    const id = this.nextChannel++;
    this.channels.set(id, handler);
    return id;
  }

  private send(frame: string): void {
    if (this.open && this.socket && this.socket.readyState === OPEN) this.socket.send(frame);
    else this.outbox.push(frame);
  }

  private dial(): void {
    this.reconnectTimer = null;
    let socket: SocketLike;
    try {
      socket = this.connectSocket(ipcUrl(this.shell.origin));
    } catch (err) {
      console.error("[bridge] cannot open the connection to murmel", describeFailure(err));
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => this.onOpen(socket);
    socket.onmessage = (ev) => {
      if (this.socket === socket) this.onMessage(ev.data);
    };
    socket.onclose = () => this.onClose(socket);
    socket.onerror = () => {
      // onclose follows and does the work.
    };
  }

  private onOpen(socket: SocketLike): void {
    if (this.socket !== socket) return;
    socket.send(JSON.stringify({ auth: this.shell.token }));
    this.open = true;
    this.delay = this.minDelay;
    const queued = this.outbox;
    this.outbox = [];
    for (const frame of queued) socket.send(frame);
    if (this.everOpened && this.subscription) this.resubscribe(this.subscription);
    this.everOpened = true;
  }

  private resubscribe(sub: Subscription): void {
    this.subscribeChannels(sub).catch((err) => {
      console.error("[bridge] ui_subscribe failed after reconnecting; retrying", describeFailure(err));
      if (this.subscription === sub && this.open) this.setTimer(() => this.subscription === sub && this.resubscribe(sub), this.delay);
    });
  }

  private onMessage(data: unknown): void {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(String(data));
    } catch {
      console.error("[bridge] unreadable message from murmel");
      return;
    }
    if (typeof msg !== "object" || msg === null) return;
    if (typeof msg.ch === "number") {
      this.channels.get(msg.ch)?.(msg.msg);
      return;
    }
    if (typeof msg.id === "number") {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if ("err" in msg) p.reject(msg.err);
      else p.resolve(msg.ok ?? null);
    }
  }

  private onClose(socket: SocketLike): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.open = false;
    // Replies to these can never arrive; channels belong to the lost connection.
    const lost = [...this.pending.values()];
    this.pending.clear();
    this.channels.clear();
    this.outbox = [];
    for (const p of lost) p.reject(CONNECTION_LOST);
    if (this.everOpened) console.warn("[bridge] connection to murmel lost; reconnecting");
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    const wait = this.delay;
    this.delay = Math.min(this.maxDelay, this.delay * 2);
    this.reconnectTimer = this.setTimer(() => this.dial(), wait);
  }

  /** Closes the socket for good (tests). */
  dispose(): void {
    if (this.reconnectTimer !== null) this.clearTimer(this.reconnectTimer);
    this.reconnectTimer = null;
    const s = this.socket;
    this.socket = null;
    this.open = false;
    s?.close();
  }
}
