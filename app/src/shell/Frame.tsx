// The frame round every screen of the main window: title bar, navigation rail, ticker and scanlines.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useBridge } from "../bridge/context";
import { AgentBadge, BrandMark, Icon } from "../icons/Icon";
import { recentLabel, resumeAgent, useConnect, useRecentSessions } from "../home/connect";
import { connectingLabel } from "../screens/connectingLabel";
import { checklistStates, connectingSub } from "../screens/ConnectingScreen";
import { pageScheduler } from "../persona/scheduler";
import { thisTurnsWork, workEnd } from "../session/stage";
import { useStatus } from "../status/useStatus";
import { AGENT_AWAY, useSession, voiceOff } from "../store/session";
import { useView, viewActions, viewStore } from "../store/view";
import { relativeTime } from "../texts/format";
import { useMinuteClock } from "../util/minuteClock";
import { Texts } from "../texts/texts";
import type { AgentBrand, AppInfo, ConnDot, ConnInfo, EngineInfo, MicState, Phase, Screen, TranscriptItem } from "../types/records";
import { cn } from "../util/cn";
import { useMediaQuery } from "../util/mediaQuery";
import { folderBaseName } from "../util/paths";
import { sessionStore } from "../store/session";
import { DRAG_REGION, windowControls } from "./windowControls";

const C = Texts.common;
const drag = { [DRAG_REGION]: "" };

export interface ScreenRow {
  rail: boolean;
  ticker: boolean;
}

export const screenRows: Record<Screen, ScreenRow> = {
  splash: { rail: false, ticker: false },
  onboarding: { rail: false, ticker: false },
  home: { rail: true, ticker: false },
  attach: { rail: true, ticker: false },
  connecting: { rail: true, ticker: false },
  session: { rail: true, ticker: true },
  ended: { rail: true, ticker: true },
  settings: { rail: true, ticker: false },
};

/** Home, New connection and Settings: the application's own screen closes the overlay, any other opens one. */
export function goToScreen(target: Screen): void {
  const s = sessionStore.getState();
  if (target === s.screen) viewActions.close();
  else viewActions.open(target, s.navCount);
}

export function engineLabel(e: EngineInfo): string {
  if (e.kind === "local") return C.engine.local(e.stt, e.tts);
  if (e.kind === "windows") return C.engine.windows(e.tts);
  return `Deepgram · ${e.stt.replace(/^deepgram\s*/i, "")} + ${e.tts}`;
}

export function StatusDot({ dot }: { dot: ConnDot }) {
  if (dot === "connecting") return <span aria-hidden className="spin-ink inline-block size-3 shrink-0" />;
  return (
    <span
      aria-hidden
      data-dot={dot}
      className={cn("inline-block size-1.5 shrink-0 rounded-full", dot === "ok" ? "bg-mint" : dot === "err" ? "bg-red" : "bg-faint")}
    />
  );
}

function BuildBadge() {
  const bridge = useBridge();
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    let alive = true;
    bridge
      .invoke<AppInfo>("app_info")
      .then((i) => alive && i && typeof i.version === "string" && setInfo(i))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [bridge]);
  if (!info) return null;
  const debug = info.profile === "debug";
  const amber = debug || info.commit.endsWith("-dirty");
  return (
    <span
      {...drag}
      data-testid="build-badge"
      title={C.titlebar.build.tooltip({ version: info.version, commit: info.commit, built: info.builtAt, path: info.exe })}
      className={cn("shrink-0 font-mono text-[10.5px] tracking-[0.04em]", amber ? "text-amber" : "text-faint")}
    >
      {/* In a narrow window the badge gives way to the connection's words: the version alone. */}
      <span className="max-[1060px]:hidden">
        {C.titlebar.build.label(info.version, info.commit)}
        {debug && ` · ${C.titlebar.build.debug}`}
      </span>
      <span className="min-[1061px]:hidden">{C.titlebar.build.short(info.version)}</span>
    </span>
  );
}

