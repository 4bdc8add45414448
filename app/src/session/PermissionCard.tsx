// A pending permission request on the stage, answered with a click; after the answer the card shows
// the outcome for a moment.
import { type FocusEvent, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useBridge } from "../bridge/context";
import { Icon } from "../icons/Icon";
import type { IconName } from "../icons/glyphs";
import { useSettings } from "../settings/hooks";
import { useSession, voiceOff } from "../store/session";
import { viewStore } from "../store/view";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { PermItem, PermissionRequest, PermOption, PermState, PermVia, TranscriptItem } from "../types/records";
import { cn } from "../util/cn";
import { folderBaseName } from "../util/paths";

const P = Texts.session.perm;
/** How long an answered card stays up with its outcome. */
export const OUTCOME_HOLD_MS = 1600;

export interface Outcome {
  state: Exclude<PermState, "waiting" | "withdrawn">;
  via: PermVia | null;
  heard: string | null;
}

export function cardAnswerOptions(options: readonly PermOption[]) {
  const first = (kind: PermOption["kind"]) => options.find((o) => o.kind === kind);
  return { deny: first("reject_once") ?? first("reject_always"), always: first("allow_always"), once: first("allow_once") };
}

/** The answer the transcript recorded for a request, once it is no longer waiting. */
export function outcomeOf(transcript: readonly TranscriptItem[], requestId: string): Outcome | null {
  return outcomeOfRecord(permRecordOf(transcript, requestId));
}

/** The transcript's record of a request, kept by identity while it does not change. */
function permRecordOf(transcript: readonly TranscriptItem[], requestId: string): PermItem | null {
  for (let i = transcript.length - 1; i >= 0; i--) {
    const it = transcript[i];
    if (it.t === "perm" && it.requestId === requestId) return it;
  }
  return null;
}

function outcomeOfRecord(it: PermItem | null): Outcome | null {
  // A withdrawn request was never answered: its card just goes.
  if (!it || it.state === "waiting" || it.state === "withdrawn") return null;
  return { state: it.state, via: it.via ?? null, heard: it.heard ?? null };
}

export function PermissionSlot({ agent, onShown }: { agent: string; onShown?: (shown: boolean) => void }) {
  const bridge = useBridge();
  const pending = useSession((s) => s.permission);
  const riskyNeedsClick = useSettings().permissions.riskyNeedsClick;
  const off = useSession(voiceOff);
  const [held, setHeld] = useState<PermissionRequest | null>(null);
  const seen = useRef<PermissionRequest | null>(null);

  useLayoutEffect(() => {
    if (pending) {
      seen.current = pending;
      setHeld(null);
    } else if (seen.current) {
      setHeld(seen.current);
      seen.current = null;
    }
  }, [pending]);
  useEffect(() => {
    if (!held) return;
    const t = setTimeout(() => setHeld(null), OUTCOME_HOLD_MS);
    return () => clearTimeout(t);
  }, [held]);

  // Only the held request's record, so the slot does not draw again on every event of the turn.
  const heldRecord = useSession((s) => (held ? permRecordOf(s.transcript, held.requestId) : null));
  const heldOutcome = useMemo(() => outcomeOfRecord(heldRecord), [heldRecord]);
  const request = pending ?? (heldOutcome ? held : null);
  const outcome = pending ? null : heldOutcome;
  const shown = request !== null;
  useEffect(() => onShown?.(shown), [shown, onShown]);
  if (!request) return null;
  const choose = (o: PermOption) =>
    void bridge.invoke("answer_permission", { key: request.requestId, choice: { optionId: o.optionId }, via: "click" }).catch(() => {});
  return <PermissionCard key={request.requestId} request={request} agent={agent} outcome={outcome} riskyNeedsClick={riskyNeedsClick} voiceOff={off} onChoose={choose} />;
}

/** To where the focus came from, while it is still on the page; else to the voice dock's button. */
function giveFocusBack(card: HTMLElement, from: HTMLElement | null): void {
  for (const el of [from, card.closest("section")?.querySelector<HTMLElement>('[role="toolbar"] [tabindex="0"]')]) {
    if (!el || !el.isConnected || card.contains(el)) continue;
    el.focus({ preventScroll: true });
    if (document.activeElement === el) return;
  }
}

const VIA_ICON: Partial<Record<PermVia, IconName>> = { voice: "mic", keyboard: "kbd" };

