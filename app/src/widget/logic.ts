// The widget's decisions as plain functions of the mirrored state: which line it shows, which work step
// runs, what the stop and microphone buttons do, which options Allow and Deny send, and when it grows
// to the card by itself and goes back.
import { pttKeyLabel } from "../panels/catalogue";
import { lastWork } from "../session/stage";
import type { PersonaStatus } from "../status/statusTable";
import { repliesTrouble, speechTrouble, voiceOff, voiceOffCause, type SessionState } from "../store/session";
import { Texts } from "../texts/texts";
import type { IconName } from "../icons/glyphs";
import type { MicState, PermOption, PermissionRequest, Phase, WidgetMode } from "../types/records";

const L = Texts.widget.lines;

export type WidgetLine =
  | { kind: "you"; text: string; stableChars: number; final: boolean }
  | { kind: "karaoke"; text: string; utteranceId: string; cutAt: number | null }
  | { kind: "text"; text: string }
  | { kind: "muted"; text: string; why?: string };

export const modeOrder: Record<WidgetMode, number> = { mini: 0, pill: 1, card: 2 };

/** The status rule of push-to-talk at rest. */
export const PTT_ROW = 12;
/** Status rules of the cancelled, interrupted and happy/waving reactions. */
export const REACTING_ROWS: readonly number[] = [2, 3, 10];
export const COLLAPSE_DELAY_MS = 2500;
export const RECHECK_SLACK_MS = 10;
export const LEAVE_MS = 160;
export const PEEK_MS = 350;
export const UNPEEK_MS = 700;

export type LineInput = Pick<SessionState, "phase" | "mic" | "youCaption" | "wispCaption" | "permission" | "conn" | "settings" | "transcript"> &
  Partial<Pick<SessionState, "banner" | "voiceOffWhy">>;

export function agentName(conn: SessionState["conn"]): string {
  return conn?.agentLabel || Texts.common.theAgent;
}

/** The push-to-talk key by its label, as Settings and the tray name it. */
export function pttKeyOf(settings: SessionState["settings"]): string {
  const key = settings.input?.pttKey;
  return pttKeyLabel(typeof key === "string" ? key : null, Texts.common.defaultPttKey);
}

export interface CurrentWork {
  text: string;
  startedAt: number | null;
}

const LIVE_STEP = new Set(["in_progress", "waiting_permission", "pending"]);

export function currentWork(transcript: SessionState["transcript"]): CurrentWork | null {
  const work = lastWork(transcript);
  if (!work || work.state !== "run") return null;
  const steps = work.steps;
  let step = steps.length > 0 ? steps[steps.length - 1] : null;
  for (let i = steps.length - 1; i >= 0; i--) {
    if (LIVE_STEP.has(steps[i].status)) {
      step = steps[i];
      break;
    }
  }
  const text = step ? step.now || step.title : work.title;
  return { text, startedAt: work.startedAt };
}

export function pickWidgetLine(s: LineInput, status: PersonaStatus): WidgetLine {
  const heard = s.phase === "hearing" || s.phase === "recording" || s.mic === "hearing" || s.mic === "ptt-hold";
  const you = s.youCaption;
  const wisp = s.wispCaption;
  const wispText = wisp?.text ?? "";
  if (you && you.text !== "" && (heard || wispText === "") && s.phase !== "speaking") {
    return { kind: "you", text: you.text, stableChars: you.stableChars, final: you.final };
  }
  if (wisp && wispText !== "") {
    return { kind: "karaoke", text: wispText, utteranceId: wisp.utteranceId, cutAt: wisp.cut ? wisp.cut.atWord : null };
  }
  if (s.permission) return { kind: "text", text: s.permission.why ? s.permission.why : s.permission.title };
  if ((s.phase === "home" || s.phase === "onboarding") && !s.conn) return { kind: "muted", text: L.notConnected };
  const muted = (text: string): WidgetLine => ({ kind: "muted", text });
  const sub = status.sub ? status.sub : null;
  switch (status.emotion) {
    case "listening":
      // The widget shows no banner: a speech service that does not answer is said here instead.
      return muted(speechTrouble(s.banner ?? null) ?? (repliesTrouble(s.banner ?? null) !== null ? L.listeningUnspoken : L.listening));
    case "resting":
      if (status.row === PTT_ROW && s.mic !== "off") return muted(L.ptt(pttKeyOf(s.settings)));
      if (voiceOff(s)) {
        // Why, as the application's notice said (its toast fades, this stays): said whole where the
        // card has room, the pill's short line carrying it as its tooltip.
        const cause = voiceOffCause({ mic: s.mic, conn: s.conn, voiceOffWhy: s.voiceOffWhy ?? null });
        if (cause) return { kind: "muted", text: L.voiceOff, why: cause.kind === "error" ? L.voiceOffWhy.error(cause.text) : L.voiceOffWhy[cause.kind] };
      }
      // Nobody is typing while nothing listens: "paused while you type" would not be true.
      return muted(sub ?? (voiceOff(s) ? L.voiceOff : L.paused));
    case "muted":
      return muted(sub ?? L.muted);
    case "thinking":
      return muted(L.thinking(agentName(s.conn)));
    case "working":
      return muted(currentWork(s.transcript)?.text || sub || agentName(s.conn));
    case "sad":
      // The table's own second line asks for the main window's button; here the way is to open it.
      if (sub === Texts.common.statusSub.sayRestart) return muted(L.offline);
      if (sub === Texts.common.statusSub.clickRestart) return muted(L.offlineClick);
      return muted(sub ?? L.offline);
    case "reading":
      // Paused for another app holding the microphone (the table's line says so, also while the agent
      // works), not for typing.
      const held = sub !== null && ((status.row === 11 && sub !== Texts.common.statusSub.typing) || sub === Texts.common.statusSub.micHeld);
      return muted(held ? sub : L.paused);
    default:
      return muted(sub ?? (s.conn?.agentLabel || Texts.common.appName));
  }
}

