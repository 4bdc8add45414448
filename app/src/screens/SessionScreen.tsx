// The session and ended screens as the shell keeps them alive: Wisp's stage on the left (status,
// caption, cards, notices and the voice dock), the conversation on the right.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type Ref } from "react";
import { useBridge } from "../bridge/context";
import { describeFailure } from "../bridge/types";
import { Icon } from "../icons/Icon";
import { PersonaView } from "../persona/PersonaView";
import { AgentConfigChip } from "../session/AgentConfig";
import { CaptionView, useSentCaption } from "../session/Caption";
import { KeycapHint, useDockCommand, VoiceDock } from "../session/Dock";
import { StageNotices } from "../session/Notices";
import { PermissionSlot } from "../session/PermissionCard";
import { bannerCommand, captionModel, DOCK_ROOM, keycapFits, lastWork, personaSize, personaTopUnder, sameCaption, sessionStats, youAfterLastWork, type CaptionModel } from "../session/stage";
import { TranscriptPanel } from "../session/TranscriptPanel";
import { WorkChip } from "../session/Work";
import { chipItemOf, reactionActive } from "../session/work";
import type { PersonaStatus } from "../status/statusTable";
import { useStatus } from "../status/useStatus";
import { errorText } from "../settings/view";
import { sessionStore, useSession, useSessionShallow } from "../store/session";
import { viewActions } from "../store/view";
import { elapsedClock } from "../texts/format";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";

const S = Texts.session;
const BUSY = new Set(["sent", "thinking", "working", "asking"]);

function StageStatus({ status, ref }: { status: PersonaStatus; ref?: Ref<HTMLParagraphElement> }) {
  return (
    <p ref={ref} role="status" className="mrm-stage-status mt-4 flex max-w-full min-w-0 items-center gap-2 font-mono text-[12px] tracking-[0.08em] whitespace-nowrap text-foreground uppercase">
      {/* The tone on the dot alone, not on the line around it (see the stage's backdrop). One line:
          the label stays whole and a long second line (an agent's long name) is cut. */}
      <span className="mrm-status-dot shrink-0" data-tone={status.tone} aria-hidden="true" />
      <span className="shrink-0">{status.label}</span>
      {status.sub ? (
        <span title={status.sub} className="min-w-0 truncate text-faint">
          <span aria-hidden="true">· </span>
          <span className="sr-only">, </span>
          {status.sub}
        </span>
      ) : null}
    </p>
  );
}

/** The caption model, kept by identity while it says the same thing. */
function useCaptionModel(status: PersonaStatus, ended: boolean, agent: string): CaptionModel {
  const input = useSessionShallow((s) => ({
    wispCaption: s.wispCaption,
    youCaption: s.youCaption,
    phase: s.phase,
    banner: s.banner,
    permission: s.permission,
    mode: s.mode,
    mic: s.mic,
    conn: s.conn,
    voiceOffWhy: s.voiceOffWhy,
    work: lastWork(s.transcript),
    settings: s.settings,
  }));
  const last = useRef<CaptionModel | null>(null);
  return useMemo(() => {
    // The caption reads only the last work item of the transcript.
    const next = captionModel({ ...input, transcript: input.work ? [input.work] : [] }, status, ended, agent);
    if (last.current && sameCaption(last.current, next)) return last.current;
    last.current = next;
    return next;
  }, [input, status, ended, agent]);
}

/** The work item of the progress chip; an active reaction keeps it until the reaction's end. */
function useChipItem(ended: boolean) {
  const s = useSessionShallow((st) => ({ work: lastWork(st.transcript), youAfter: youAfterLastWork(st.transcript), phase: st.phase, reaction: st.reaction }));
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    const r = s.reaction;
    if (!r || !reactionActive(r, performance.now())) return;
    const t = setTimeout(() => setNow(performance.now()), Math.max(0, r.until - performance.now()) + 5);
    return () => clearTimeout(t);
  }, [s.reaction]);
  return useMemo(() => chipItemOf(s.work, s.youAfter, s, ended, Math.max(now, performance.now())), [s, ended, now]);
}

