// A read-only look at a session's past turns before resuming or attaching it.
import { useEffect, useState } from "react";
import { useBridge } from "../bridge/context";
import { AgentBadge, Icon } from "../icons/Icon";
import { useSettings, useSettingsPatch } from "../settings/hooks";
import { errorText } from "../settings/view";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { AgentBrand, PreviewTurn, SessionPreview } from "../types/records";
import { cn } from "../util/cn";
import { ModalDialog, ModalDialogContent, ModalDialogDescription, ModalDialogFooter, ModalDialogHeader, ModalDialogTitle } from "../util/ModalDialog";
import { Spinner } from "../controls/controls";
import { agentLabel } from "./connect";

export interface PreviewTarget {
  sessionId: string;
  agent: AgentBrand;
  /** An agent of no brand: the agent that starts it again. */
  startedAs?: AgentBrand | null;
  agentLabel?: string | null;
  folder: string;
  title: string | null;
  busy: boolean;
  isStoreChat?: boolean;
  /** Why Resume cannot run for this entry; it is then disabled with this as its tooltip. */
  blockedReason?: string | null;
}

export const PREVIEW_TEXT = {
  untitled: "Untitled Session",
  working: "· Working",
  caption: "Session Transcript (Read-Only Preview)",
  count: (n: number) => `${n} message${n === 1 ? "" : "s"}`,
  loading: "Inspecting session turns…",
  failed: "Could not load session preview",
  you: "You",
  emptyA: "No previous messages recorded for this session yet.",
  emptyB: "Connect with voice below to start interacting.",
  close: "Close",
  resume: "Resume",
};

export function SessionPreviewDialog({
  target,
  onClose,
  onTalk,
}: {
  target: PreviewTarget | null;
  onClose: () => void;
  onTalk: (t: PreviewTarget) => void;
}) {
  const bridge = useBridge();
  const s = useSettings();
  const { patch } = useSettingsPatch();
  const [state, setState] = useState<{ turns: PreviewTurn[] | null; error: string | null; note?: string | null }>({ turns: null, error: null });
  const [shown, setShown] = useState<PreviewTarget | null>(target);
  if (target && target !== shown) setShown(target);
  useEffect(() => {
    if (!target) return;
    let alive = true;
    setState({ turns: null, error: null });
    bridge
      .invoke<SessionPreview>("get_session_preview", { agent: target.agent, sessionId: target.sessionId, folder: target.folder === "" ? null : target.folder })
      .then(
        (r) => alive && setState({ turns: Array.isArray(r?.turns) ? r.turns : [], error: null, note: typeof r?.note === "string" ? r.note : null }),
        (e) => alive && setState({ turns: null, error: errorText(e) }),
      );
    return () => {
      alive = false;
    };
  }, [bridge, target]);
  const t = target ?? shown;
  const label = t ? t.agentLabel || agentLabel(t.agent) : "";
  const title = t?.title || PREVIEW_TEXT.untitled;
  const ideOn = !!t && s.agents.kiro.ideVoice && s.agents.kiro.ideChat === t.sessionId;
  const blocked = t ? (t.busy ? Texts.home.chats.busy : (t.blockedReason ?? null)) : null;
  const C = Texts.home.chats;
  return (
    <ModalDialog open={target !== null} onOpenChange={(o) => !o && onClose()}>
      <ModalDialogContent className="flex max-h-[85vh] max-w-[620px] flex-col p-6">
        {t && (
          <>
            <ModalDialogHeader className="flex-row items-center gap-3 border-b border-line pb-3">
              <AgentBadge agent={t.agent} size={32} />
              <div className="min-w-0">
                <ModalDialogTitle className="font-display text-[18px] font-bold">
                  {title}
                  {t.busy && <span className="ml-2 font-mono text-[10.5px] tracking-[0.08em] text-violet uppercase">{PREVIEW_TEXT.working}</span>}
                </ModalDialogTitle>
                <ModalDialogDescription>
                  {label} · {t.folder}
                </ModalDialogDescription>
              </div>
            </ModalDialogHeader>
            <div className="min-h-0 flex-1 overflow-y-auto">
              <div className="mb-2 flex justify-between font-mono text-[11px] text-faint uppercase">
                <span>{PREVIEW_TEXT.caption}</span>
                {state.turns && <span>{PREVIEW_TEXT.count(state.turns.length)}</span>}
              </div>
              {state.error !== null ? (
                <div className="flex flex-col gap-1 py-4">
                  <span className="flex items-center gap-2 font-semibold">
                    <Icon name="alert" size="s" className="text-amber" />
                    {PREVIEW_TEXT.failed}
                  </span>
                  <span className="text-[12.5px] text-muted-foreground">{state.error}</span>
                </div>
              ) : state.turns === null ? (
                <p className="flex items-center gap-2 py-4 text-[13px] text-muted-foreground">
                  <Spinner /> {PREVIEW_TEXT.loading}
                </p>
              ) : state.turns.length === 0 && state.note ? (
                // No failure: this agent keeps the session's history to itself.
                <p data-testid="preview-note" className="py-4 text-[13px] text-muted-foreground">
                  {state.note}
                </p>
              ) : state.turns.length === 0 ? (
                <div className="py-4 text-[13px] text-muted-foreground">
                  <p>{PREVIEW_TEXT.emptyA}</p>
                  <p>{PREVIEW_TEXT.emptyB}</p>
                </div>
              ) : (
                <div className="flex flex-col gap-2">
                  {state.turns.map((turn, i) => {
                    const you = turn.role.toLowerCase() === "user";
                    return (
                      <div key={i} className={cn("border border-line p-3 text-[13px]", you ? "bg-panel-2" : "bg-panel")}>
                        <div className={cn("mb-1 font-semibold", you ? "text-blue-text" : "text-violet")}>{you ? PREVIEW_TEXT.you : label}</div>
                        <div className="whitespace-pre-wrap">{turn.text}</div>
                      </div>
                    );
                  })}
                </div>
              )}
            </div>
            <ModalDialogFooter className="-mx-6 -mb-6 justify-between sm:justify-between">
              <span className="flex gap-2">
                <Button variant="ghost" onClick={onClose}>
                  {PREVIEW_TEXT.close}
                </Button>
                {t.agent === "kiro" && (
                  <Button
                    variant="ink"
                    size="ink-sm"
                    aria-pressed={ideOn}
                    title={C.ideHint}
                    aria-label={ideOn ? C.ideOnLabel(title) : C.ideLabel(title)}
                    onClick={() =>
                      void patch(ideOn ? { agents: { kiro: { ideChat: null } } } : { agents: { kiro: { ideVoice: true, ideChat: t.sessionId } } })
                    }
                  >
                    <Icon name="link" size="s" />
                    {ideOn ? C.ideOn : C.ide}
                  </Button>
                )}
              </span>
              <span title={blocked ?? undefined}>
                <Button
                  variant="primary"
                  size="ink-md"
                  disabled={blocked !== null}
                  onClick={() => {
                    onTalk(t);
                    onClose();
                  }}
                >
                  <Icon name="mic" size="s" />
                  {PREVIEW_TEXT.resume}
                </Button>
              </span>
            </ModalDialogFooter>
          </>
        )}
      </ModalDialogContent>
    </ModalDialog>
  );
}
