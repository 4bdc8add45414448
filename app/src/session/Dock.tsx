// The voice control bar under Wisp, and the push-to-talk key cap. Every button is one command;
// failures only reach the console, the mirror decides what is shown next.
import { useCallback, useEffect, useRef, type ButtonHTMLAttributes, type KeyboardEvent, type ReactNode } from "react";
import { useBridge } from "../bridge/context";
import { describeFailure } from "../bridge/types";
import { rememberConnect } from "../home/remembered";
import { Icon } from "../icons/Icon";
import type { IconName } from "../icons/glyphs";
import { pageScheduler, type FrameScheduler } from "../persona/scheduler";
import { hotStore, type HotStore } from "../store/hot";
import { speechTrouble, useSession, voiceOffCause, type SessionState, type VoiceOffCause } from "../store/session";
import { useView } from "../store/view";
import { Texts } from "../texts/texts";
import type { ConnectRequest, MicState } from "../types/records";
import { cn } from "../util/cn";
import { ariaShortcut, micTone, pttKeyName, shortcutOf, type MicTone } from "./stage";

const D = Texts.session.dock;

export function useDockCommand() {
  const bridge = useBridge();
  return useCallback(
    (cmd: string, args?: Record<string, unknown>) => {
      // A connect sent from here (the ended screen's Reconnect, a banner's action) is remembered as
      // Home's is: the connecting screen names its agent and its Retry repeats it.
      if (cmd === "connect" && args?.request) rememberConnect(args.request as ConnectRequest);
      void bridge.invoke(cmd, args).catch((e) => console.error("dock command failed", describeFailure(e)));
    },
    [bridge],
  );
}

/** One reachable button at a time; arrows, Home and End move between the enabled ones. */
export function useRovingToolbar() {
  const bar = useRef<HTMLDivElement>(null);
  const enabled = () => [...(bar.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? [])];
  const settle = useCallback((focus?: HTMLButtonElement) => {
    const all = enabled();
    const pick = focus ?? all.find((b) => b.tabIndex === 0) ?? all.find((b) => b.getAttribute("aria-pressed") === "true") ?? all[0];
    for (const b of all) b.tabIndex = b === pick ? 0 : -1;
  }, []);
  useEffect(() => settle());
  const onKeyDown = (e: KeyboardEvent) => {
    const all = enabled();
    const at = all.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (e.key === "ArrowRight") next = (at + 1) % all.length;
    else if (e.key === "ArrowLeft") next = (at - 1 + all.length) % all.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = all.length - 1;
    if (next < 0 || all.length === 0) return;
    e.preventDefault();
    settle(all[next]);
    all[next].focus();
  };
  const onFocus = (e: React.FocusEvent) => {
    if (e.target instanceof HTMLButtonElement && !e.target.disabled) settle(e.target);
  };
  return { bar, onKeyDown, onFocus };
}

export function TipButton({ tip, children, className, ...rest }: { tip: string; children: ReactNode } & ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button type="button" className={cn("mrm-tip", className)} {...rest}>
      {children}
      <span className="mrm-tt" aria-hidden="true">
        {tip}
      </span>
    </button>
  );
}

const HALO_STATES = new Set<MicState>(["live", "hearing", "ptt-hold"]);

/**
 * Draws a new microphone level at most this often, on the page loop's grid with Wisp's frames (12 and 24
 * a second), so the halo rides in their rendering updates instead of running display frames of its own.
 */
export const DOCK_HALO_FPS = 24;

/** Follows the microphone level on the page loop, writing only two style values. */
export function useHalo(halo: React.RefObject<HTMLSpanElement | null>, mic: MicState, hot: HotStore = hotStore, scheduler?: FrameScheduler) {
  useEffect(() => {
    const el = halo.current;
    if (!el) return;
    if (!HALO_STATES.has(mic)) {
      el.style.opacity = "0";
      el.style.transform = "scale(1)";
      return;
    }
    const sched = scheduler ?? pageScheduler();
    let drawn = -1;
    // A level arrived that is not drawn yet: the client wants a frame until it is.
    let pending = true;
    const remove = sched.add({
      fps: () => (pending ? DOCK_HALO_FPS : 0),
      dirty: () => false,
      tick: () => {
        pending = false;
        const level = hot.micLevel;
        if (Math.abs(level - drawn) < 0.01) return;
        drawn = level;
        el.style.opacity = String(Math.min(1, 0.25 + 1.6 * level));
        el.style.transform = `scale(${1 + 0.28 * level})`;
      },
    });
    const off = hot.subscribe(() => {
      if (pending) return;
      pending = true;
      if (!sched.running) sched.kick();
    });
    return () => {
      off();
      remove();
    };
  }, [halo, mic, hot, scheduler]);
}