export const SessionSummary = memo(function SessionSummary({ agent }: { agent: string }) {
  const transcript = useSession((s) => s.transcript);
  const conn = useSession((s) => s.conn ?? s.lastConn);
  const run = useDockCommand();
  const bridge = useBridge();
  // Why Reconnect could not bring the session back, when the user must act elsewhere.
  const [why, setWhy] = useState<string | null>(null);
  const reconnect = () => {
    if (!conn) return;
    if (conn.how === "native-acp") {
      run("connect", { request: { agent: conn.agent, folder: conn.folder } });
      return;
    }
    // Any other session lives outside murmel (a companion's terminal, an OpenCode server, Kiro IDE):
    // it is asked back by its id, where murmel reached it; a new session of its own would be another
    // agent, not this one. The application says what to do where that cannot work.
    if (!conn.sessionId) {
      setWhy(S.summary.noSession[conn.how]);
      return;
    }
    setWhy(null);
    const request = { id: conn.sessionId, how: conn.how, folder: conn.folder === "" ? null : conn.folder };
    bridge.invoke("attach", { request }).then(
      () => setWhy(null),
      (e) => {
        console.error("dock command failed", describeFailure(e));
        setWhy(errorText(e));
      },
    );
  };
  const stats = useMemo(() => sessionStats(transcript), [transcript]);
  const figure = (value: string, label: string) => (
    <div className="flex flex-col items-center gap-1">
      <span className="font-display text-[30px] leading-none font-bold text-foreground">{value}</span>
      <span className="font-mono text-[10.5px] tracking-[0.08em] text-faint uppercase">{label}</span>
    </div>
  );
  return (
    <section aria-label={S.summary.region} className="mrm-summary mrm-pop mt-6 w-[520px] max-w-[calc(100%-40px)]">
      <div className="grid grid-cols-3 gap-4 py-4">
        {figure(elapsedClock(stats.talkingMs), S.summary.talking(agent))}
        {figure(String(stats.turns), S.summary.turns)}
        {figure(String(stats.files), S.summary.files)}
      </div>
      <div className="flex flex-wrap justify-center gap-2">
        <Button
          variant="primary"
          size="ink-lg"
          onClick={reconnect}
        >
          <Icon name="mic" size="s" />
          {S.summary.reconnect}
        </Button>
        <Button variant="ink" size="ink-lg" onClick={() => viewActions.open("home", sessionStore.getState().navCount)}>
          <Icon name="plus" size="s" />
          {S.summary.newSession}
        </Button>
        <Button
          variant="ink-ghost"
          size="ink-lg"
          onClick={(e) => e.currentTarget.closest(".mrm-session")?.querySelector<HTMLElement>("[role=log]")?.focus()}
        >
          <Icon name="list" size="s" />
          {S.summary.openTranscript}
        </Button>
      </div>
      {why !== null && (
        <p role="alert" className="mt-3 text-center font-mono text-[12px] text-red-text">
          {why}
        </p>
      )}
    </section>
  );
});

