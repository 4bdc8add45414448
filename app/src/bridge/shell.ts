// The desktop shell defines this object on the window before any page script runs.
export interface ShellInfo {
  /** Our loopback origin, e.g. "http://127.0.0.1:41234". */
  origin: string;
  /** This window's secret; sent only as the first frame on the socket. */
  token: string;
}

export const SHELL_GLOBAL = "__MURMEL_SHELL__";

export function shellInfo(): ShellInfo | null {
  if (typeof window === "undefined") return null;
  const info = (window as unknown as Record<string, unknown>)[SHELL_GLOBAL];
  if (typeof info !== "object" || info === null) return null;
  const { origin, token } = info as Partial<ShellInfo>;
  if (typeof origin !== "string" || typeof token !== "string") return null;
  return { origin, token };
}

/** True when the page runs inside the desktop shell. */
export function isShell(): boolean {
  return shellInfo() !== null;
}

/** ws://host:port/ipc for our http origin. */
export function ipcUrl(origin: string): string {
  const url = new URL(origin);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  url.pathname = "/ipc";
  url.search = "";
  url.hash = "";
  return url.toString();
}
