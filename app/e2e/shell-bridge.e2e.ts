// The pages against a loopback endpoint that speaks the desktop shell's socket protocol.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { WebSocketServer, type WebSocket } from "ws";
import { launchChromium, type LaunchedBrowser, type StaticServer } from "./harness";
import { servePages, watch, type Problems } from "./policy";

const TOKEN = "4f1c9a0e7b3d2c5a8e6f0b1d3c5a7e9f2b4d6c8a0e1f3b5d7c9a2e4f6b8d0c1e";

let server: StaticServer;
let wss: WebSocketServer;
let chrome: LaunchedBrowser;

interface Peer {
  ws: WebSocket;
  authed: boolean;
  events: number;
  seq: number;
  cmds: string[];
}

/** What each new connection does with commands; tests swap it. */
let onCommand: (peer: Peer, cmd: string, args: Record<string, unknown>) => { ok: unknown } | { err: unknown };
let peers: Peer[] = [];
let phase = "listening";

const snapshot = (peer: Peer) => ({
  type: "snapshot",
  seq: ++peer.seq,
  state: {
    phase,
    sub: null,
    mic: "live",
    mode: "handsfree",
    engine: { kind: "deepgram", stt: "Deepgram Flux", tts: "Flux TTS", latencyMs: null, voice: null },
    conn: null,
    youCaption: null,
    wispCaption: null,
    transcript: [],
    permission: null,
    settings: {},
    screen: "session",
    widgetMode: "pill",
    agentConfig: [],
  },
});

function defaultCommand(peer: Peer, cmd: string, args: Record<string, unknown>): { ok: unknown } | { err: unknown } {
  if (cmd === "ui_subscribe") {
    peer.events = args.events as number;
    peer.ws.send(JSON.stringify({ ch: peer.events, msg: snapshot(peer) }));
    return { ok: null };
  }
  if (cmd === "get_snapshot") {
    const snap = snapshot(peer);
    peer.ws.send(JSON.stringify({ ch: peer.events, msg: snap }));
    return { ok: snap };
  }
  return { ok: null };
}

beforeAll(async () => {
  server = await servePages();
  wss = new WebSocketServer({ server: server.server, path: "/ipc" });
  wss.on("connection", (ws, req) => {
    // As the shell: our own origin only, and the window's token before anything else.
    if (req.headers.origin !== server.origin) return ws.close(1008);
    const peer: Peer = { ws, authed: false, events: 0, seq: 0, cmds: [] };
    peers.push(peer);
    ws.on("message", (data) => {
      const msg = JSON.parse(String(data));
      if (!peer.authed) {
        if (msg.auth !== TOKEN) return ws.close(1008);
        peer.authed = true;
        return;
      }
      peer.cmds.push(msg.cmd);
      ws.send(JSON.stringify({ id: msg.id, ...onCommand(peer, msg.cmd, msg.args) }));
    });
  });
  chrome = await launchChromium();
});
afterAll(async () => {
  await chrome?.close();
  wss?.close();
  await server?.close();
});

async function open(path: string): Promise<{ page: Page; problems: Problems; warnings: string[] }> {
  const page = await chrome.browser.newPage();
  const problems = await watch(page);
  const warnings: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "warning") warnings.push(m.text());
  });
  await page.addInitScript(
    ([origin, token]) => {
      (window as unknown as Record<string, unknown>).__MURMEL_SHELL__ = { origin, token };
    },
    [server.origin, TOKEN],
  );
  await page.goto(`${server.origin}${path}`);
  return { page, problems, warnings };
}

const until = async (fn: () => boolean) => {
  while (!fn()) await new Promise((ok) => setTimeout(ok, 20));
};

describe("the shell bridge in the browser", () => {
  it("subscribes, renders the snapshot, signals ready, follows events and resyncs after a lost socket", async () => {
    peers = [];
    phase = "listening";
    onCommand = defaultCommand;
    const { page, problems } = await open("/index.html");
    await page.locator('#root[data-bridge="shell"] main[data-phase="listening"]').waitFor();
    await until(() => peers[0]?.cmds.includes("ui_ready"));
    // Subscribed first; the screens' own queries (build info, recent sessions) may come before the ready signal.
    expect(peers[0].cmds[0]).toBe("ui_subscribe");
    expect(peers[0].cmds.filter((c) => c === "ui_subscribe" || c === "ui_ready")).toEqual(["ui_subscribe", "ui_ready"]);

    const p = peers[0];
    p.ws.send(JSON.stringify({ ch: p.events, msg: { type: "phase", seq: ++p.seq, phase: "thinking", sub: null } }));
    await page.locator('main[data-phase="thinking"]').waitFor();

    // A gap: the page asks for a snapshot.
    phase = "working";
    p.seq += 3;
    p.ws.send(JSON.stringify({ ch: p.events, msg: { type: "mic", seq: p.seq, mic: "muted" } }));
    await page.locator('main[data-phase="working"]').waitFor();
    expect(p.cmds.filter((c) => c === "get_snapshot")).toHaveLength(1);

    // The socket drops: the page comes back on a new one and subscribes again.
    phase = "speaking";
    p.ws.terminate();
    await page.locator('main[data-phase="speaking"]').waitFor();
    expect(peers).toHaveLength(2);
    expect(peers[1].cmds[0]).toBe("ui_subscribe");
    // The one expected complaint: the lost connection, as a warning rather than an error.
    expect(problems).toEqual({ pageErrors: [], consoleErrors: [], violations: [] });
    await page.close();
  });

  it("on the widget page a refused ready signal is reported and the page keeps running", async () => {
    peers = [];
    phase = "listening";
    onCommand = (peer, cmd, args) =>
      cmd === "ui_ready" || cmd === "plugin:window|show"
        ? { err: `Command ${cmd} not allowed by ACL` }
        : defaultCommand(peer, cmd, args);
    const { page, problems, warnings } = await open("/widget.html");
    await page.locator('#root[data-bridge="shell"] [data-widget-mode="pill"]').waitFor();
    await until(() => peers[0]?.cmds.includes("plugin:window|show"));
    await until(() => problems.consoleErrors.length > 0);
    expect(warnings.some((w) => w.startsWith("[bridge] ui_ready failed, showing window directly"))).toBe(true);
    expect(problems.consoleErrors[0]).toContain("Command plugin:window|show not allowed by ACL");
    expect(problems.pageErrors).toEqual([]);
    expect(problems.violations).toEqual([]);
    await page.close();
  });
});
