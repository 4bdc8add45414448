// The floating widget: the pill, the card and the mini form of the application's small window. The
// mode belongs to the application: the page asks with `set_widget_mode` and switches its form only
// when the mirrored mode changes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useBridge } from "../bridge/context";
import type { Bridge } from "../bridge/types";
import { AgentBadge, Icon, type IconName } from "../icons";
import { PersonaView, usePrefersReducedMotion } from "../persona";
import { DRAG_REGION } from "../shell/windowControls";
import { useStatus } from "../status/useStatus";
import type { PersonaStatus } from "../status/statusTable";
import { useSession, useSessionShallow, voiceOff, type SessionState } from "../store/session";
import { Texts } from "../texts/texts";
import { offersAlways } from "../session/stage";
import { buttonVariants } from "../theme/Button";
import type { MicState, PermissionRequest, WidgetMode } from "../types/records";
import { cn } from "../util/cn";
import {
  LEAVE_MS,
  NO_AUTO_EXPAND,
  PEEK_MS,
  REACTING_ROWS,
  UNPEEK_MS,
  agentName,
  chooseState,
  currentWork,
  evaluateAutoExpand,
  modeOrder,
  pickAnswerOptions,
  pickWidgetLine,
  stopActionFor,
  transformOrigin,
  type AutoExpandState,
  type CurrentWork,
  type WidgetLine,
} from "./logic";
import { ElapsedTimer, LineView, MicButton, ScanBar } from "./parts";

const W = Texts.widget;
const drag = { [DRAG_REGION]: "" };
const fire = (bridge: Bridge, cmd: string, args?: Record<string, unknown>) => {
  // The widget shows what the application publishes afterwards, never a command's result.
  bridge.invoke(cmd, args).catch(() => undefined);
};

interface ViewProps {
  status: PersonaStatus;
  line: WidgetLine;
  mic: MicState;
  onMute: () => void;
}

function StatusLine({ status, work, live }: { status: PersonaStatus; work?: CurrentWork | null; live?: boolean }) {
  return (
    <span {...drag} role={live ? "status" : undefined} data-tone={status.tone} className="mrm-wstatus">
      <i aria-hidden className="mrm-wdot" />
      <span className="truncate">{status.label || Texts.common.appName}</span>
      {work?.startedAt != null ? (
        <span className="text-muted-foreground">
          {" · "}
          <ElapsedTimer startedAt={work.startedAt} />
        </span>
      ) : null}
    </span>
  );
}

function PillView({ status, line, mic, onMute, progress, work, onExpand }: ViewProps & { progress: boolean; work: CurrentWork | null; onExpand: () => void }) {
  const working = status.emotion === "working" && progress;
  return (
    <div {...drag} data-widget-mode="pill" className="mrm-wpill">
      <span {...drag} className="mrm-wpersona size-14">
        <PersonaView emotion={status.emotion} tone={status.tone} size={56} quality="widget" audio="auto" />
      </span>
      <span {...drag} className="mrm-wcol">
        <StatusLine status={status} work={working ? work : null} />
        <span className="mrm-wline-pill">
          <LineView line={line} inPill />
        </span>
      </span>
      <MicButton mic={mic} size={40} onToggle={onMute} />
      <button type="button" className="mrm-wicon" aria-label={W.expand} title={W.expand} onClick={onExpand}>
        <Icon name="popout" size="s" />
      </button>
      {working ? <ScanBar /> : null}
    </div>
  );
}