function ConnectionChip({ shown }: { shown: Screen }) {
  const conn = useSession((s) => s.conn);
  const target = useSession((s) => s.connecting);
  const engine = useSession((s) => s.engine);
  const off = useSession(voiceOff);
  const failed = useSession((s) => checklistStates(connectingSub(s.phase, s.sub)).failed !== null);
  if (shown === "connecting" && failed) {
    const { label } = connectingLabel(conn, target);
    return (
      <span aria-label={`${C.titlebar.connectFailed} ${label}`} title={label} className="flex min-w-0 items-center gap-2 text-[12.5px]">
        <StatusDot dot="err" />
        <span aria-hidden className="truncate">
          {C.titlebar.connectFailed} <b>{label}</b>
        </span>
      </span>
    );
  }
  if (shown === "connecting") {
    const { label } = connectingLabel(conn, target);
    return (
      <span role="status" aria-label={`${C.titlebar.connectingTo} ${label}`} title={label} className="flex min-w-0 items-center gap-2 text-[12.5px]">
        <span aria-hidden className="spin-ink inline-block size-3 shrink-0" />
        <span aria-hidden className="truncate">
          {C.titlebar.connectingTo} <b>{label}</b>
        </span>
      </span>
    );
  }
  if (!conn)
    return (
      <span aria-label={C.titlebar.notConnected} className="flex items-center gap-2 text-[12.5px] text-muted-foreground">
        <StatusDot dot="off" />
        <span aria-hidden>{C.titlebar.notConnected}</span>
      </span>
    );
  return (
    <span
      title={conn.folder}
      aria-label={`${C.titlebar.connection}: ${conn.agentLabel}, ${conn.folder}`}
      className="flex min-w-0 items-center gap-2 text-[12.5px] whitespace-nowrap"
    >
      {/* One line at every width: the agent, the folder and the engines are cut short when there is
          no room, the way of connecting never. */}
      <StatusDot dot={conn.dot} />
      {/* A long agent label is cut too, never over the window's buttons; its tooltip names it whole. */}
      <b title={conn.agentLabel} className="min-w-[4ch] truncate font-semibold">
        {conn.agentLabel}
      </b>
      <span className="min-w-[3ch] truncate text-muted-foreground">{folderBaseName(conn.folder)}</span>
      <span aria-hidden className="h-3.5 w-px shrink-0 bg-line-2" />
      <span className="shrink-0 text-muted-foreground">{C.how[conn.how]}</span>
      <span aria-hidden className="h-3.5 w-px shrink-0 bg-line-2" />
      {off ? (
        <span data-engine="off" className="flex shrink-0 items-center gap-1 text-amber">
          <Icon name="micoff" size="s" />
          {C.engine.typingOnly}
        </span>
      ) : (
        <span data-engine={engine.kind} className={cn("flex min-w-0 items-center gap-1", engine.kind === "deepgram" ? "text-muted-foreground" : "text-amber")}>
          <Icon name={engine.kind === "deepgram" ? "cloud" : "cpu"} size="s" className="shrink-0" />
          <span className="truncate">{engineLabel(engine)}</span>
        </span>
      )}
    </span>
  );
}

