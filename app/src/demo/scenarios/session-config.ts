import type { AgentConfigOption, AgentConfigValue, RecentSession } from "../../types/records";
import type { Scenario, ScenarioControl } from "../scenario";
import { KIRO_CONN, minute, sessionScene } from "../scenes";
import { conv } from "./session-story";

const OPENCODE_CONN = { ...KIRO_CONN, agent: "opencode" as const, agentLabel: "OpenCode", how: "server-api" as const };

const groupOf = (value: string) => (value.includes("/") ? value.slice(0, value.indexOf("/")) : null);
const v = (value: string, name: string): AgentConfigValue => ({ value, name, group: groupOf(value) });

const MODELS: AgentConfigValue[] = [
  v("opencode/big-pickle", "Big Pickle"),
  v("opencode/grok-code", "Grok Code Fast"),
  v("opencode/qwen3-coder", "Qwen3 Coder"),
  v("opencode/kimi-k2", "Kimi K2"),
  v("openrouter/deepseek-v3.1", "DeepSeek V3.1"),
  v("openrouter/glm-4.6", "GLM 4.6"),
  v("openrouter/gpt-oss-120b", "gpt-oss 120B"),
  v("openrouter/mistral-medium", "Mistral Medium"),
  v("anthropic/claude-sonnet-4-5", "Claude Sonnet 4.5"),
  v("anthropic/claude-opus-4-1", "Claude Opus 4.1"),
  v("anthropic/claude-haiku-4-5", "Claude Haiku 4.5"),
  v("anthropic/claude-3-7-sonnet", "Claude 3.7 Sonnet"),
];

function options(models: AgentConfigValue[]): AgentConfigOption[] {
  return [
    { id: "model", kind: "model", name: "Model", current: models[0].value, values: models },
    { id: "effort", kind: "effort", name: "Effort", current: "default", values: [v("low", "Low"), v("default", "Default"), v("high", "High")] },
    { id: "mode", kind: "mode", name: "Mode", current: "build", values: [v("build", "Build"), v("plan", "Plan")] },
  ];
}

const PROVIDERS = ["opencode", "openrouter", "anthropic", "openai", "google"];
const MANY: AgentConfigValue[] = Array.from({ length: 450 }, (_, i) => v(`${PROVIDERS[i % 5]}/model-${i}`, `Model ${i}`));

const RECENTS: RecentSession[] = [
  { agent: "opencode", folder: "/home/robin/code/atlas", sessionId: "ses_a1", title: "Migrate the billing tables", lastUsedMs: minute(-30), agentLabel: null, startedAs: null },
  { agent: "kiro", folder: "/home/robin/code/murmel", sessionId: "ses_k2", title: "Rate limiting for login", lastUsedMs: minute(-90), agentLabel: null, startedAs: null },
  { agent: "kiro", folder: "/home/robin/code/murmel", sessionId: "ses_k3", title: null, lastUsedMs: minute(-60 * 26), agentLabel: null, startedAs: null },
  { agent: "opencode", folder: "/home/robin/code/notes", sessionId: "ses_a4", title: "Search index", lastUsedMs: minute(-60 * 72), agentLabel: null, startedAs: null },
];

function commands(cmd: string, _args: Record<string, unknown>, ctl: ScenarioControl) {
  if (cmd === "list_recent_sessions") return { result: RECENTS };
  if (cmd === "connect") {
    ctl.emit({ type: "phase", phase: "connecting", sub: "spawn" });
    ctl.emit({ type: "navigate", screen: "connecting" });
    return { result: new Promise((ok) => ctl.later(500, () => ok(null))) };
  }
  return undefined;
}

export const scenarios: Scenario[] = [
  {
    id: "session-models",
    title: "OpenCode with model, effort and mode options",
    snapshot: sessionScene({ conn: OPENCODE_CONN, transcript: conv(1), agentConfig: options(MODELS) }),
    cues: [],
    onCommand: commands,
  },
  {
    id: "session-models-many",
    title: "OpenCode with 450 models",
    snapshot: sessionScene({ conn: OPENCODE_CONN, transcript: conv(1), agentConfig: options(MANY) }),
    cues: [],
    onCommand: commands,
  },
  {
    id: "session-modes-only",
    title: "Kiro with only a mode option",
    snapshot: sessionScene({
      transcript: conv(1),
      agentConfig: [{ id: "mode", kind: "mode", name: "Mode", current: "vibe", values: [v("vibe", "Vibe"), v("spec", "Spec")] }],
    }),
    cues: [],
    onCommand: commands,
  },
];
