// Pure rules of the session stage: what the caption shows, how large Wisp is, the ended summary's
// figures and the names of the user's own shortcuts.
import { pttKeyLabel } from "../panels/catalogue";
import { settingsDefaults, type SettingsView } from "../settings/view";
import { speechTrouble, voiceOff, voiceOffCause, type SessionState } from "../store/session";
import type { PersonaStatus } from "../status/statusTable";
import { Texts } from "../texts/texts";
import type { Banner, MicState, TranscriptItem, WorkItem, WorkStep } from "../types/records";

const H = Texts.session.hint;

export type CaptionModel =
  | { kind: "wisp"; utteranceId: string; text: string; cutAtWord: number | null }
  | { kind: "you"; text: string; stableChars: number; final: boolean }
  | { kind: "hint"; text: string; keycap?: string };

export type CaptionInput = Pick<SessionState, "wispCaption" | "youCaption" | "phase" | "banner" | "permission" | "mode" | "mic" | "transcript" | "settings"> &
  Partial<Pick<SessionState, "conn" | "voiceOffWhy">>;

const hint = (text: string, keycap?: string): CaptionModel => (keycap === undefined ? { kind: "hint", text } : { kind: "hint", text, keycap });

/** The push-to-talk key as Settings and the tray name it (its label, not the setting's name), else the automatic choice's. */
export function pttKeyName(settings: SessionState["settings"]): string {
  const key = (settings as { input?: { pttKey?: unknown } } | null | undefined)?.input?.pttKey;
  return pttKeyLabel(typeof key === "string" ? key.trim() : null, Texts.common.defaultPttKey);
}

export type ShortcutName = keyof SettingsView["shortcuts"];

/** The user's configured global shortcut, else its default: hints name the keys that really work. */
export function shortcutOf(settings: SessionState["settings"], name: ShortcutName): string {
  const v = (settings as { shortcuts?: Record<string, unknown> } | null | undefined)?.shortcuts?.[name];
  return typeof v === "string" && v.trim() !== "" ? v.trim() : settingsDefaults.shortcuts[name];
}

const ARIA_KEYS: Record<string, string> = { ctrl: "Control", control: "Control", cmd: "Meta", win: "Meta", super: "Meta", esc: "Escape", del: "Delete", option: "Alt" };

/** "Ctrl+Shift+M" as `aria-keyshortcuts` spells it ("Control+Shift+M"). */
export function ariaShortcut(combo: string): string {
  return combo
    .split("+")
    .map((k) => k.trim())
    .filter((k) => k !== "")
    .map((k) => ARIA_KEYS[k.toLowerCase()] ?? k)
    .join("+");
}

/** The step a work item is on: the last one still pending, running or waiting. */
export function currentStep(steps: readonly WorkStep[]): WorkStep | null {
  for (let i = steps.length - 1; i >= 0; i--) {
    const s = steps[i].status;
    if (s === "pending" || s === "in_progress" || s === "waiting_permission") return steps[i];
  }
  return null;
}

/** Whether a work card is this run's: one replayed from a resumed session's history has no start time (0). */
export function ofThisRun(work: Pick<WorkItem, "startedAt">): boolean {
  return Number.isFinite(work.startedAt) && work.startedAt > 0;
}

/**
 * The transcript's last work item of this run: a card replayed from a resumed session's history is
 * no work going on now. The stage's selectors read this (and `youAfterLastWork`, `lastPermItem`)
 * rather than the whole transcript, so the stage draws again only when what it shows changes, not on
 * every chunk of a reply.
 */
export function lastWork(transcript: readonly TranscriptItem[]): WorkItem | null {
  for (let i = transcript.length - 1; i >= 0; i--) {
    const it = transcript[i];
    if (it.t === "work" && ofThisRun(it)) return it;
  }
  return null;
}

/**
 * How a work item's turn ended, as every view tells it: a turn cut off before its end (Disconnect, a
 * crash, a restart, or cancelled by the agent unasked) is interrupted, not cancelled.
 */
export type WorkEnd = WorkItem["state"] | "cut";

export function workEnd(item: Pick<WorkItem, "state" | "cut">): WorkEnd {
  return item.cut && item.state !== "run" ? "cut" : item.state;
}

/** Whether a prompt of the user's comes after `lastWork` (anywhere, when there is none). */
export function youAfterLastWork(transcript: readonly TranscriptItem[]): boolean {
  for (let i = transcript.length - 1; i >= 0; i--) {
    const it = transcript[i];
    if (it.t === "work" && ofThisRun(it)) return false;
    if (it.t === "you") return true;
  }
  return false;
}

/** `lastWork` while it is this turn's: running, or no prompt of the user's after it. */
export function thisTurnsWork(transcript: readonly TranscriptItem[]): WorkItem | null {
  const work = lastWork(transcript);
  return work && (work.state === "run" || !youAfterLastWork(transcript)) ? work : null;
}