export type StopAction = "stop_speaking" | "cancel_turn" | null;

export function stopActionFor(phase: Phase): StopAction {
  if (phase === "speaking") return "stop_speaking";
  if (phase === "sent" || phase === "thinking" || phase === "working" || phase === "asking") return "cancel_turn";
  return null;
}

export function micIconFor(mic: MicState): { icon: IconName; live: boolean } {
  if (mic === "muted" || mic === "off" || mic === "paused") return { icon: "micoff", live: false };
  if (mic === "ptt-idle" || mic === "ptt-hold") return { icon: "hand", live: mic === "ptt-hold" };
  return { icon: "mic", live: true };
}

/** One answer button's option; `always` when only the lasting kind exists, so the button says so. */
export interface AnswerPick {
  option: PermOption;
  always: boolean;
}

export function pickAnswerOptions(req: PermissionRequest): { allow: AnswerPick | null; deny: AnswerPick | null } {
  const first = (kind: PermOption["kind"]) => req.options.find((o) => o.kind === kind) ?? null;
  const pick = (once: PermOption["kind"], always: PermOption["kind"]): AnswerPick | null => {
    const o = first(once);
    if (o) return { option: o, always: false };
    const a = first(always);
    return a ? { option: a, always: true } : null;
  };
  return { allow: pick("allow_once", "allow_always"), deny: pick("reject_once", "reject_always") };
}

export interface AutoExpandState {
  from: WidgetMode | null;
  pending: WidgetMode | null;
  dismissed: string | null;
  answeredAt: number | null;
}

export const NO_AUTO_EXPAND: AutoExpandState = { from: null, pending: null, dismissed: null, answeredAt: null };

export interface AutoExpandInput {
  mode: WidgetMode;
  request: PermissionRequest | null;
  phase: Phase;
  autoExpand: boolean;
  reacting: boolean;
  now: number;
}

export interface AutoExpandResult {
  state: AutoExpandState;
  /** The mode to ask for, if any. */
  request: WidgetMode | null;
  /** Evaluate again after this many milliseconds, if set. */
  recheckIn: number | null;
}

const BUSY: readonly Phase[] = ["asking", "sent", "thinking", "working"];

export function evaluateAutoExpand(prev: AutoExpandState, i: AutoExpandInput): AutoExpandResult {
  let st = prev;
  const done = (request: WidgetMode | null = null, recheckIn: number | null = null): AutoExpandResult => ({ state: st, request, recheckIn });
  if (st.pending !== null) {
    if (i.mode !== st.pending) return done();
    st = { ...st, pending: null };
  }
  if (i.request && i.autoExpand && i.mode !== "card" && i.request.requestId !== st.dismissed) {
    st = { ...st, from: i.mode, pending: "card", answeredAt: null };
    return done("card");
  }
  if (st.from !== null && i.mode !== "card") {
    st = { ...st, from: null, answeredAt: null };
    return done();
  }
  if (st.from !== null && !i.request) {
    const answeredAt = st.answeredAt ?? i.now;
    if (answeredAt !== st.answeredAt) st = { ...st, answeredAt };
    if (i.reacting || BUSY.includes(i.phase)) return done();
    const remaining = COLLAPSE_DELAY_MS - (i.now - answeredAt);
    if (i.phase === "idle" && remaining > 0) return done(null, remaining + RECHECK_SLACK_MS);
    const back = st.from;
    st = { ...st, pending: back, from: null, answeredAt: null };
    return done(back);
  }
  if (!i.request && st.dismissed !== null) st = { ...st, dismissed: null };
  return done();
}

/** What a choice of the user makes of the memory: it never grows again for a request the user left. */
export function chooseState(prev: AutoExpandState, chosen: WidgetMode, request: PermissionRequest | null): AutoExpandState {
  return { from: null, pending: chosen, dismissed: chosen === "card" ? prev.dismissed : (request?.requestId ?? null), answeredAt: null };
}

export function transformOrigin(position: unknown): string {
  if (position === "topLeft") return "0% 0%";
  if (position === "topRight") return "100% 0%";
  if (position === "bottomLeft") return "0% 100%";
  return "100% 100%";
}

/** How many words are lit of a spoken line: fixed at the cut, else from the playing position. */
export function litWords(
  line: { utteranceId: string; cutAt: number | null },
  words: number,
  tts: { utteranceId: string; wordStartsMs: number[] | null } | null,
  positionMs: number,
  last: number,
  spoken: (positionMs: number, words: number, starts: readonly number[] | null) => number,
): number {
  if (line.cutAt !== null) return Math.min(line.cutAt, words);
  if (!tts || tts.utteranceId !== line.utteranceId) return last;
  return spoken(positionMs, words, tts.wordStartsMs);
}

/** The slide moved on to the next word's start, so the line never begins with half a word. */
export function wordAlignedShift(shift: number, wordStarts: readonly number[]): number {
  if (!(shift > 0)) return 0;
  return wordStarts.find((x) => x >= shift) ?? shift;
}

/** Slide of the pill's spoken line: keeps the last lit word's right edge within 70 % of the view. */
export function karaokeShift(litRight: number, visible: number, full: number): number {
  const shift = litRight - 0.7 * visible;
  if (!(shift > 0)) return 0;
  return Math.min(shift, Math.max(0, full - visible));
}