function PermissionBox({ request, agent, onAnswer, onOpen }: { request: PermissionRequest; agent: string; onAnswer: (optionId: string) => void; onOpen: () => void }) {
  const { allow, deny } = pickAnswerOptions(request);
  const off = useSession(voiceOff);
  return (
    <div role="group" aria-label={W.perm.region(agent)} className="mrm-wperm">
      <span className="mrm-wperm-head">
        <Icon name="shield" size="s" />
        <span title={W.perm.wantsToRun(agent)}>{W.perm.wantsToRun(agent)}</span>
      </span>
      {/* One line, cut: the whole command is its tooltip. */}
      <code title={request.command || request.title} className="mrm-wperm-cmd">
        $ {request.command || request.title}
      </code>
      <span className="mrm-wperm-row">
        {request.risky ? (
          <>
            <span className="mrm-whint">{W.perm.risky}</span>
            <button type="button" className={buttonVariants({ variant: "primary", size: "ink-sm" })} onClick={onOpen}>
              {W.openApp}
            </button>
          </>
        ) : (
          <>
            <span className="mrm-whint">{off ? W.perm.clickOnly : W.perm.sayToAnswer(offersAlways(request))}</span>
            <button
              type="button"
              className={buttonVariants({ variant: "danger", size: "ink-sm" })}
              disabled={!deny}
              onClick={() => deny && onAnswer(deny.option.optionId)}
            >
              {deny?.always ? W.perm.alwaysDeny : W.perm.deny}
            </button>
            <button
              type="button"
              className={buttonVariants({ variant: "amber", size: "ink-sm" })}
              disabled={!allow}
              onClick={() => allow && onAnswer(allow.option.optionId)}
            >
              {allow?.always ? W.perm.alwaysAllow : W.perm.allow}
            </button>
          </>
        )}
      </span>
    </div>
  );
}

interface CardProps extends ViewProps {
  conn: SessionState["conn"];
  request: PermissionRequest | null;
  work: CurrentWork | null;
  ptt: boolean;
  stop: { label: string; cmd: string | null };
  onStop: () => void;
  onOpen: () => void;
  onCollapse: () => void;
  onAnswer: (optionId: string) => void;
}

function CardView(p: CardProps) {
  const { status, conn, request, work } = p;
  const agent = agentName(conn);
  const modeIcon: IconName = p.ptt ? "hand" : "wave";
  return (
    <section aria-label={W.label} data-widget-mode="card" className="mrm-wcard">
      {/* The tone on the edge and the parts that show it, never on a box around the rest: the web
          view keeps new style data for everything under an element whose custom property changes. */}
      <i aria-hidden className="mrm-wcard-edge" data-tone={status.tone} />
      <header {...drag} className="mrm-wcard-head">
        <span {...drag} aria-hidden className="mrm-wgrip">
          ⋮⋮
        </span>
        {conn ? <AgentBadge agent={conn.agent} size={22} /> : null}
        <span {...drag} className="mrm-wcard-title">
          <b>{conn?.agentLabel || Texts.common.appName}</b>
          {conn?.folder ? <span className="text-muted-foreground">{` · ${conn.folder}`}</span> : null}
        </span>
        <span {...drag} className="flex-1 self-stretch" />
        <button type="button" className="mrm-wicon" aria-label={W.openApp} title={W.openApp} onClick={p.onOpen}>
          <Icon name="popout" size="s" />
        </button>
        <button type="button" className="mrm-wicon" aria-label={W.collapse} title={W.collapse} onClick={p.onCollapse}>
          <Icon name="min" size="s" />
        </button>
      </header>
      <div className="mrm-wcard-body">
        <PersonaView emotion={status.emotion} tone={status.tone} size={request ? 112 : 130} quality="widget" audio="auto" />
        <StatusLine status={status} live />
        <span className={cn("mrm-wline-card", p.line.kind === "muted" ? "mrm-wline-quiet" : "mrm-wline-loud")}>
          <LineView line={p.line} inPill={false} />
        </span>
        {request ? (
          <PermissionBox request={request} agent={agent} onAnswer={p.onAnswer} onOpen={p.onOpen} />
        ) : work ? (
          <span className="mrm-wwork">
            <i aria-hidden className="mrm-wspin" data-tone={status.tone} />
            <span className="min-w-0 flex-1 truncate">{work.text}</span>
            <ElapsedTimer startedAt={work.startedAt} className="text-muted-foreground" />
          </span>
        ) : null}
      </div>
      <footer className="mrm-wcard-foot">
        <span role="img" aria-label={p.ptt ? W.mode.ptt : W.mode.handsfree} className="mrm-wbadge">
          <Icon name={modeIcon} size="m" />
        </span>
        <MicButton mic={p.mic} size={48} onToggle={p.onMute} />
        <button type="button" className="mrm-wstop" aria-label={p.stop.label} title={p.stop.label} disabled={p.stop.cmd === null} onClick={p.onStop}>
          <Icon name="stop" size="m" />
        </button>
      </footer>
    </section>
  );
}

