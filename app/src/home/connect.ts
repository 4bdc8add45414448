// Connecting, and the lists the home, attach and rail share.
import { useCallback, useEffect, useState } from "react";
import { useBridge } from "../bridge/context";
import { isCmdError, type Bridge } from "../bridge/types";
import { isShell } from "../bridge/shell";
import { sessionStore, useSession } from "../store/session";
import { shownScreen, useView, viewActions, viewStore } from "../store/view";
import type { AgentBrand, AttachableSession, ConnectRequest, KiroChatRow, RecentSession } from "../types/records";
import { rememberConnect } from "./remembered";

export const agentLabels: Record<AgentBrand, string> = {
  kiro: "Kiro CLI",
  opencode: "OpenCode",
  claude: "Claude Code",
  cursor: "Cursor CLI",
  other: "Agent",
};

/** The name a recent session shows: an agent of no brand keeps the one it gave for itself. */
export function recentLabel(r: { agent: AgentBrand; agentLabel?: string | null }): string {
  return r.agentLabel || agentLabels[r.agent];
}

/** The agent to connect to resume a recent session: an agent of no brand is started the way it was. */
export function resumeAgent(r: { agent: AgentBrand; startedAs?: AgentBrand | null }): AgentBrand {
  return r.startedAs ?? r.agent;
}

export function agentLabel(agent: string): string {
  return (agentLabels as Record<string, string>)[agent] ?? agent;
}

const failText = (e: unknown) => (isCmdError(e) ? e.message : e instanceof Error ? e.message : String(e));

/** One connect at a time; a failure is shown on the home screen. Never throws. */
export async function runConnect(
  bridge: Bridge,
  agent: AgentBrand,
  folder: string,
  resumeSessionId?: string | null,
  options?: { continueChat?: boolean },
): Promise<void> {
  if (viewStore.getState().connectBusy) return;
  const request: ConnectRequest = { agent, folder: folder.trim(), resumeSessionId: resumeSessionId ?? null };
  if (options?.continueChat) request.continueChat = true;
  viewActions.setConnectError(null);
  rememberConnect(request);
  viewActions.setConnectBusy(true);
  try {
    await bridge.invoke("connect", { request });
    viewActions.setConnectError(null);
    viewActions.close();
  } catch (e) {
    viewActions.setConnectError(failText(e));
    const session = sessionStore.getState();
    if (shownScreen(session, viewStore.getState()) !== "home") viewActions.open("home", session.navCount);
  } finally {
    viewActions.setConnectBusy(false);
  }
}

export function useConnect() {
  const bridge = useBridge();
  const busy = useView((v) => v.connectBusy);
  const connect = useCallback(
    (agent: AgentBrand, folder: string, resumeSessionId?: string | null, options?: { continueChat?: boolean }) =>
      runConnect(bridge, agent, folder, resumeSessionId, options),
    [bridge],
  );
  return { connect, busy };
}

function logListFailure(cmd: string, e: unknown): void {
  if (isCmdError(e) && e.kind === "notWired") return;
  console.warn(`${cmd} failed`, failText(e));
}

export function useRecentSessions({ includeAttachable, refreshKey = "" }: { includeAttachable: boolean; refreshKey?: string }): RecentSession[] {
  const bridge = useBridge();
  const [list, setList] = useState<RecentSession[]>([]);
  useEffect(() => {
    let alive = true;
    bridge
      .invoke<RecentSession[]>("list_recent_sessions", { includeAttachable })
      .then((r) => alive && setList(Array.isArray(r) ? r : []))
      .catch((e) => {
        if (!alive) return;
        setList([]);
        logListFailure("list_recent_sessions", e);
      });
    return () => {
      alive = false;
    };
  }, [bridge, includeAttachable, refreshKey]);
  return list;
}

/**
 * Changes when the listed sessions may have: a session started, ended or was replaced, or the window was
 * shown again (what ran in a terminal meanwhile is not announced). A key for the lists' `refreshKey`.
 */
export function useSessionsKey(): string {
  const conn = useSession((s) => s.conn);
  const ended = useSession((s) => s.phase === "ended");
  const [shown, setShown] = useState(0);
  // Every hidden-to-shown change counts, also two that reach the store in one render.
  useEffect(() => viewStore.subscribe((v, prev) => prev.hidden && !v.hidden && setShown((n) => n + 1)), []);
  return `${conn?.agent}|${conn?.how}|${conn?.sessionId}|${ended}|${shown}`;
}

export function useKiroChats(refreshKey = ""): KiroChatRow[] {
  const bridge = useBridge();
  const [list, setList] = useState<KiroChatRow[]>([]);
  useEffect(() => {
    let alive = true;
    bridge
      .invoke<KiroChatRow[]>("list_kiro_chats")
      .then((r) => alive && setList(Array.isArray(r) ? r : []))
      .catch((e) => {
        if (!alive) return;
        setList([]);
        logListFailure("list_kiro_chats", e);
      });
    return () => {
      alive = false;
    };
  }, [bridge, refreshKey]);
  return list;
}

export async function loadAttachable(bridge: Bridge, folder?: string | null): Promise<{ list: AttachableSession[]; error: string | null }> {
  try {
    const r = await bridge.invoke<AttachableSession[]>("list_attachable", folder !== undefined ? { folder } : undefined);
    return { list: Array.isArray(r) ? r : [], error: null };
  } catch (e) {
    return { list: [], error: isCmdError(e) && e.kind === "notWired" ? null : failText(e) };
  }
}

export function useAttachable(folder?: string | null, refreshKey = "") {
  const bridge = useBridge();
  const [state, setState] = useState<{ list: AttachableSession[] | null; error: string | null }>({ list: null, error: null });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let alive = true;
    void loadAttachable(bridge, folder).then((r) => alive && setState(r));
    return () => {
      alive = false;
    };
  }, [bridge, folder, round, refreshKey]);
  const refresh = useCallback(() => setRound((n) => n + 1), []);
  return { list: state.list, error: state.error, refresh };
}

/** The shell's folder chooser; none outside the shell or when the user cancels. */
export async function pickFolder(bridge: Bridge, title: string, currentFolder: string): Promise<string | null> {
  if (!isShell()) return null;
  const options: Record<string, unknown> = { directory: true, multiple: false, title };
  if (currentFolder !== "") options.defaultPath = currentFolder;
  const r = await bridge.invoke<unknown>("plugin:dialog|open", { options });
  if (Array.isArray(r)) return typeof r[0] === "string" ? r[0] : null;
  return typeof r === "string" ? r : null;
}