const MIC_ICON: Partial<Record<MicState, IconName>> = { muted: "micoff", off: "micoff", paused: "micoff", "ptt-idle": "hand", "ptt-hold": "hand" };

/** Why voice is off, in the dock's short words; null when it is not off or nothing said why. */
export function offWhyText(cause: VoiceOffCause | null): string | null {
  return cause ? D.offWhy[cause.kind] : null;
}

/** The mic button's label; `pausedFor` and `offWhy` as for `micLine`. */
export function micButtonLabel(mic: MicState, key: string, pausedFor: string | null = null, offWhy: string | null = null): string {
  if (mic === "paused" && pausedFor) return D.mic.pausedFor(pausedFor);
  if (mic === "off" && offWhy) return D.mic.offWhy(offWhy);
  const l = D.mic[mic] ?? D.mic.off;
  return typeof l === "function" ? l(key) : l;
}

/**
 * The microphone line's text and tone; `trouble` is the speech service's trouble (none when it answers),
 * `pausedFor` why a paused microphone is paused when it is not the user's typing (`pauseReason`),
 * `offWhy` why voice is off (`offWhyText`).
 */
export function micLine(mic: MicState, stt: string, key: string, muteKey: string, trouble: string | null = null, pausedFor: string | null = null, offWhy: string | null = null): { text: string; tone: MicTone } {
  // A live microphone that nothing hears says so, in the status line's amber.
  if (mic === "live" && trouble !== null) return { text: D.hint.trouble(trouble), tone: "amber" };
  if (mic === "paused" && pausedFor) return { text: D.hint.pausedFor(pausedFor), tone: micTone(mic) };
  if (mic === "off" && offWhy) return { text: D.hint.offWhy(offWhy), tone: micTone(mic) };
  return { text: micText(mic, stt, key, muteKey), tone: micTone(mic) };
}

function micText(mic: MicState, stt: string, key: string, muteKey: string): string {
  const h = D.hint;
  switch (mic) {
    case "live":
      return h.live(stt);
    case "muted":
      return h.muted(muteKey);
    case "ptt-idle":
      return h["ptt-idle"](key);
    case "hearing":
    case "paused":
    case "ptt-hold":
    case "off":
      return h[mic];
    default:
      return h.off;
  }
}

/**
 * Why a paused microphone is paused when it is not the user's typing (null when it is, or when the
 * microphone is not paused). `typing`: the pause began while the composer had the focus. The typing
 * pause lasts only while the composer has it, so any other pause is another app's hold, in every
 * phase: the phase's line names the hold only while idle or working, and is the agent's own line
 * while it is sent a prompt, thinks or speaks.
 */
export function pauseReason(s: Pick<SessionState, "mic" | "sub">, typing: boolean): string | null {
  if (s.mic !== "paused") return null;
  const held = Texts.common.statusSub.micHeld;
  if (s.sub === held) return held;
  return typing ? null : held;
}

/** Whether the microphone's pause began while the composer had the focus; kept until the pause ends. */
function useTypingPause(): boolean {
  const paused = useSession((s) => s.mic === "paused");
  const focused = useView((v) => v.composerFocused);
  // Fixed when the pause begins: a blur before the application's answer is no new cause.
  const began = useRef<boolean | null>(null);
  if (!paused) began.current = null;
  else if (began.current === null) began.current = focused;
  return began.current ?? false;
}

function DockMicButton({ mic, pttKey, pausedFor, offWhy, run }: { mic: MicState; pttKey: string; pausedFor: string | null; offWhy: string | null; run: (cmd: string, args?: Record<string, unknown>) => void }) {
  const halo = useRef<HTMLSpanElement>(null);
  useHalo(halo, mic);
  const onClick = (e: React.MouseEvent<HTMLButtonElement>) => {
    if (mic === "paused") {
      // Typing ends when the composer lets go of the focus; the button pressed by keyboard (a pause
      // another program holds) keeps it, as a pause it cannot end.
      const active = document.activeElement as HTMLElement | null;
      if (active !== e.currentTarget) active?.blur?.();
      return;
    }
    run("set_mute", { muted: mic !== "muted" && mic !== "off" });
  };
  return (
    <span className="relative inline-flex shrink-0">
      <span ref={halo} className="mrm-halo" aria-hidden="true" />
      <button type="button" data-state={mic} aria-label={micButtonLabel(mic, pttKey, pausedFor, offWhy)} className="mrm-mic chamfer grid h-[62px] w-[74px] place-items-center" onClick={onClick}>
        <Icon name={MIC_ICON[mic] ?? "mic"} size="l" />
      </button>
    </span>
  );
}

