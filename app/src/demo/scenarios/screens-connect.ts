import type { AttachableSession, ConnInfo, KiroChatRow, RecentSession } from "../../types/records";
import type { Scenario, ScenarioControl } from "../scenario";
import { CueScript } from "../script";
import { speechDuration, TTS_FRAME_MS, ttsFrames } from "../frames";
import { GREETING, GREET_ITEM, homeScene, KIRO_CONN, SYS_CONN } from "../scenes";

export const CONNECT_STEP_MS = 650;

const MIN = 60_000;

/** Shifted to the current time each time it is asked for. */
export function attachable(): AttachableSession[] {
  const now = Date.now();
  return [
    {
      id: "kiro-cli-1",
      agent: "kiro",
      how: "mrm-wrapper",
      reach: { kind: "needsSetup", remedy: "restartWithMrm" },
      folder: "/home/robin/code/murmel",
      title: "Rate limiting for login",
      live: true,
      busy: false,
      lastActiveMs: now - 2 * MIN,
      preview: "You: add rate limiting to the login endpoint…",
    },
    {
      id: "kiro-wrap-2",
      agent: "kiro",
      how: "mrm-wrapper",
      reach: { kind: "attached" },
      folder: "/home/robin/code/murmel",
      title: "Fix the flaky widget test",
      live: true,
      busy: true,
      lastActiveMs: now - MIN,
      preview: "Kiro: running npm test…",
    },
    {
      id: "oc-3",
      agent: "opencode",
      how: "server-api",
      reach: { kind: "ready", via: "server-api" },
      folder: "/home/robin/code/atlas",
      title: "Migrate the billing tables",
      live: true,
      busy: false,
      lastActiveMs: now - 7 * MIN,
      preview: "OpenCode: the migration is ready to review.",
    },
    {
      id: "kiro-old-4",
      agent: "kiro",
      how: "native-acp",
      reach: { kind: "dormant" },
      folder: "/home/robin/code/murmel",
      title: "Speech queue cleanup",
      live: false,
      busy: false,
      lastActiveMs: now - 26 * 60 * MIN,
      preview: "Kiro: removed the unused queue states.",
    },
    {
      id: "oc-old-5",
      agent: "opencode",
      how: "server-api",
      reach: { kind: "dormant" },
      folder: "/home/robin/code/atlas",
      title: null,
      live: false,
      busy: false,
      lastActiveMs: now - 3 * 24 * 60 * MIN,
      preview: "You: what does the invoice job do?",
    },
  ];
}

export function recents(): RecentSession[] {
  const rows: RecentSession[] = attachable()
    .filter((a) => !a.live)
    .map((a) => ({ agent: a.agent, folder: a.folder, sessionId: a.id, title: a.title, lastUsedMs: a.lastActiveMs ?? Date.now(), agentLabel: null, startedAs: null }));
  // An agent of no brand, started through OpenCode's program path: its own name, a neutral mark.
  rows.push({ agent: "other", folder: "/home/robin/code/notes", sessionId: "ag-6", title: "Tidy the notes index", lastUsedMs: Date.now() - 30 * 60 * MIN, agentLabel: "My Agent", startedAs: "opencode" });
  return rows;
}

export function kiroChats(): KiroChatRow[] {
  const now = Date.now();
  return [
    { sessionId: "chat-1", title: "Refactor the settings screen", folder: "/home/robin/code/murmel", lastActiveMs: now - 5 * MIN, busy: false, ownedByCli: false, model: "claude-sonnet-4.5" },
    { sessionId: "chat-2", title: "Explain the speech queue", folder: "/home/robin/code/murmel", lastActiveMs: now - 90 * MIN, busy: false, ownedByCli: true, model: null },
  ];
}

