// The main page's one record in local storage: the last agent, folder and request. It comes back from
// storage that anything could have written, so it is shape-checked; anything else counts as none.
import type { AgentBrand, AttachRequest, ConnectRequest, ConnHow } from "../types/records";

export const REMEMBERED_KEY = "mrm.connect.v1";
/** A stored record longer than this is not read (it cannot be ours). */
export const REMEMBERED_MAX_CHARS = 16_384;

export type LastRequest = { kind: "connect"; req: ConnectRequest } | { kind: "attach"; req: AttachRequest };

export interface RememberedConnection {
  agent: AgentBrand;
  folder: string;
  last?: LastRequest;
}

const BRANDS: readonly AgentBrand[] = ["kiro", "opencode", "claude", "cursor"];
const HOWS: readonly ConnHow[] = ["native-acp", "mrm-wrapper", "click-to-type", "server-api", "ide-hook"];

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isBrand = (v: unknown): v is AgentBrand => typeof v === "string" && (BRANDS as string[]).includes(v);
const optString = (v: unknown) => v === undefined || v === null || typeof v === "string";

function connectRequest(v: unknown): ConnectRequest | null {
  if (!isRecord(v) || !isBrand(v.agent) || typeof v.folder !== "string" || !optString(v.resumeSessionId)) return null;
  if (v.continueChat !== undefined && typeof v.continueChat !== "boolean") return null;
  const req: ConnectRequest = { agent: v.agent, folder: v.folder, resumeSessionId: (v.resumeSessionId as string | null) ?? null };
  if (v.continueChat !== undefined) req.continueChat = v.continueChat as boolean;
  return req;
}

function attachRequest(v: unknown): AttachRequest | null {
  if (!isRecord(v) || typeof v.id !== "string" || typeof v.how !== "string" || !(HOWS as string[]).includes(v.how)) return null;
  if (!optString(v.folder)) return null;
  return { id: v.id, how: v.how as ConnHow, folder: (v.folder as string | null | undefined) ?? null };
}

/** The record when it has our shape; none otherwise. */
export function parseRemembered(text: string | null): RememberedConnection | null {
  if (text === null || text.length > REMEMBERED_MAX_CHARS) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(v) || !isBrand(v.agent) || typeof v.folder !== "string") return null;
  const out: RememberedConnection = { agent: v.agent, folder: v.folder };
  if (v.last !== undefined) {
    const last = v.last;
    if (!isRecord(last)) return null;
    if (last.kind === "connect") {
      const req = connectRequest(last.req);
      if (!req) return null;
      out.last = { kind: "connect", req };
    } else if (last.kind === "attach") {
      const req = attachRequest(last.req);
      if (!req) return null;
      out.last = { kind: "attach", req };
    } else return null;
  }
  return out;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadRemembered(): RememberedConnection | null {
  try {
    return parseRemembered(storage()?.getItem(REMEMBERED_KEY) ?? null);
  } catch {
    return null;
  }
}

export function saveRemembered(r: RememberedConnection): void {
  try {
    storage()?.setItem(REMEMBERED_KEY, JSON.stringify(r));
  } catch {
    // Storage full or refused: the form starts empty next time.
  }
}

/** `fallback` is the agent offered when none is remembered. */
export function rememberedForm(fallback: AgentBrand = "kiro"): { agent: AgentBrand; folder: string } {
  const r = loadRemembered();
  return { agent: r?.agent ?? fallback, folder: r?.folder ?? "" };
}

export function rememberConnect(req: ConnectRequest): void {
  saveRemembered({ agent: req.agent, folder: req.folder, last: { kind: "connect", req } });
}

export function rememberAttach(req: AttachRequest): void {
  const r = loadRemembered() ?? { agent: "kiro", folder: "" };
  saveRemembered({ ...r, last: { kind: "attach", req } });
}

export function lastRequest(): LastRequest | null {
  return loadRemembered()?.last ?? null;
}