function TitleBar({ shown }: { shown: Screen }) {
  const bridge = useBridge();
  const [maximized, setMaximized] = useState(false);
  const controls = useRef(windowControls(bridge));
  useEffect(() => {
    let alive = true;
    const c = controls.current;
    const read = () => void c.isMaximized().then((m) => alive && setMaximized(m));
    read();
    const off = c.onResized(read);
    return () => {
      alive = false;
      off();
    };
  }, []);
  const btn = "grid h-full w-[46px] shrink-0 place-items-center text-muted-foreground hover:bg-panel-2 hover:text-foreground";
  return (
    <header
      {...drag}
      role="banner"
      aria-label={C.titlebar.region}
      className="flex h-11 shrink-0 items-center gap-3 border-b border-line bg-ink-2 pl-3 select-none"
    >
      <span {...drag} className="flex shrink-0 items-center gap-2">
        <BrandMark size={20} />
        <span {...drag} className="font-display text-[15px] font-bold tracking-[-0.03em]">
          {C.appName}
        </span>
      </span>
      <BuildBadge />
      <span {...drag} className="flex min-w-0 flex-1 justify-center overflow-hidden">
        <ConnectionChip shown={shown} />
      </span>
      <button
        type="button"
        aria-label={C.titlebar.popout}
        title={C.titlebar.popout}
        className={btn}
        onClick={() => void bridge.invoke("set_widget_mode", { mode: "pill" }).catch(() => {})}
      >
        <Icon name="popout" size="s" />
      </button>
      <button type="button" aria-label={C.titlebar.settings} title={C.titlebar.settings} className={btn} onClick={() => goToScreen("settings")}>
        <Icon name="gear" size="s" />
      </button>
      <span className="flex">
        <button type="button" aria-label={C.titlebar.minimize} className={btn} onClick={() => controls.current.minimize()}>
          <Icon name="min" size="s" />
        </button>
        <button
          type="button"
          aria-label={maximized ? C.titlebar.restore : C.titlebar.maximize}
          className={btn}
          onClick={() => controls.current.toggleMaximize()}
        >
          <Icon name="max" size="s" />
        </button>
        <button type="button" aria-label={C.titlebar.close} className={cn(btn, "hover:bg-red-fill hover:text-paper")} onClick={() => controls.current.close()}>
          <Icon name="x" size="s" />
        </button>
      </span>
    </header>
  );
}

export interface RailEntry {
  id: string;
  agent: AgentBrand;
  agentLabel: string;
  /** A recent session of an agent of no brand: the agent that starts it again. */
  startedAs?: AgentBrand | null;
  folder: string;
  title: string | null;
  lastUsedMs?: number;
  live: boolean;
  active: boolean;
  sessionId?: string | null;
}

export function railSectionOf(shown: Screen): "home" | "settings" | "session" | null {
  if (shown === "home" || shown === "attach") return "home";
  if (shown === "settings") return "settings";
  if (shown === "session" || shown === "ended") return "session";
  return null;
}

export function railEntryLabel(e: RailEntry, now: number = Date.now()): string {
  const base = folderBaseName(e.folder);
  if (e.id === "live") return C.rail.session(e.agentLabel, base) + (e.title ? ` · ${e.title}` : "") + (e.live ? `, ${C.rail.live}` : "");
  const title = e.title || (e.lastUsedMs ? relativeTime(e.lastUsedMs, now) : "") || Texts.home.attach.untitled;
  return C.rail.resumeRecent(e.agentLabel, base, title);
}

export function railEntries(
  conn: ConnInfo | null,
  phase: string,
  shown: Screen,
  recents: {
    agent: AgentBrand;
    folder: string;
    sessionId: string;
    title: string | null;
    lastUsedMs: number;
    agentLabel?: string | null;
    startedAs?: AgentBrand | null;
  }[],
): RailEntry[] {
  const out: RailEntry[] = [];
  if (conn)
    out.push({
      id: "live",
      agent: conn.agent,
      agentLabel: conn.agentLabel,
      folder: conn.folder,
      title: conn.title ?? null,
      // Live only while the agent answers: not once it ended or stopped, nor while a connect failed
      // or is still under way (the title bar shows the same by its dot).
      live: phase !== "ended" && phase !== "offline" && conn.dot === "ok",
      active: shown === "session" || shown === "ended",
      sessionId: conn.sessionId ?? null,
    });
  const skip = (r: { agent: string; sessionId: string }) => !!conn?.sessionId && r.agent === conn.agent && r.sessionId === conn.sessionId;
  for (const r of recents.filter((r) => !skip(r)).slice(0, 5))
    out.push({
      id: `${r.agent}:${r.sessionId}`,
      agent: r.agent,
      agentLabel: recentLabel(r),
      startedAs: r.startedAs ?? null,
      folder: r.folder,
      title: r.title,
      lastUsedMs: r.lastUsedMs,
      live: false,
      active: false,
      sessionId: r.sessionId,
    });
  return out;
}