function MiniView({ status, onExpand }: { status: PersonaStatus; onExpand: () => void }) {
  const label = W.mini(status.label || W.idleStatus);
  return (
    <div {...drag} data-widget-mode="mini" className="mrm-wmini">
      <button type="button" className="mrm-wmini-btn" aria-label={label} title={label} onClick={onExpand}>
        <PersonaView emotion={status.emotion} tone={status.tone} size={60} quality="widget" audio="auto" />
      </button>
      <i aria-hidden className="mrm-wmini-dot" data-tone={status.tone} />
      <span role="status" className="sr-only">
        {status.label}
      </span>
    </div>
  );
}

function stopFor(phase: Parameters<typeof stopActionFor>[0]): { label: string; cmd: string | null } {
  const cmd = stopActionFor(phase);
  return { cmd, label: cmd === "stop_speaking" ? W.stop.speaking : cmd === "cancel_turn" ? W.stop.cancel : W.stop.idle };
}

export function WidgetPage() {
  const bridge = useBridge();
  const mode = useSession((s) => s.widgetMode);
  const s = useSessionShallow((st) => ({
    phase: st.phase,
    mic: st.mic,
    mode: st.mode,
    youCaption: st.youCaption,
    wispCaption: st.wispCaption,
    permission: st.permission,
    conn: st.conn,
    settings: st.settings,
    transcript: st.transcript,
    banner: st.banner,
    voiceOffWhy: st.voiceOffWhy,
  }));
  const status = useStatus();
  const reduced = usePrefersReducedMotion();
  const widgetSettings = s.settings.widget ?? {};
  const autoExpand = widgetSettings.autoExpand !== false;
  const progress = widgetSettings.progress !== false;
  const reacting = REACTING_ROWS.includes(status.row);

  const [leaving, setLeaving] = useState(false);
  const [popping, setPopping] = useState(false);
  const [recheck, setRecheck] = useState(0);
  const auto = useRef<AutoExpandState>(NO_AUTO_EXPAND);
  const peeked = useRef(false);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const prevMode = useRef(mode);
  const reducedRef = useRef(reduced);
  reducedRef.current = reduced;
  const permRef = useRef(s.permission);
  permRef.current = s.permission;
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const recheckTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const asked = useRef(0);

  const send = useCallback(
    (m: WidgetMode) => {
      const ask = ++asked.current;
      bridge.invoke("set_widget_mode", { mode: m }).catch(() => {
        // The mode will not come: nothing may wait for it, and the body must not stay faded out.
        auto.current = { ...auto.current, pending: null };
        if (ask === asked.current) setLeaving(false);
      });
    },
    [bridge],
  );

  const requestMode = useCallback(
    (m: WidgetMode) => {
      if (leaveTimer.current !== null) clearTimeout(leaveTimer.current);
      leaveTimer.current = null;
      if (m === modeRef.current) {
        setLeaving(false);
        return;
      }
      if (modeOrder[m] < modeOrder[modeRef.current] && !reducedRef.current) {
        setLeaving(true);
        leaveTimer.current = setTimeout(() => {
          leaveTimer.current = null;
          send(m);
        }, LEAVE_MS);
      } else send(m);
    },
    [send],
  );

  const chooseMode = useCallback(
    (m: WidgetMode) => {
      auto.current = chooseState(auto.current, m, permRef.current);
      peeked.current = false;
      requestMode(m);
    },
    [requestMode],
  );

  useLayoutEffect(() => {
    if (prevMode.current === mode) return;
    const grew = modeOrder[mode] > modeOrder[prevMode.current];
    prevMode.current = mode;
    setLeaving(false);
    setPopping(grew && !reducedRef.current);
  }, [mode]);

  useEffect(() => {
    const now = Math.max(recheck, performance.now());
    const r = evaluateAutoExpand(auto.current, { mode, request: s.permission, phase: s.phase, autoExpand, reacting, now });
    auto.current = r.state;
    if (recheckTimer.current !== null) clearTimeout(recheckTimer.current);
    recheckTimer.current = r.recheckIn === null ? null : setTimeout(() => setRecheck(performance.now()), r.recheckIn);
    if (r.request) requestMode(r.request);
  }, [mode, s.permission, s.phase, autoExpand, reacting, recheck, requestMode]);

  useEffect(() => {
    const root = document.documentElement;
    const clearHover = () => {
      if (hoverTimer.current !== null) clearTimeout(hoverTimer.current);
      hoverTimer.current = null;
    };
    const enter = () => {
      clearHover();
      if (mode !== "mini") return;
      hoverTimer.current = setTimeout(() => {
        hoverTimer.current = null;
        peeked.current = true;
        requestMode("pill");
      }, PEEK_MS);
    };
    const leave = () => {
      clearHover();
      if (mode !== "pill" || !peeked.current) return;
      hoverTimer.current = setTimeout(() => {
        hoverTimer.current = null;
        if (!peeked.current) return;
        peeked.current = false;
        requestMode("mini");
      }, UNPEEK_MS);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || mode !== "card") return;
      e.preventDefault();
      e.stopPropagation();
      chooseMode("pill");
    };
    root.addEventListener("pointerenter", enter);
    root.addEventListener("pointerleave", leave);
    window.addEventListener("keydown", key);
    return () => {
      clearHover();
      root.removeEventListener("pointerenter", enter);
      root.removeEventListener("pointerleave", leave);
      window.removeEventListener("keydown", key);
    };
  }, [mode, requestMode, chooseMode]);

  useEffect(
    () => () => {
      for (const t of [leaveTimer, hoverTimer, recheckTimer]) if (t.current !== null) clearTimeout(t.current);
    },
    [],
  );

  const line = pickWidgetLine(s, status);
  const work = currentWork(s.transcript);
  const onMute = () => fire(bridge, "set_mute", { muted: s.mic !== "muted" });
  const stop = stopFor(s.phase);
  const origin = transformOrigin(widgetSettings.position);

  let view;
  if (mode === "card") {
    view = (
      <CardView
        status={status}
        line={line}
        mic={s.mic}
        onMute={onMute}
        conn={s.conn}
        request={s.permission}
        work={work}
        ptt={s.mode === "ptt"}
        stop={stop}
        onStop={() => stop.cmd && fire(bridge, stop.cmd)}
        onOpen={() => fire(bridge, "show_main")}
        onCollapse={() => chooseMode("pill")}
        onAnswer={(optionId) => {
          const req = permRef.current;
          if (req) fire(bridge, "answer_permission", { key: req.requestId, choice: { optionId }, via: "widget" });
        }}
      />
    );
  } else if (mode === "mini") view = <MiniView status={status} onExpand={() => chooseMode("pill")} />;
  else view = <PillView status={status} line={line} mic={s.mic} onMute={onMute} progress={progress} work={work} onExpand={() => chooseMode("card")} />;

  return (
    <main aria-label={W.label} data-widget={mode} className="mrm-widget">
      <div
        key={mode}
        className={cn("mrm-wbody", popping && "mrm-wpop", leaving && "mrm-wleave")}
        style={{ transformOrigin: origin }}
        onAnimationEnd={(e) => {
          if (e.target === e.currentTarget) setPopping(false);
        }}
      >
        {view}
      </div>
    </main>
  );
}
