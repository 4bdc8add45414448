// The progress of a connection as a five-row checklist, with Retry, Open log and Cancel on failure.
import { useState } from "react";
import { useBridge } from "../bridge/context";
import { Icon } from "../icons/Icon";
import { lastRequest, type LastRequest } from "../home/remembered";
import { voiceDisplayName } from "../panels/catalogue";
import { PersonaView } from "../persona/PersonaView";
import { useSettings } from "../settings/hooks";
import { errorText } from "../settings/view";
import { CONNECT_FAIL } from "../status/statusTable";
import { useStatus } from "../status/useStatus";
import { sessionStore, useSession } from "../store/session";
import { viewActions } from "../store/view";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import { cn } from "../util/cn";
import { Spinner } from "../controls/controls";
import { useMediaQuery } from "../util/mediaQuery";
import { useScrollEdges } from "../util/scrollEdges";
import type { ConnectRequest, ConnectTarget } from "../types/records";
import { connectingLabel } from "./connectingLabel";

const H = Texts.home;
/** A window this low (900×600 and the like) draws Wisp smaller, so the heading, the checklist and a
 *  failure's buttons fit under it. */
const LOW_WINDOW = "(max-height: 680px)";
const LOW_PERSONA = 140;
export const connectSteps = ["spawn", "session", "voiceRule", "stt", "tts"] as const;
export type StepState = "todo" | "run" | "ok" | "fail";

export interface Checklist {
  states: StepState[];
  failed: { step: string; message: string } | null;
  done: boolean;
}

export function checklistStates(sub: string | null): Checklist {
  const mark = (at: number, state: StepState): StepState[] =>
    connectSteps.map((_, i) => (i < at ? "ok" : i === at ? state : "todo"));
  if (sub === "ready") return { states: connectSteps.map(() => "ok"), failed: null, done: true };
  const fail = sub !== null ? CONNECT_FAIL.exec(sub) : null;
  if (fail) {
    const at = Math.max(0, (connectSteps as readonly string[]).indexOf(fail[1]));
    return { states: mark(at, "fail"), failed: { step: connectSteps[at], message: fail[2] }, done: false };
  }
  const at = sub === "mcp" ? 1 : Math.max(0, (connectSteps as readonly string[]).indexOf(sub ?? ""));
  return { states: mark(at, "run"), failed: null, done: false };
}

/**
 * The sub the checklist follows: the phase's while connecting, and a connect's failure, which the
 * application reports with the phase offline once the agent could not be started.
 */
export function connectingSub(phase: string, sub: string | null): string | null {
  if (phase === "connecting") return sub;
  return phase === "offline" && sub?.startsWith("fail:") ? sub : null;
}

/** The request that connects `target` again: a connect for a start or a resume, an attach else. */
export function retryOf(target: ConnectTarget): LastRequest | null {
  if (target.way === "attach") {
    if (!target.sessionId || !target.route) return null;
    return { kind: "attach", req: { id: target.sessionId, how: target.route, folder: target.folder || null } };
  }
  const req: ConnectRequest = { agent: target.agent, folder: target.folder, resumeSessionId: target.sessionId ?? null };
  if (target.continueChat) req.continueChat = true;
  return { kind: "connect", req };
}

function Mark({ state }: { state: StepState }) {
  if (state === "run") return <Spinner size={16} />;
  return <Icon name={state === "ok" ? "check" : state === "fail" ? "x" : "clock"} size={16} className={state === "fail" ? "text-red" : undefined} />;
}