/** The last transcript item when it is a permission record, else null. */
export function lastPermItem(transcript: readonly TranscriptItem[]): Extract<TranscriptItem, { t: "perm" }> | null {
  const last = transcript[transcript.length - 1];
  return last?.t === "perm" ? last : null;
}

export function captionModel(s: CaptionInput, status: Pick<PersonaStatus, "row" | "sub">, ended: boolean, agent: string): CaptionModel {
  if (s.wispCaption && s.wispCaption.text !== "") {
    return { kind: "wisp", utteranceId: s.wispCaption.utteranceId, text: s.wispCaption.text, cutAtWord: s.wispCaption.cut ? s.wispCaption.cut.atWord : null };
  }
  if (s.youCaption && s.youCaption.text !== "") {
    return { kind: "you", text: s.youCaption.text, stableChars: s.youCaption.stableChars, final: s.youCaption.final };
  }
  if (ended || s.phase === "ended") return hint(H.ended(shortcutOf(s.settings, "toggleWidget")));
  if (s.phase === "offline") {
    if (!s.banner) return hint("");
    // An agent that kept stopping has no Restart button: the hint names none.
    const button = offersRestart(s.banner);
    if (voiceOff({ mic: s.mic, conn: s.conn ?? null })) return hint(button ? H.offlineClick(agent) : "");
    return hint(button ? H.offline(agent) : H.offlineSay(agent));
  }
  if (s.permission) {
    const needsClick = (s.settings as { permissions?: { riskyNeedsClick?: unknown } }).permissions?.riskyNeedsClick !== false;
    if (s.permission.risky && needsClick) return hint(H.permissionRisky);
    if (voiceOff({ mic: s.mic, conn: s.conn ?? null })) return hint(H.permissionClick);
    return hint(s.phase === "speaking" ? "" : H.permission(offersAlways(s.permission)));
  }
  switch (status.row) {
    case 4:
      return hint(H.muted);
    case 8:
      // Nothing hears more words while voice is off or the microphone is paused (typing, another app).
      return hint(voiceOff({ mic: s.mic, conn: s.conn ?? null }) || s.mic === "paused" ? H.thinkingTyped(agent) : H.thinking(agent));
    case 9: {
      const work = lastWork(s.transcript);
      // The line of another app's hold on the microphone is no step of the work.
      const now = (work && currentStep(work.steps)?.now) || (status.sub !== Texts.common.statusSub.micHeld ? status.sub : null);
      return hint(now ? H.working(now) : "");
    }
    case 11:
      return hint(status.sub && status.sub !== Texts.common.statusSub.typing ? H.micHeld : H.typing);
    case 12:
      if (voiceOff({ mic: s.mic, conn: s.conn ?? null })) {
        // Why, as the application's notice said: its toast fades, this hint stays.
        const cause = voiceOffCause({ mic: s.mic, conn: s.conn ?? null, voiceOffWhy: s.voiceOffWhy ?? null });
        if (!cause) return hint(H.typingOnly);
        return hint(cause.kind === "error" ? H.typingOnlyWhy.error(cause.text) : H.typingOnlyWhy[cause.kind]);
      }
      return s.mode === "ptt" || s.mic === "ptt-idle" ? hint("", pttKeyName(s.settings)) : hint("");
    case 13:
      // Not "listening" under a banner that says what is said may not be heard.
      return hint(speechTrouble(s.banner) !== null ? "" : H.listening);
    default:
      return hint("");
  }
}

/** Whether a permission request can be answered with a lasting allow ("always"). */
export function offersAlways(request: { options: { kind: string }[] }): boolean {
  return request.options.some((o) => o.kind === "allow_always");
}