function RailButton({ icon, label, current, onClick }: { icon: "home" | "plus" | "gear"; label: string; current?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-current={current ? "page" : undefined}
      onClick={onClick}
      className={cn(
        "grid size-[42px] place-items-center text-muted-foreground hover:text-foreground",
        current && "edge-l-red bg-panel text-foreground",
      )}
    >
      <Icon name={icon} size="m" />
    </button>
  );
}

function RailEntryButton({ entry: e, onSelect }: { entry: RailEntry; onSelect: (e: RailEntry) => void }) {
  // A recent session without a title is named by when it was last used, which moves on.
  const now = useMinuteClock(e.id !== "live" && !e.title && !!e.lastUsedMs);
  const label = railEntryLabel(e, now);
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      data-rail-entry={e.id}
      onClick={() => onSelect(e)}
      className={cn("relative p-0.5", e.active && "edge-b-red", e.id !== "live" && "grayscale hover:grayscale-0 focus-visible:grayscale-0")}
    >
      <AgentBadge agent={e.agent} size={40} />
      {e.live && <span aria-hidden className="absolute right-0 bottom-0 size-2 rounded-full bg-mint ring-2 ring-ink-2" />}
    </button>
  );
}

function NavRail({ shown }: { shown: Screen }) {
  const conn = useSession((s) => s.conn);
  const phase = useSession((s) => s.phase);
  const busy = useView((v) => v.connectBusy);
  const { connect } = useConnect();
  const recents = useRecentSessions({
    includeAttachable: false,
    refreshKey: `${conn?.agent}|${conn?.sessionId}|${conn?.title}|${shown}`,
  });
  const section = railSectionOf(shown);
  const entries = railEntries(conn, phase, shown, recents);
  const select = (e: RailEntry) => {
    if (e.id === "live") viewActions.close();
    else if (!viewStore.getState().connectBusy && !busy) void connect(resumeAgent(e), e.folder, e.sessionId ?? null);
  };
  return (
    <nav aria-label={C.rail.label} className="flex w-16 shrink-0 flex-col items-center gap-2 border-r border-line bg-ink-2 py-3">
      <RailButton icon="home" label={C.rail.home} current={section === "home"} onClick={() => goToScreen("home")} />
      <hr className="w-6 border-line-2" />
      {entries.length > 0 && (
        <div className="flex min-h-0 flex-col items-center gap-2 overflow-y-auto">
          {entries.map((e) => (
            <RailEntryButton key={e.id} entry={e} onSelect={select} />
          ))}
        </div>
      )}
      <RailButton icon="plus" label={C.rail.newConnection} onClick={() => goToScreen("home")} />
      <span className="flex-1" />
      <RailButton icon="gear" label={C.rail.settings} current={section === "settings"} onClick={() => goToScreen("settings")} />
    </nav>
  );
}

const TURN_PHASES: ReadonlySet<string> = new Set(["sent", "thinking", "working", "asking"]);

/** A turn is open: the agent was sent a prompt, or still writes its reply (spoken over or not). */
function agentBusy(s: { phase: string; transcript: readonly TranscriptItem[] }): boolean {
  if (TURN_PHASES.has(s.phase)) return true;
  for (let i = s.transcript.length - 1; i >= 0; i--) {
    const it = s.transcript[i];
    if (it.t === "agent") return it.streaming === true;
    if (it.t === "you") return false;
  }
  return false;
}