export function PermissionCard({
  request,
  agent,
  outcome,
  riskyNeedsClick,
  voiceOff = false,
  onChoose,
}: {
  request: PermissionRequest;
  agent: string;
  outcome: Outcome | null;
  riskyNeedsClick: boolean;
  /** Nothing listens (typing only): the card asks for a click, not for words. */
  voiceOff?: boolean;
  onChoose: (option: PermOption) => void;
}) {
  const card = useRef<HTMLDivElement>(null);
  const [armed, setArmed] = useState(false);
  const opts = cardAnswerOptions(request.options);
  const risky = Boolean(request.risky);
  const answering = outcome === null;

  // Where the keyboard focus came from into the card: it goes back there when the card goes, so a
  // keyboard user is not left on the page's body.
  const from = useRef<HTMLElement | null>(null);
  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    const prev = e.relatedTarget;
    if (prev instanceof HTMLElement && !e.currentTarget.contains(prev)) from.current = prev;
  };
  useEffect(() => {
    if (!viewStore.getState().composerFocused) card.current?.focus({ preventScroll: true });
  }, []);
  // Before the card leaves the page (cleanup runs while it is still there).
  useLayoutEffect(() => {
    const el = card.current;
    return () => {
      if (el && el.contains(document.activeElement)) giveFocusBack(el, from.current);
    };
  }, []);
  // The answered card loses its buttons: the focus on one of them stays on the card, not the body.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (!answering && (active === null || active === document.body)) card.current?.focus({ preventScroll: true });
  }, [answering]);
  // The first Alt+A on a risky request only arms; the global keys skip a key whose default was prevented.
  useEffect(() => {
    if (!risky || !answering || armed) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey && !e.ctrlKey && !e.shiftKey && (e.key.toLowerCase() === "a" || e.code === "KeyA")) {
        e.preventDefault();
        setArmed(true);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [risky, answering, armed]);

  const state = outcome?.state ?? "waiting";
  const ok = state === "approved" || state === "always";
  const edge = ok ? "mrm-perm-card-ok" : state === "denied" || risky ? "mrm-perm-card-red" : "mrm-perm-card-amber";
  const icon: [IconName, string] = ok ? ["check", "text-mint"] : state === "denied" ? ["x", "text-red-text"] : risky ? ["alert", "text-red-text"] : ["shield", "text-amber"];
  const title = outcome
    ? outcome.state === "denied"
      ? P.deniedTitle(agent)
      : outcome.state === "always"
        ? P.alwaysTitle(agent)
        : P.approvedTitle(agent)
    : request.title || P.title(agent);
  const id = `perm-${request.requestId}`;
  const cwd = request.cwd ?? "";
  return (
    <div
      ref={card}
      role="alertdialog"
      aria-modal="false"
      aria-labelledby={`${id}-title`}
      aria-describedby={`${id}-cmd ${id}-why`}
      tabIndex={-1}
      onFocus={onFocus}
      data-risky={risky || undefined}
      data-state={state}
      className={cn("mrm-perm-card mrm-enter flex flex-col", edge)}
    >
      <div className="flex items-center gap-2">
        <Icon name={icon[0]} size="m" className={icon[1]} />
        {/* The agent's title is clamped like the widget's; the whole of it is the tooltip, and the body
            below shows it again in full where the request names no command. */}
        <h2 id={`${id}-title`} title={title} className="mrm-perm-title min-w-0 flex-1 font-display text-[15px] font-semibold text-foreground">
          {title}
        </h2>
        {risky && answering && <span className="mrm-cut-pill">{P.riskyPill}</span>}
        {cwd && (
          <span className="mrm-chip mrm-chip-static" title={cwd}>
            <Icon name="folder" size="s" />
            <span className="sr-only">Runs in </span>
            {folderBaseName(cwd)}
          </span>
        )}
      </div>
      {/* A long command and its reason scroll within the card, so its answers stay above the dock. */}
      <div data-perm-body className="mt-3 min-h-0 overflow-y-auto">
        <p id={`${id}-cmd`} className="mrm-perm-cmd font-mono text-[13px] text-foreground">
          <span aria-hidden="true" className="text-faint">
            ${" "}
          </span>
          {request.command || request.title}
        </p>
        {request.why && (
          <p id={`${id}-why`} className="mt-2 text-[13px] text-muted-foreground">
            {request.why}
          </p>
        )}
      </div>
      {outcome ? (
        <p className="mt-3 flex items-center gap-2 font-mono text-meta text-muted-foreground">
          <Icon name={(outcome.via && VIA_ICON[outcome.via]) || "check"} size="s" />
          <span>
            {outcome.state === "denied" ? P.deniedVia(outcome.via) : outcome.state === "always" ? P.alwaysVia(outcome.via) : P.approvedVia(outcome.via)}
            {outcome.heard ? (
              <>
                {" · "}
                <strong>“{outcome.heard}”</strong>
              </>
            ) : null}
          </span>
        </p>
      ) : (
        <div className="mt-4 flex flex-wrap items-center gap-2">
          <p className="flex w-full items-center gap-1.5 font-mono text-meta text-muted-foreground">
            {voiceOff ? (
              <>
                <Icon name="micoff" size="s" />
                {P.clickHint}
              </>
            ) : risky ? (
              <>
                <Icon name={riskyNeedsClick ? "micoff" : "mic"} size="s" />
                {riskyNeedsClick ? P.riskyHint : P.riskyConfirmHint}
              </>
            ) : (
              <>
                <Icon name="mic" size="s" />
                {/* "always" is offered only when the agent offers it. */}
                {opts.always ? (
                  <span>
                    {P.sayHint.before} <strong>{P.sayHint.yes}</strong>, <strong>{P.sayHint.no}</strong> {P.sayHint.or} <strong>{P.sayHint.always}</strong>
                  </span>
                ) : (
                  <span>
                    {P.sayHint.before} <strong>{P.sayHint.yes}</strong> {P.sayHint.or} <strong>{P.sayHint.no}</strong>
                  </span>
                )}
              </>
            )}
          </p>
          <div className="ml-auto flex flex-wrap gap-2">
          {opts.deny && (
            <Button variant="danger" size="sm" aria-keyshortcuts="Alt+N" onClick={() => onChoose(opts.deny!)}>
              {P.deny}
            </Button>
          )}
          {opts.always && (
            <Button
              variant="ink"
              size="sm"
              aria-keyshortcuts="Alt+A"
              aria-description={armed ? P.confirmAlways : undefined}
              onClick={() => (risky && !armed ? setArmed(true) : onChoose(opts.always!))}
            >
              {armed ? P.confirmAlways : P.always}
            </Button>
          )}
          {opts.once && (
            <Button variant="amber" size="sm" aria-keyshortcuts="Alt+Y" onClick={() => onChoose(opts.once!)}>
              {P.allowOnce}
            </Button>
          )}
          </div>
        </div>
      )}
    </div>
  );
}