export function sameCaption(a: CaptionModel | null, b: CaptionModel | null): boolean {
  if (a === b) return true;
  if (!a || !b || a.kind !== b.kind) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

export const PERSONA_BASE = 250;
export const PERSONA_BASE_PERM = 190;

/** The room the voice dock keeps at the stage's foot. */
export const DOCK_ROOM = 124;
/** The smallest Wisp beside a permission card; with less room than this Wisp steps aside. */
export const PERSONA_MIN_PERM = 72;
/** The margin above Wisp: beside a permission card, below the progress chip. */
export const personaTop = (permShown: boolean) => (permShown ? 60 : 74);

/** Wisp's top edge: its margin, or under a problem banner ending `bannerBottom` px down the stage. */
export const personaTopUnder = (permShown: boolean, bannerBottom: number) =>
  Math.max(personaTop(permShown), bannerBottom > 0 ? Math.ceil(bannerBottom) + 12 : 0);

/**
 * Wisp's size for the stage's height: what is left above the caption and dock, within 140..base.
 * `below` is the measured height of what stands under Wisp (status, caption, permission card or
 * summary): with it, Wisp takes only the room left over, so a card's buttons never fall under the
 * dock or the window's foot; beside a card or a summary Wisp shrinks, and is left out (0) when not
 * even PERSONA_MIN_PERM is left. `top` is Wisp's top edge: lower than `personaTop` under a problem
 * banner, whose text and actions would otherwise cover Wisp's face; there Wisp shrinks as beside a card.
 */
export function personaSize(stageHeight: number, permShown: boolean, dock: boolean, below?: number, top = personaTop(permShown)): number {
  const base = permShown ? PERSONA_BASE_PERM : PERSONA_BASE;
  if (!(stageHeight > 0)) return base;
  const reserve = dock ? DOCK_ROOM : 0;
  if (below !== undefined && below > 0) {
    const room = stageHeight - reserve - top - below - 8;
    // A card, the ended screen's summary (no dock) or a banner comes before Wisp.
    if (permShown || !dock || top > personaTop(permShown)) return room < PERSONA_MIN_PERM ? 0 : Math.round(Math.min(base, room));
    return Math.round(Math.min(base, Math.max(140, room)));
  }
  const room = stageHeight - 108 - 96 - reserve;
  return Math.round(Math.min(base, Math.max(140, room)));
}

/** The key cap's place above the stage's foot, and the height it and its line take. */
export const KEYCAP_BOTTOM = 112;
export const KEYCAP_ROOM = 80;

/**
 * How many cards of the stack, from the top, stand wholly within `room` (each card's bottom edge
 * measured from the stack's top). Above the dock alone the first card always shows, so the queue
 * moves on in any window; above a card that waits for the user (`keepOne` false) none need show.
 */
export function toastsThatFit(room: number, bottoms: readonly number[], keepOne = true): number {
  let n = 0;
  while (n < bottoms.length && bottoms[n] <= room) n++;
  return keepOne ? Math.max(n, Math.min(1, bottoms.length)) : n;
}

/**
 * Whether the push-to-talk key cap at the stage's lower left stays clear of what stands above it
 * (Wisp, the status and the caption, `below`): on a short stage it would cover the caption, and
 * the dock's own line already names the key.
 */
export function keycapFits(stageHeight: number, permShown: boolean, persona: number, below: number, top = personaTop(permShown)): boolean {
  if (!(stageHeight > 0)) return true;
  return top + persona + below + 8 <= stageHeight - KEYCAP_BOTTOM - KEYCAP_ROOM;
}

export type MicTone = "mint" | "coral" | "red" | "amber" | "gray";

export function micTone(mic: MicState): MicTone {
  if (mic === "live" || mic === "hearing") return "mint";
  if (mic === "ptt-hold") return "coral";
  if (mic === "muted") return "red";
  return "gray";
}

/** The file a changing step touches: its first diff, else its first location, else its title. */
export function stepFileKey(step: WorkStep): string {
  return step.diffs?.[0]?.path ?? step.locations?.[0]?.path ?? step.title;
}

export const changesFiles = (step: WorkStep) => step.kind === "edit" || step.kind === "delete" || step.kind === "move";

export interface SessionStats {
  talkingMs: number;
  turns: number;
  files: number;
}

/** An item's time; 0 (no time) for history replayed from a resumed session. */
const itemTime = (it: TranscriptItem): number => {
  const at = it.t === "work" ? (it.endedAt ?? it.startedAt) : it.at;
  return typeof at === "number" && Number.isFinite(at) && at > 0 ? at : 0;
};

/** The ended screen's figures, of what this run did: replayed history (items without a time) is not counted. */
export function sessionStats(transcript: readonly TranscriptItem[]): SessionStats {
  let first = Infinity;
  let last = -Infinity;
  let turns = 0;
  let fileSum = 0;
  const keys = new Set<string>();
  for (const it of transcript) {
    const at = itemTime(it);
    if (at === 0) continue;
    first = Math.min(first, at);
    last = Math.max(last, at);
    if (it.t === "you") turns++;
    else if (it.t === "agent" && typeof it.files === "number") fileSum += it.files;
    else if (it.t === "work") for (const st of it.steps) if (changesFiles(st)) keys.add(stepFileKey(st));
  }
  return { talkingMs: last >= first ? Math.round(last - first) : 0, turns, files: Math.max(fileSum, keys.size) };
}

/** Whether the stopped agent's banner has a Restart button (unknown without a banner). */
export function offersRestart(banner: Banner | null | undefined): boolean {
  return !banner || banner.actions.some((a) => bannerCommand(a.id, null)?.cmd === "restart_agent");
}

/** Which command a banner action runs, from its id. */
export function bannerCommand(id: string, conn: SessionState["conn"]): { cmd: string; args?: Record<string, unknown> } | null {
  const k = id.toLowerCase();
  if (k.includes("restart")) return { cmd: "restart_agent" };
  if (k.includes("log")) return { cmd: "open_log" };
  if (k.includes("reconnect") && conn) return { cmd: "connect", args: { request: { agent: conn.agent, folder: conn.folder } } };
  return null;
}
