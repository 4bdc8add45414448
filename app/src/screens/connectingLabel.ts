import { agentLabels } from "../home/connect";
import { lastRequest } from "../home/remembered";
import type { AgentBrand, ConnInfo, ConnectTarget } from "../types/records";

/**
 * Who is being connected: the connection's agent, else what the application says it connects
 * (whoever asked for it), else this page's last connect request, else Kiro.
 */
export function connectingLabel(conn: ConnInfo | null, target: ConnectTarget | null = null): { brand: AgentBrand; label: string } {
  if (conn) return { brand: conn.agent, label: conn.agentLabel };
  if (target) return { brand: target.agent, label: target.agentLabel || agentLabels[target.agent] };
  const last = lastRequest();
  const brand = last?.kind === "connect" ? last.req.agent : "kiro";
  return { brand, label: agentLabels[brand] };
}
