// The one mapping from the mirrored session state to Wisp's emotion, tone, label and second line.
import { pttKeyLabel } from "../panels/catalogue";
import { repliesTrouble, speechTrouble, type SessionState } from "../store/session";
import { Texts } from "../texts/texts";
import { lastWork, offersRestart, shortcutOf, workEnd } from "../session/stage";
import type { Tone, WispEmotion } from "../types/records";

export type StatusInput = Pick<
  SessionState,
  "phase" | "sub" | "mic" | "mode" | "engine" | "conn" | "permission" | "reaction" | "transcript" | "settings"
> &
  Partial<Pick<SessionState, "banner">>;

export interface PersonaStatus {
  emotion: WispEmotion;
  tone: Tone;
  label: string;
  sub: string | null;
  /** The rule group that decided (0 to 14), to tell apart results with the same emotion. */
  row: number;
}

const S = Texts.common.status;
const Sub = Texts.common.statusSub;

function pttKeySetting(settings: SessionState["settings"]): string | null {
  const input = (settings as { input?: { pttKey?: unknown } } | null | undefined)?.input;
  return typeof input?.pttKey === "string" && input.pttKey !== "" ? input.pttKey : null;
}

function voiceLabel(engine: SessionState["engine"]): string {
  if (engine.kind === "local") return Sub.kokoroLocal;
  if (engine.kind === "windows") return Sub.windowsVoice;
  return engine.voice ? `${engine.tts} · ${engine.voice}` : engine.tts;
}

/** A connect that failed, as the application reports it in the phase's sub: "fail:{step}:{message}". */
export const CONNECT_FAIL = /^fail:([A-Za-z]+):?([\s\S]*)$/;

/** A connect step's id ("spawn", "session", …) in the phase's sub is shown in words; any other sub as it is. */
function stepWords(sub: string | null, agent: string): string | null {
  if (sub === null || !Object.hasOwn(Sub.connectStep, sub)) return sub;
  const words = Sub.connectStep[sub];
  return typeof words === "function" ? words(agent) : words;
}

export function StatusTable(state: StatusInput, now: number): PersonaStatus {
  const agent = state.conn?.agentLabel || Texts.common.theAgent;
  const reaction = state.reaction && state.reaction.until > now ? state.reaction.emotion : null;
  const asking = state.permission != null || state.phase === "asking";
  const local = state.engine.kind !== "deepgram";
  const sub = state.sub != null && state.sub !== "" ? state.sub : null;
  const { phase, mic, mode } = state;
  const r = (emotion: WispEmotion, tone: Tone, label: string, second: string | null, row: number): PersonaStatus => ({
    emotion,
    tone,
    label,
    sub: second,
    row,
  });

  switch (phase) {
    case "splash":
      return r(reaction ?? "sleepy", "brand", S.starting, null, 0);
    case "onboarding":
      return r(reaction ?? "waving", "brand", S.setup, null, 0);
    case "home":
      return r(reaction ?? "waving", "brand", S.idle, null, 0);
    case "connecting":
    case "offline": {
      // A failed connect's sub is the application's record of it, never a line to show: say what
      // happened, with its reason.
      const failed = sub !== null ? CONNECT_FAIL.exec(sub) : null;
      if (failed) return r("sad", "red", S.connectFailed, failed[2] || null, phase === "offline" ? 1 : 0);
      if (phase === "connecting") return r(reaction ?? "connecting", "brand", S.connecting, stepWords(sub, agent), 0);
      // With nothing listening (no key) the agent can only be restarted by a click, and after it kept
      // stopping there is no button to click.
      const clickOnly = mic === "off" && state.conn !== null;
      return r("sad", "red", S.offline, sub ?? (!clickOnly ? Sub.sayRestart : offersRestart(state.banner) ? Sub.clickRestart : Sub.seeLog), 1);
    }
    case "restarting":
      return r(reaction ?? "connecting", "brand", S.restarting, stepWords(sub, agent), 0);
    case "ended":
      return r(reaction ?? "sleepy", "gray", S.disconnected, sub ?? Sub.sessionSaved, 0);
    default:
      break;
  }

  if (reaction === "surprised") {
    const work = lastWork(state.transcript);
    const end = work ? workEnd(work) : null;
    if (end === "cancel") return r("surprised", "coral", S.cancelled, Sub.agentStopped(agent), 2);
    // A turn cut off reads as its card does, and it was not the user talking over Wisp.
    if (end === "cut") return r("surprised", "coral", S.interrupted, Sub.agentStopped(agent), 2);
    return r("surprised", "coral", S.interrupted, Sub.youTalkedOver, 3);
  }
  if (mic === "muted" && phase !== "speaking" && !asking) return r("muted", "red", S.muted, Sub.mutedHint(shortcutOf(state.settings, "muteMic")), 4);
  if (phase === "recording" || mic === "ptt-hold") return r("recording", "coral", S.recording, Sub.liveTranscript, 5);
  if (phase === "hearing" || mic === "hearing") return r("hearing", "mint", S.hearing, Sub.liveTranscript, 5);
  if (asking) return r("asking", "amber", S.asking, Sub.agentWaiting(agent), 6);
  if (phase === "speaking") {
    return r("speaking", state.conn?.dot === "err" ? "red" : "brand", S.speaking, voiceLabel(state.engine), 7);
  }
  if (phase === "sent" || phase === "thinking") return r("thinking", "violet", S.thinking, sub ?? Sub.agentPlanning(agent), 8);
  if (phase === "working") {
    if (mic === "paused") return r("reading", "gray", S.paused, sub ?? `${agent} is working`, 9);
    if (sub !== null && sub.toLowerCase().includes("stopping")) return r("working", "amber", "Stopping…", sub, 9);
    return r("working", "violet", S.working, sub ?? agent, 9);
  }
  if (reaction === "happy") {
    const last = state.transcript[state.transcript.length - 1];
    const approved = last?.t === "perm" && (last.state === "approved" || last.state === "always");
    return r("happy", "mint", approved ? S.approved : S.done, sub, 10);
  }
  if (reaction === "waving") return r("waving", "brand", S.hello, sub, 10);
  // Paused for typing, or (the phase's line says so) for another app holding the microphone.
  if (mic === "paused") return r("reading", "gray", S.paused, sub ?? Sub.typing, 11);
  if (mic === "ptt-idle" || mode === "ptt") {
    return r("resting", "gray", S.ptt, Sub.holdKey(pttKeyLabel(pttKeySetting(state.settings), Texts.common.defaultPttKey)), 12);
  }
  if (mic === "off") return r("resting", "gray", S.paused, sub, 12);
  if (phase === "listening" || mic === "live") {
    // While the speech service does not answer nothing hears the user: say so, not "Listening".
    const trouble = speechTrouble(state.banner ?? null);
    if (trouble !== null) return r("resting", "amber", S.typingOnly, trouble, 13);
    // Only the replies are not spoken: the user is still heard, and the second line says what is off.
    if (repliesTrouble(state.banner ?? null) !== null) return r("listening", "amber", S.listening, Sub.repliesTrouble, 13);
    return r("listening", local ? "amber" : "mint", S.listening, local ? Sub.localParakeet : Sub.deepgramFlux, 13);
  }
  return r("idle", "brand", S.idle, null, 14);
}