export function ConnectingScreen() {
  const bridge = useBridge();
  const conn = useSession((s) => s.conn);
  const target = useSession((s) => s.connecting);
  const phase = useSession((s) => s.phase);
  const rawSub = useSession((s) => s.sub);
  const engine = useSession((s) => s.engine);
  const settings = useSettings();
  const status = useStatus();
  const [retryError, setRetryError] = useState<string | null>(null);
  const low = useMediaQuery(LOW_WINDOW);
  const { brand, label } = connectingLabel(conn, target);
  const list = checklistStates(connectingSub(phase, rawSub));
  const reasonBox = useScrollEdges<HTMLParagraphElement>(list.failed?.message);
  const emotion = list.failed ? "sad" : list.done ? "happy" : status.emotion;
  const C = H.connect.steps;
  const ruleOn = brand === "opencode" ? settings.agents.opencode.voiceRule : settings.agents.kiro.voiceRule;
  const rows = [
    (() => {
      const [a, code, b] = C.spawn(brand === "opencode" ? "opencode acp" : "kiro-cli acp");
      return (
        <>
          {a}
          <code>{code}</code>
          {b}
        </>
      );
    })(),
    <>{rawSub === "mcp" ? C.sessionSlow : C.session}</>,
    ruleOn ? (
      <>
        {C.voiceRule.before}
        <code>{C.voiceRule.code}</code>
        {C.voiceRule.after}
      </>
    ) : (
      <>{C.voiceRulePerTurn}</>
    ),
    <>{C.stt(engine.latencyMs)}</>,
    <>{C.tts(engine.voice ?? voiceDisplayName(settings.tts.engine, settings.tts.voice))}</>,
  ];
  const retry = async () => {
    setRetryError(null);
    // What the application says it connected, whoever asked; this page's own last request only
    // when it has said nothing yet.
    const last = target ? retryOf(target) : lastRequest();
    if (!last) return;
    try {
      await bridge.invoke(last.kind, { request: last.req });
    } catch (e) {
      setRetryError(errorText(e));
    }
  };
  // An agent's program that is not there: Retry alone would fail the same way for ever.
  const missing = list.failed?.step === "spawn" && list.failed.message.endsWith(" was not found");
  const openAgents = () => {
    viewActions.setSettingsTab("agents");
    viewActions.open("settings", sessionStore.getState().navCount);
  };
  const cancel = () => {
    void bridge.invoke("disconnect").catch(() => {});
    viewActions.open("home", sessionStore.getState().navCount);
  };
  return (
    // Centred by its margins, so a column taller than the window scrolls from its top (Wisp and the
    // heading stay reachable) and a long agent name or error wraps inside the padding. The column is
    // no taller than the screen: a long failure reason scrolls in its own box, so the buttons under
    // it stay in view.
    <div className="ink-field flex h-full flex-col overflow-y-auto px-8 py-8 [@media(max-height:760px)]:py-4">
      <div className="m-auto flex max-h-full min-h-0 w-full max-w-[760px] flex-col items-center gap-6 [@media(max-height:760px)]:gap-4">
        <PersonaView emotion={emotion} tone="brand" size={low ? LOW_PERSONA : 220} className="shrink-0" />
        <h1 tabIndex={-1} className={cn("max-w-full shrink-0 text-center text-[40px] break-words text-ink outline-none", low && "text-[32px]")}>
          {list.failed ? H.connectFailed(label) : H.connecting(label)}
        </h1>
        <ol aria-label={H.connect.checklist} aria-live="polite" className="mrm-inline flex min-w-[340px] shrink-0 flex-col gap-2 bg-ink/90 p-4">
          {connectSteps.map((id, i) => (
            <li
              key={id}
              data-step={id}
              data-state={list.states[i]}
              className={cn("flex items-center gap-3 font-mono text-[12px] text-paper transition-opacity duration-300", list.states[i] === "todo" && "opacity-60")}
            >
              <Mark state={list.states[i]} />
              <span>{rows[i]}</span>
              <span className="sr-only"> · {H.connect.state[list.states[i]]}</span>
            </li>
          ))}
        </ol>
        {list.failed && (
          <div role="alert" className="flex min-h-0 max-w-[620px] flex-col items-center gap-3 text-center text-ink">
            {/* At least two lines show; the rest of a long reason scrolls. */}
            <p ref={reasonBox} data-reason tabIndex={0} className="mrm-fade-y max-w-full min-h-[2lh] overflow-y-auto text-[14px] break-words outline-offset-2">
              <b>{H.connect.failed}</b>
              {list.failed.message !== "" && ` · ${list.failed.message}`}
            </p>
            {missing && <p className="max-w-full shrink-0 text-[13px]">{H.connect.notInstalled}</p>}
            <div className="flex shrink-0 flex-wrap justify-center gap-2">
              {missing && (
                <Button variant="ink" size="ink-sm" className="border-ink text-ink" onClick={openAgents}>
                  {H.connect.agentSettings}
                </Button>
              )}
              <Button variant="ink" size="ink-sm" className="border-ink text-ink" onClick={() => void retry()}>
                {H.connect.retry}
              </Button>
              <Button variant="ink" size="ink-sm" className="border-ink text-ink" onClick={() => void bridge.invoke("open_log").catch((e) => setRetryError(errorText(e)))}>
                {H.connect.openLog}
              </Button>
              <Button variant="ink-ghost" size="ink-sm" className="text-ink" onClick={cancel}>
                {H.connect.cancel}
              </Button>
            </div>
            {retryError && <p className="max-w-full shrink-0 font-mono text-[12px] break-words">{retryError}</p>}
          </div>
        )}
      </div>
    </div>
  );
}