export function VoiceDock({ agent, busy }: { agent: string; busy: boolean }) {
  const run = useDockCommand();
  const mic = useSession((s) => s.mic);
  const mode = useSession((s) => s.mode);
  const phase = useSession((s) => s.phase);
  const stt = useSession((s) => s.engine.stt);
  const settings = useSession((s) => s.settings);
  const pttKey = pttKeyName(settings);
  const muteKey = shortcutOf(settings, "muteMic");
  const roving = useRovingToolbar();
  const speaking = phase === "speaking";
  const canStop = speaking || busy;
  const stopTip = speaking ? D.stopSpeaking : busy ? D.stopAgent(agent) : D.nothingToStop;
  const muted = mic === "muted";
  const trouble = useSession((s) => speechTrouble(s.banner));
  const typing = useTypingPause();
  const held = useSession((s) => pauseReason(s, typing));
  const offWhy = useSession((s) => offWhyText(voiceOffCause(s)));
  const { text: line, tone } = micLine(mic, stt, pttKey, muteKey, trouble, held, offWhy);
  return (
    <div
      ref={roving.bar}
      role="toolbar"
      aria-label={D.label}
      aria-orientation="horizontal"
      onKeyDown={roving.onKeyDown}
      onFocus={roving.onFocus}
      className="mrm-dock absolute bottom-[22px] left-1/2 z-10 flex max-w-[calc(100%-16px)] -translate-x-1/2 items-center gap-3 @max-[580px]:gap-2"
    >
      {/* On a narrow stage the mode buttons show their icons only and the line wraps onto a second
          line (cut only past that; its whole text stays its title), so the dock fits the stage. */}
      <div className="flex min-w-0 flex-col gap-1.5">
        <div role="group" aria-label={D.modeLabel} className="flex">
          {(["handsfree", "ptt"] as const).map((m) => {
            const label = m === "handsfree" ? D.handsfree : D.ptt;
            return (
              <button key={m} type="button" title={label} aria-pressed={mode === m} className={cn("mrm-seg flex items-center gap-1.5 whitespace-nowrap", mode === m && "mrm-seg-on")} onClick={() => run("set_mode", { mode: m })}>
                <Icon name={m === "handsfree" ? "wave" : "hand"} size={12} />
                <span className="@max-[580px]:sr-only">{label}</span>
              </button>
            );
          })}
        </div>
        <p title={line} className="mrm-mic-line flex min-w-0 items-center gap-1.5 font-mono text-[11px] whitespace-nowrap text-muted-foreground @max-[580px]:w-[140px]">
          <span className="mrm-mic-dot" data-tone={tone} aria-hidden="true" />
          <span className="min-w-0 truncate @max-[580px]:line-clamp-2 @max-[580px]:whitespace-normal">{line}</span>
        </p>
      </div>
      <span className="mrm-dock-divider" aria-hidden="true" />
      <TipButton
        tip={muted ? D.unmute(muteKey) : D.mute(muteKey)}
        aria-label={D.muteName}
        aria-pressed={muted}
        aria-keyshortcuts={ariaShortcut(muteKey)}
        className="mrm-dock-btn"
        onClick={() => run("set_mute", { muted: mic !== "muted" })}
      >
        <Icon name={muted ? "micoff" : "mic"} size="m" />
      </TipButton>
      <DockMicButton mic={mic} pttKey={pttKey} pausedFor={held} offWhy={offWhy} run={run} />
      <TipButton
        tip={stopTip}
        aria-label={stopTip}
        aria-disabled={!canStop || undefined}
        aria-keyshortcuts={speaking ? "Escape" : "Escape Escape"}
        className={cn("mrm-dock-btn", !canStop && "opacity-50")}
        onClick={() => {
          if (!canStop) return;
          run(speaking ? "stop_speaking" : "cancel_turn");
        }}
      >
        <Icon name="stop" size="m" />
      </TipButton>
      <TipButton tip={D.end} aria-label={D.end} className="mrm-dock-btn mrm-dock-end" onClick={() => run("disconnect")}>
        <Icon name="end" size="m" />
      </TipButton>
    </div>
  );
}

export function KeycapHint() {
  const mic = useSession((s) => s.mic);
  const phase = useSession((s) => s.phase);
  const settings = useSession((s) => s.settings);
  const down = mic === "ptt-hold" || phase === "recording";
  return (
    <div aria-hidden="true" data-keycap className="absolute bottom-[112px] left-6 flex flex-col items-start gap-2">
      <kbd data-down={down || undefined} className="mrm-keycap border border-line-2 bg-panel px-4 py-3 font-mono text-[18px] text-foreground">
        {pttKeyName(settings)}
      </kbd>
      <span className="font-mono text-[11px] text-faint uppercase">{down ? Texts.session.keycap.down : Texts.session.keycap.up}</span>
    </div>
  );
}
