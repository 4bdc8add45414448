import { agentLabels } from "../home/connect";
import { lastRequest } from "../home/remembered";
import type { AgentBrand, ConnInfo } from "../types/records";

/** Who is being connected: the connection's agent, else the last connect request's, else Kiro. */
export function connectingLabel(conn: ConnInfo | null): { brand: AgentBrand; label: string } {
  if (conn) return { brand: conn.agent, label: conn.agentLabel };
  const last = lastRequest();
  const brand = last?.kind === "connect" ? last.req.agent : "kiro";
  return { brand, label: agentLabels[brand] };
}