export function tickerItems(
  s: { phase: string; mic?: MicState; conn: ConnInfo | null; lastConn?: ConnInfo | null; engine: EngineInfo; transcript: TranscriptItem[]; mode: string; settings: Record<string, unknown> },
  wispLabel: string,
): string[] {
  const T = C.ticker;
  // An ended session still names the agent it was with.
  const agent = (s.conn ?? (s.phase === "ended" ? s.lastConn : null))?.agentLabel || C.theAgent;
  // "connected" only while the agent can take a prompt: not once it stopped (its process gone, even
  // while the restart question is being spoken), nor while it restarts.
  const away = s.phase === "ended" || AGENT_AWAY.has(s.phase as Phase) || s.conn?.dot === "err";
  // A server that is out of reach mid-session: its connector is trying again.
  const retrying = !away && s.conn?.dot === "connecting";
  const out: string[] = [away ? T.disconnected(agent) : retrying ? T.reconnecting(agent) : T.connected(agent)];
  if (s.conn) out.push(C.how[s.conn.how]);
  const e = s.engine;
  out.push(voiceOff({ mic: s.mic ?? "live", conn: s.conn }) ? T.typingOnly : e.kind === "local" ? T.local : e.kind === "windows" ? T.windows : e.latencyMs ? T.latency(e.latencyMs) : T.deepgram);
  if (wispLabel) out.push(T.wisp(wispLabel));
  // This run's work: right after a resume the replayed history's last card is not what the agent does now,
  // nor is a finished card once a later prompt went out. "agent idle" only while it is.
  const work = thisTurnsWork(s.transcript);
  if (work) out.push(T.steps(work.steps.length, workEnd(work)));
  else if (!agentBusy(s) && (!away || s.phase === "ended")) out.push(T.agentIdle);
  out.push(T.mode(s.mode === "ptt" ? "ptt" : "handsfree"));
  if (s.conn) out.push(T.folder(s.conn.folder));
  // The rule of the agent being talked to: OpenCode has a setting of its own.
  const shown = s.conn ?? (s.phase === "ended" ? s.lastConn : null);
  const agents = (s.settings as { agents?: Record<"kiro" | "opencode", { voiceRule?: unknown } | undefined> }).agents;
  const rule = (shown?.agent === "opencode" ? agents?.opencode : agents?.kiro)?.voiceRule === true;
  out.push(T.voiceRule(rule));
  return out.filter((t) => t !== "");
}

export const TICKER_LOOP_MS = 40_000;
/**
 * The ticker moves by whole pixels, at most this many at a time. Each step repaints the strip and the
 * scanlines over it, and where the page is drawn by the CPU that is most of what a listening page costs.
 */
export const TICKER_STEP_PX = 2;
/**
 * The rates the ticker may tick at: multiples of Wisp's, so that on the page loop's grid every Wisp frame
 * falls in a ticker step's rendering update instead of paying for one of its own.
 */
const TICKER_RATES = [6, 12, 24, 48] as const;

/**
 * Ticks a second: the lowest of the shared rates at which a tick moves the ticker by at most a step at
 * its speed (half its track per loop); far enough apart to wait in timers.
 */
export function tickerFps(halfWidthPx: number): number {
  if (!(halfWidthPx > 0)) return 0;
  const speed = (halfWidthPx * 1000) / TICKER_LOOP_MS;
  return TICKER_RATES.find((f) => speed / f <= TICKER_STEP_PX) ?? TICKER_RATES[TICKER_RATES.length - 1];
}

/** The ticker's place after `elapsedMs` more of running: half its track's width per loop, then again. */
export function tickerOffset(offset: number, elapsedMs: number, halfWidthPx: number): number {
  if (!(halfWidthPx > 0)) return 0;
  const next = offset + (Math.max(0, elapsedMs) * halfWidthPx) / TICKER_LOOP_MS;
  return next % halfWidthPx;
}

function useDocumentHidden(): boolean {
  const [hidden, setHidden] = useState(() => typeof document !== "undefined" && document.visibilityState === "hidden");
  useEffect(() => {
    const read = () => setHidden(document.visibilityState === "hidden");
    document.addEventListener("visibilitychange", read);
    return () => document.removeEventListener("visibilitychange", read);
  }, []);
  return hidden;
}