function lastSegment(folder: string): string {
  const parts = folder.split(/[\\/]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : folder;
}

/** Plays the connecting checklist, then the greeting, for `connect` and `attach`. */
export function connectFlow(ctl: ScenarioControl, conn: ConnInfo): void {
  const at = (ms: number, fn: () => void) => (ms === 0 ? fn() : ctl.later(ms, fn));
  at(0, () => {
    ctl.emit({ type: "conn", conn: { ...conn, dot: "connecting" } });
    ctl.emit({ type: "phase", phase: "connecting", sub: "spawn" });
    ctl.emit({ type: "navigate", screen: "connecting" });
  });
  ["mcp", "voiceRule", "stt", "tts"].forEach((sub, i) =>
    at((i + 1) * CONNECT_STEP_MS, () => ctl.emit({ type: "phase", phase: "connecting", sub })),
  );
  at(5 * CONNECT_STEP_MS, () => {
    ctl.emit({ type: "phase", phase: "connecting", sub: "ready" });
    ctl.emit({ type: "reaction", emotion: "happy", ttlMs: 1200 });
  });
  const greetAt = 5 * CONNECT_STEP_MS + 1200;
  const dur = speechDuration(GREETING);
  at(greetAt, () => {
    ctl.emit({ type: "conn", conn: { ...conn, dot: "ok" } });
    ctl.emit({ type: "transcriptAppend", item: { ...SYS_CONN, text: `Connected to ${conn.agentLabel} · ${conn.how} · ${conn.folder}` } });
    ctl.emit({ type: "phase", phase: "speaking", sub: null });
    ctl.emit({ type: "mic", mic: "live" });
    ctl.emit({ type: "wispCaption", utteranceId: "u-hello", text: GREETING, cut: null });
    ctl.emit({ type: "navigate", screen: "session" });
    const gen = ttsFrames("u-hello", GREETING);
    for (let e = 0; e <= dur; e += TTS_FRAME_MS) {
      const elapsed = e;
      at(elapsed, () => ctl.hot(gen(elapsed)));
    }
  });
  at(greetAt + dur + 300, () => {
    ctl.emit({ type: "transcriptAppend", item: GREET_ITEM });
    ctl.emit({ type: "wispCaption", utteranceId: "u-hello", text: "", cut: null });
    ctl.emit({ type: "phase", phase: "listening", sub: null });
  });
}

function connectConn(args: Record<string, unknown>): ConnInfo {
  const req = (args.request ?? {}) as { agent?: string; folder?: string };
  const agent = req.agent === "opencode" ? "opencode" : (req.agent as ConnInfo["agent"]) ?? "kiro";
  return {
    ...KIRO_CONN,
    agent,
    agentLabel: agent === "opencode" ? "OpenCode" : "Kiro CLI",
    folder: lastSegment(req.folder ?? ""),
  };
}

function attachConn(args: Record<string, unknown>): ConnInfo {
  const req = (args.request ?? {}) as { id?: string };
  const rows = attachable();
  const row = rows.find((r) => r.id === req.id) ?? rows[0];
  return {
    ...KIRO_CONN,
    agent: row.agent,
    agentLabel: row.agent === "opencode" ? "OpenCode" : "Kiro CLI",
    folder: lastSegment(row.folder),
    how: row.reach.kind === "ready" ? row.reach.via : row.how,
    title: row.title,
  };
}

/** Answers of the home, connecting and attach scenarios. */
export function connectCommands(rows: () => AttachableSession[] = attachable) {
  return (cmd: string, args: Record<string, unknown>, ctl: ScenarioControl) => {
    switch (cmd) {
      case "list_attachable":
        return { result: rows() };
      case "list_recent_sessions":
        return { result: recents() };
      case "list_kiro_chats":
        return { result: kiroChats() };
      case "connect":
        connectFlow(ctl, connectConn(args));
        return { result: null };
      case "attach":
        connectFlow(ctl, attachConn(args));
        return { result: null };
      default:
        return undefined;
    }
  };
}

function connecting(): Scenario {
  const s = new CueScript();
  s.emit({ type: "conn", conn: { ...KIRO_CONN, dot: "connecting" } }, { type: "phase", phase: "connecting", sub: "spawn" }, { type: "navigate", screen: "connecting" });
  for (const sub of ["mcp", "voiceRule", "stt", "tts"]) s.wait(CONNECT_STEP_MS).emit({ type: "phase", phase: "connecting", sub });
  s.wait(CONNECT_STEP_MS).emit({ type: "phase", phase: "connecting", sub: "ready" }, { type: "reaction", emotion: "happy", ttlMs: 1400 });
  return {
    id: "connecting",
    title: "The connecting checklist runs to ready",
    scene: 8,
    snapshot: homeScene({ phase: "connecting", sub: "spawn", conn: { ...KIRO_CONN, dot: "connecting" }, screen: "connecting" }),
    cues: s.cues,
    loopAfterMs: 3000,
    onCommand: connectCommands(),
  };
}

function unhealthyRows(): AttachableSession[] {
  return attachable().map((r) =>
    r.agent === "opencode" && r.reach.kind === "ready" ? { ...r, reach: { kind: "needsSetup", remedy: "openCodeServiceDown" } } : r,
  );
}

export const scenarios: Scenario[] = [
  { id: "home-full", title: "Home with live and recent sessions", scene: 7, snapshot: homeScene(), cues: [], onCommand: connectCommands() },
  connecting(),
  {
    id: "connecting-failed",
    title: "Connecting stopped at the session step",
    scene: 8,
    snapshot: homeScene({
      phase: "connecting",
      sub: "fail:session:Kiro needs you to sign in — run kiro-cli login",
      conn: { ...KIRO_CONN, dot: "err" },
      screen: "connecting",
    }),
    cues: [],
  },
  { id: "attach", title: "Attach: one row per reachability", scene: 26, snapshot: homeScene({ screen: "attach" }), cues: [], onCommand: connectCommands() },
  {
    id: "attach-unhealthy",
    title: "Attach while OpenCode's service is unhealthy",
    scene: 26,
    snapshot: homeScene({ screen: "attach" }),
    cues: [
      {
        at: 0,
        kind: "event",
        event: {
          type: "banner",
          banner: {
            title: "OpenCode’s background service isn’t healthy",
            text: "Sessions of OpenCode can't be attached until the service answers again.",
            actions: [{ id: "restart", label: "Restart service" }],
            key: "opencode.serviceUnhealthy",
          },
        },
      },
    ],
    onCommand: connectCommands(unhealthyRows),
  },
  {
    id: "attach-empty",
    title: "Attach with nothing to attach",
    scene: 26,
    snapshot: homeScene({ screen: "attach" }),
    cues: [],
    onCommand: (cmd) => (cmd === "list_attachable" || cmd === "list_recent_sessions" || cmd === "list_kiro_chats" ? { result: [] } : undefined),
  },
];