function Stage({ agent, ended }: { agent: string; ended: boolean }) {
  const status = useStatus();
  const phase = useSession((s) => s.phase);
  const banner = useSession((s) => s.banner);
  const conn = useSession((s) => s.conn);
  const mode = useSession((s) => s.mode);
  const keycapHint = useSession((s) => (s.settings as { ui?: { keycapHint?: unknown } }).ui?.keycapHint !== false);
  const motion = useSession((s) => (s.settings as { wisp?: { motion?: unknown } }).wisp?.motion);
  const run = useDockCommand();
  const [permShown, setPermShown] = useState(false);
  const onPermShown = useCallback((v: boolean) => setPermShown(v), []);
  const stage = useRef<HTMLElement>(null);
  const under = useRef<HTMLDivElement>(null);
  // What waits for the user's click under the toasts' column: the permission card, the summary.
  const avoid = useRef<HTMLDivElement>(null);
  // The status line says what state the session is in (an error's words too): toasts wait rather
  // than lie over it.
  const statusLine = useRef<HTMLParagraphElement>(null);
  const [height, setHeight] = useState(0);
  const [below, setBelow] = useState(0);
  useLayoutEffect(() => {
    const el = stage.current;
    const rest = under.current;
    if (!el || !rest) return;
    const read = () => {
      setHeight(el.clientHeight);
      setBelow(rest.offsetHeight);
    };
    read();
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(read);
    ro.observe(el);
    ro.observe(rest);
    return () => ro.disconnect();
  }, []);
  // Where a problem banner ends: Wisp stands below it rather than under its text and actions.
  const [bannerBottom, setBannerBottom] = useState(0);
  const bannerShown = banner !== null && !ended;
  useLayoutEffect(() => {
    const el = stage.current;
    const bar = bannerShown ? el?.querySelector<HTMLElement>(".mrm-banner") : null;
    if (!el || !bar) return setBannerBottom(0);
    const read = () => setBannerBottom(bar.getBoundingClientRect().bottom - el.getBoundingClientRect().top);
    read();
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(read);
    ro.observe(bar);
    return () => ro.disconnect();
  }, [bannerShown, banner]);
  const model = useCaptionModel(status, ended, agent);
  const { shown, sent } = useSentCaption(model);
  const chip = useChipItem(ended);
  const busy = BUSY.has(phase) || chip?.state === "run";
  const showPerm = permShown && !ended;
  const top = personaTopUnder(showPerm, bannerBottom);
  const size = personaSize(height, showPerm, !ended, below, top);
  const audio = phase === "speaking" ? "tts" : ended ? "none" : "mic";
  const onBanner = (id: string) => {
    const c = bannerCommand(id, conn);
    if (c) run(c.cmd, c.args);
  };
  return (
    <section
      ref={stage}
      aria-labelledby="session-h1"
      data-perm={showPerm || undefined}
      className="mrm-stage @container relative isolate flex h-full min-w-0 flex-col items-center overflow-hidden"
      style={{ paddingBottom: ended ? 0 : DOCK_ROOM }}
    >
      {/* The stage's backdrop in the tone of the moment, behind everything on it. Only this empty
          layer carries the tone: set on the whole stage, each change of tone left the web view with
          new style data for everything on the stage, kept for good (memory grew with every turn). */}
      <div aria-hidden="true" data-tone={status.tone} className="ink-stage pointer-events-none absolute inset-0 -z-10" />
      <h1 id="session-h1" tabIndex={-1} className="sr-only">
        {ended ? S.endedTitle : Texts.common.screens.session}
      </h1>
      {!ended && !banner && chip && (
        <div className="pointer-events-none absolute inset-x-4 top-[18px] z-20 flex justify-center *:pointer-events-auto">
          <WorkChip key={chip.id} item={chip} agent={agent} onStop={() => run("cancel_turn")} />
        </div>
      )}
      <StageNotices banner={ended ? null : banner} onAction={onBanner} bottom={ended ? 0 : DOCK_ROOM} avoid={avoid} keepClear={statusLine} />
      <div className="flex-none" style={{ marginTop: top }}>
        {size > 0 && <PersonaView emotion={status.emotion} tone={status.tone} size={size} audio={audio} motion={motion === "reduced" || motion === "off" || motion === "full" ? motion : undefined} />}
      </div>
      {/* It gives way (only the permission card's body shrinks) when a card is taller than the room
          left above the dock, with Wisp already stepped aside. */}
      <div ref={under} className="flex min-h-0 w-full flex-initial flex-col items-center">
        <StageStatus ref={statusLine} status={status} />
        <CaptionView model={shown} compact={showPerm} sent={sent} />
        {!ended && (
          <div ref={avoid} className="mt-4 flex min-h-0 w-full justify-center px-5">
            <PermissionSlot agent={agent} onShown={onPermShown} />
          </div>
        )}
        {ended && (
          <div ref={avoid} className="contents">
            <SessionSummary agent={agent} />
          </div>
        )}
      </div>
      {!ended && mode === "ptt" && keycapHint && keycapFits(height, showPerm, size, below, top) && <KeycapHint />}
      {!ended && <VoiceDock agent={agent} busy={busy} />}
    </section>
  );
}

function Layout({ ended }: { ended: boolean }) {
  const agent = useSession((s) => (s.conn ?? s.lastConn)?.agentLabel) || Texts.common.theAgent;
  const phaseEnded = useSession((s) => s.phase === "ended");
  const isEnded = ended || phaseEnded;
  return (
    <div className="mrm-session grid h-full min-h-0 grid-cols-[minmax(0,1fr)_clamp(320px,36%,400px)]">
      <Stage agent={agent} ended={isEnded} />
      <div className="min-h-0 border-l border-line">
        <TranscriptPanel agent={agent} composer={!isEnded} header={<AgentConfigChip agent={agent} />} />
      </div>
    </div>
  );
}

export function SessionScreen({ ended = false }: { ended?: boolean } = {}) {
  return <Layout ended={ended} />;
}

export function EndedScreen() {
  return <Layout ended />;
}