function Ticker() {
  const state = useSession((s) => s);
  const status = useStatus();
  const items = tickerItems(state, status.label);
  const reduced = useMediaQuery("(prefers-reduced-motion: reduce)");
  const pageHidden = useView((v) => v.hidden);
  const docHidden = useDocumentHidden();
  const [hover, setHover] = useState(false);
  const motion = reduced ? "static" : pageHidden || docHidden || hover ? "paused" : "running";
  const track = useRef<HTMLDivElement>(null);
  // Where the track stands, kept while paused. The page's frame loop moves it from the time each tick, to
  // the nearest whole pixel: a tick that would move it by less writes nothing and paints nothing. (An endless
  // animation object on the track held more of the page's memory every second it ran, in the
  // program's web view, and painted every sub-pixel step.)
  const offset = useRef(0);
  useLayoutEffect(() => {
    const el = track.current;
    if (!el) return;
    if (motion === "static") {
      offset.current = 0;
      el.style.transform = "";
      return;
    }
    if (motion === "paused") return;
    let last = -1;
    let shown = NaN;
    let half = el.scrollWidth / 2;
    return pageScheduler().add({
      fps: () => tickerFps(half),
      dirty: () => false,
      tick: (now) => {
        half = el.scrollWidth / 2;
        offset.current = tickerOffset(offset.current, last < 0 ? 0 : now - last, half);
        last = now;
        const px = Math.round(offset.current);
        if (px === shown) return;
        shown = px;
        el.style.transform = `translateX(${-px}px)`;
      },
    });
  }, [motion]);
  const copy = (k: string) =>
    items.map((t, i) => (
      <span key={`${k}${i}`} className="flex shrink-0 items-center gap-[38px] pr-[38px]">
        <span>{t}</span>
        <span>•</span>
      </span>
    ));
  return (
    <div
      aria-hidden
      data-motion={motion}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
      className="mrm-ticker h-[30px] shrink-0 overflow-hidden border-t border-line bg-ink-2 font-mono text-[10.5px] tracking-[0.08em] text-faint uppercase"
    >
      <div ref={track} className="ticker-track flex h-full w-max items-center whitespace-nowrap">
        {copy("a")}
        {copy("b")}
      </div>
    </div>
  );
}

export function scanGap(dpr: number): number {
  return Math.max(1, Math.round(2 * dpr)) / dpr;
}

function Scanlines() {
  const on = useSession((s) => (s.settings as { ui?: { scanlines?: unknown } }).ui?.scanlines !== false);
  useEffect(() => {
    document.documentElement.setAttribute("data-scanlines", on ? "on" : "off");
  }, [on]);
  useEffect(() => {
    let mq: MediaQueryList | null = null;
    const set = () => {
      const dpr = window.devicePixelRatio || 1;
      document.documentElement.style.setProperty("--scan-gap", `${scanGap(dpr)}px`);
      mq?.removeEventListener?.("change", set);
      mq = typeof matchMedia === "function" ? matchMedia(`(resolution: ${dpr}dppx)`) : null;
      mq?.addEventListener?.("change", set);
    };
    set();
    window.addEventListener("resize", set);
    return () => {
      window.removeEventListener("resize", set);
      mq?.removeEventListener?.("change", set);
    };
  }, []);
  return <div aria-hidden className="scanlines" />;
}

export function ScreenFrame({ shown, children }: { shown: Screen; children: ReactNode }) {
  const row = screenRows[shown];
  const phase = useSession((s) => s.phase);
  return (
    <div className="flex h-full flex-col">
      <TitleBar shown={shown} />
      <div className="flex min-h-0 flex-1">
        {row.rail && <NavRail shown={shown} />}
        <main data-screen={shown} data-phase={phase} className="relative min-w-0 flex-1 overflow-hidden">
          {children}
        </main>
      </div>
      {row.ticker && <Ticker />}
      <Scanlines />
    </div>
  );
}

