// The page's mirror of the session. Written only through `reduceEvent`; every change is copy-on-write
// and keeps the identity of the parts it did not touch, so selectors can compare by identity.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type {
  AgentConfigOption,
  Banner,
  ConnInfo,
  ConnectTarget,
  EngineInfo,
  InputMode,
  MicState,
  PermissionRequest,
  Phase,
  ReactionEmotion,
  Screen,
  SessionSnapshot,
  Settings,
  Toast,
  TranscriptItem,
  TranscriptPatch,
  UiEvent,
  WidgetMode,
  WispCaption,
  WorkStep,
  YouCaption,
} from "../bindings";
import { addDraft, draftWords, EMPTY_COMPOSER, type ComposerText } from "./composer";

export const MAX_TOASTS = 4;

export interface Reaction {
  emotion: ReactionEmotion;
  /** Page monotonic clock, ms. */
  until: number;
}

export interface SessionState {
  seq: number;
  synced: boolean;
  phase: Phase;
  sub: string | null;
  mic: MicState;
  mode: InputMode;
  engine: EngineInfo;
  conn: ConnInfo | null;
  /** The last connection shown, kept after it ends: the ended screen still names its agent and
   *  reconnects to it. */
  lastConn: ConnInfo | null;
  youCaption: YouCaption | null;
  wispCaption: WispCaption | null;
  transcript: TranscriptItem[];
  permission: PermissionRequest | null;
  settings: Settings;
  screen: Screen;
  reaction: Reaction | null;
  toasts: Toast[];
  banner: Banner | null;
  navCount: number;
  widgetMode: WidgetMode;
  agentConfig: AgentConfigOption[];
  /** The composer's text, kept here for the conversation: the session screen is built anew when
   *  the agent restarts under a new session id or a followed companion's line comes back, and the
   *  words the application gives it (a turn cut short or lost, a prompt not sent) come while no
   *  composer may be shown. Only a send empties it; a new conversation (its transcript cleared, or
   *  another one's snapshot) keeps the text but not its spans; `keepComposer` keeps it across a
   *  reload of the page. */
  composer: ComposerText;
  /** The number of the last composer words added (0: none): words that come again, in a snapshot
   *  or as their event after it, are not added twice. */
  composerAdded: number;
  /** The application's number of the conversation the composer's text belongs to (null before the
   *  page's first snapshot): a snapshot of another one empties it, as a `transcriptClear` does. */
  conversation: number | null;
  /** The connection asked for last, as the application tells it whoever asked (this page, the tray,
   *  the palette, a companion): the connecting screen names it and its Retry repeats it. */
  connecting: ConnectTarget | null;
  /** The application's last notice of why voice is off (its toast), kept after the toast fades. */
  voiceOffWhy: VoiceOffNotice | null;
}

/** A toast that told why voice is off: the voice could not start, or no microphone works. */
export interface VoiceOffNotice {
  id: string;
  key: string;
  text: string;
}

export type SessionStore = StoreApi<SessionState>;

export function initialSession(): SessionState {
  return {
    seq: 0,
    synced: false,
    phase: "splash",
    sub: null,
    mic: "off",
    mode: "handsfree",
    engine: { kind: "deepgram", stt: "Deepgram Flux", tts: "Flux TTS", latencyMs: null, voice: null },
    conn: null,
    lastConn: null,
    youCaption: null,
    wispCaption: null,
    transcript: [],
    permission: null,
    settings: {},
    screen: "splash",
    reaction: null,
    toasts: [],
    banner: null,
    navCount: 0,
    widgetMode: "pill",
    agentConfig: [],
    composer: EMPTY_COMPOSER,
    composerAdded: 0,
    conversation: null,
    connecting: null,
    voiceOffWhy: null,
  };
}

export function createSessionStore(initial: SessionState = initialSession()): SessionStore {
  return createStore<SessionState>()(() => initial);
}

/** The page's one mirror. */
export const sessionStore: SessionStore = createSessionStore();

/** Phases in which the agent cannot take a prompt: it is being started, restarted, or it stopped. */
export const AGENT_AWAY: ReadonlySet<Phase> = new Set<Phase>(["connecting", "restarting", "offline"]);

/** Connected while nothing listens (no key, typing-only mode): the application shows the mic off. */
export function voiceOff(s: Pick<SessionState, "mic" | "conn">): boolean {
  return s.mic === "off" && s.conn !== null;
}

/** The key of the application's banner for a speech service that does not answer (voice off or still trying). */
export const SPEECH_TROUBLE_BANNER = "voice.degraded";
/** The same banner while only the spoken replies are in trouble: the user is still heard. */
export const REPLIES_TROUBLE_BANNER = "voice.replies";

/** The speech trouble's banner title while that banner stands (what is said may not be heard), else null. */
export function speechTrouble(banner: SessionState["banner"]): string | null {
  return banner?.key === SPEECH_TROUBLE_BANNER ? banner.title : null;
}

/** The banner's title while only the spoken replies are in trouble, else null. */
export function repliesTrouble(banner: SessionState["banner"]): string | null {
  return banner?.key === REPLIES_TROUBLE_BANNER ? banner.title : null;
}

/** The keys of the toasts that say why voice is off: the voice runtime could not start, no microphone. */
const VOICE_START_TOAST = "toast.deepgramKey";
const NO_MIC_TOAST = "toast.audioMic";
/** The key read waits for the keyring (locked, its unlock prompt up). */
const KEYRING_WAIT_TOAST = "toast.keyringWait";
const VOICE_OFF_TOASTS: ReadonlySet<string> = new Set([VOICE_START_TOAST, NO_MIC_TOAST, KEYRING_WAIT_TOAST]);
/** The start failure's text when no Deepgram key is stored, as the application words it. */
export const NO_KEY_TEXT = "Add a Deepgram key";

/** Microphone states in which something listens: voice is not off, whatever a notice said before. */
const HEARD_MIC: ReadonlySet<MicState> = new Set<MicState>(["live", "hearing", "ptt-idle", "ptt-hold", "paused"]);

/**
 * Keeps why voice is off past its toast. The notice ends when the application takes its toast back (a
 * toast of its id that stays no time) or sends another under that id, when something listens again,
 * and with the session (the next one's voice says again why it cannot start).
 */
function followVoiceOff(s: SessionState, toast: Toast | null): VoiceOffNotice | null {
  let why = s.voiceOffWhy;
  if (toast) {
    const key = toast.key ?? "";
    if (VOICE_OFF_TOASTS.has(key) && toast.ttlMs !== 0) why = { id: toast.id, key, text: toast.text };
    else if (why?.id === toast.id) why = null;
    // The notice can come before the microphone's state that it explains (voice stops after saying why).
    return s.conn === null ? null : why;
  }
  if (HEARD_MIC.has(s.mic) || s.conn === null) why = null;
  return why;
}

export type VoiceOffCause = { kind: "noKey" } | { kind: "noMic" } | { kind: "keyring" } | { kind: "error"; text: string };

/** Why voice is off while it is (connected, the microphone off), as the application's notice said; null when unknown. */
export function voiceOffCause(s: Pick<SessionState, "mic" | "conn" | "voiceOffWhy">): VoiceOffCause | null {
  if (!voiceOff(s) || !s.voiceOffWhy) return null;
  if (s.voiceOffWhy.key === NO_MIC_TOAST) return { kind: "noMic" };
  if (s.voiceOffWhy.key === KEYRING_WAIT_TOAST) return { kind: "keyring" };
  const text = s.voiceOffWhy.text.trim();
  if (text === NO_KEY_TEXT || text === "") return { kind: "noKey" };
  return { kind: "error", text: text.replace(/[.\s]+$/, "") };
}

export function screenForPhase(phase: Phase): Screen {
  switch (phase) {
    case "splash":
    case "onboarding":
    case "home":
    case "connecting":
    case "ended":
      return phase;
    default:
      return "session";
  }
}

/**
 * What one batch of events made itself. No one has seen those arrays and items yet, so later events
 * of the same batch change them in place instead of copying them again: a burst of k events on a
 * list of n costs O(n + k), not O(n·k). Without a batch every change copies.
 */
export type Batch = WeakSet<object>;

const owns = (batch: Batch | undefined, x: object) => batch !== undefined && batch.has(x);

function made<T extends object>(batch: Batch | undefined, x: T): T {
  batch?.add(x);
  return x;
}

/** Index of the last item with that id, searched from the end (recent items are the ones patched). */
export function findItemIndex(list: readonly TranscriptItem[], id: string): number {
  for (let i = list.length - 1; i >= 0; i--) if (list[i].id === id) return i;
  return -1;
}

export function updateItem(
  list: TranscriptItem[],
  id: string,
  change: (item: TranscriptItem) => TranscriptItem,
  batch?: Batch,
): TranscriptItem[] {
  const i = findItemIndex(list, id);
  if (i < 0) return list;
  const next = change(list[i]);
  if (next === list[i]) return list;
  const copy = owns(batch, list) ? list : made(batch, list.slice());
  copy[i] = next;
  return copy;
}

export function upsertItem(list: TranscriptItem[], item: TranscriptItem, batch?: Batch): TranscriptItem[] {
  const i = findItemIndex(list, item.id);
  const copy = owns(batch, list) ? list : made(batch, list.slice());
  if (i < 0) copy.push(item);
  else copy[i] = item;
  return copy;
}

/** Applies a patch of the same tag; `markdown` is set before `markdownAppend` extends it. A patch sets, never clears. */
export function applyPatch(item: TranscriptItem, patch: TranscriptPatch): TranscriptItem {
  if (item.t !== patch.t) return item;
  const copy: Record<string, unknown> = { ...item };
  let applied = false;
  for (const [key, value] of Object.entries(patch)) {
    if (key === "t" || key === "markdownAppend" || value === undefined || value === null) continue;
    copy[key] = value;
    applied = true;
  }
  const append = (patch as { markdownAppend?: string | null }).markdownAppend;
  if (append !== undefined && append !== null) {
    const base = typeof copy.markdown === "string" ? copy.markdown : "";
    copy.markdown = base + append;
    applied = true;
  }
  return applied ? (copy as unknown as TranscriptItem) : item;
}

export function patchItem(list: TranscriptItem[], id: string, patch: TranscriptPatch, batch?: Batch): TranscriptItem[] {
  return updateItem(list, id, (item) => applyPatch(item, patch), batch);
}

// Where each step id stands in a work item's step list. Steps are only appended or replaced in place,
// so every version of one list agrees on the places of the steps it holds: the versions share one
// map, and a place is checked against the list it is read for before it is trusted.
const stepPlaces = new WeakMap<readonly WorkStep[], Map<string, number>>();

function placesOf(steps: readonly WorkStep[]): Map<string, number> {
  let places = stepPlaces.get(steps);
  if (!places) {
    places = new Map();
    for (let i = 0; i < steps.length; i++) if (!places.has(steps[i].id)) places.set(steps[i].id, i);
    stepPlaces.set(steps, places);
  }
  return places;
}

/** Index of the step with that id (its first, as `findIndex`), -1 when there is none. */
export function findStepIndex(steps: readonly WorkStep[], id: string): number {
  const at = placesOf(steps).get(id);
  if (at === undefined) return -1;
  if (at < steps.length && steps[at].id === id) return at;
  // Another version of the list put a different step at that place: look for it the long way.
  return steps.findIndex((s) => s.id === id);
}

export function upsertWorkStep(list: TranscriptItem[], workId: string, step: WorkStep, batch?: Batch): TranscriptItem[] {
  return updateItem(
    list,
    workId,
    (item) => {
      if (item.t !== "work") return item;
      const places = placesOf(item.steps);
      const at = findStepIndex(item.steps, step.id);
      let steps = item.steps;
      if (!owns(batch, steps)) {
        steps = made(batch, steps.slice());
        stepPlaces.set(steps, places);
      }
      if (at < 0) {
        steps.push(step);
        places.set(step.id, steps.length - 1);
      } else steps[at] = { ...steps[at], ...step };
      if (owns(batch, item)) {
        (item as { steps: WorkStep[] }).steps = steps;
        // Changed in place: the list holding it is this batch's own too, so nothing else sees it.
        return item;
      }
      return made(batch, { ...item, steps });
    },
    batch,
  );
}

/** The composer's text as the user's alone: a new conversation's turns never revise the old one's
 *  words, but the text stays, so a prompt given back after a failed send survives a reconnect. */
function userText(c: ComposerText): ComposerText {
  return c.spans.length === 0 ? c : { text: c.text, spans: [] };
}

function mergeSnapshot(s: SessionState, snap: SessionSnapshot): SessionState {
  const transcript =
    s.transcript === snap.transcript || (s.transcript.length === 0 && snap.transcript.length === 0)
      ? s.transcript
      : snap.transcript;
  const screen = snap.screen ?? screenForPhase(snap.phase);
  // A conversation begun while this page was away (or other than the one its text was kept for)
  // has none of the words this page added; the text stays the user's.
  const conversation = snap.conversation ?? 0;
  const other = s.conversation !== null && s.conversation !== conversation;
  let composer = other ? userText(s.composer) : s.composer;
  let composerAdded = other ? 0 : s.composerAdded;
  // Words the composer was given while this page was not there (or not yet loaded).
  for (const w of snap.composer ?? []) {
    if (w.id <= composerAdded) continue;
    composer = addDraft(composer, draftWords(w));
    composerAdded = w.id;
  }
  return {
    ...s,
    synced: true,
    phase: snap.phase,
    mic: snap.mic,
    mode: snap.mode,
    engine: snap.engine,
    settings: snap.settings,
    sub: snap.sub ?? null,
    conn: snap.conn ?? null,
    lastConn: snap.conn ?? s.lastConn,
    youCaption: snap.youCaption ?? null,
    wispCaption: snap.wispCaption ?? null,
    permission: snap.permission ?? null,
    transcript,
    screen,
    navCount: screen !== s.screen ? s.navCount + 1 : s.navCount,
    widgetMode: snap.widgetMode ?? s.widgetMode,
    agentConfig: snap.agentConfig ?? [],
    composer,
    composerAdded,
    conversation,
    connecting: snap.connecting ?? null,
    voiceOffWhy: HEARD_MIC.has(snap.mic) || !snap.conn ? null : s.voiceOffWhy,
  };
}

function monotonicNow(): number {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}

/**
 * Pure: never changes its inputs, except what `batch` made (events of one batch, in order). `now` is
 * the page's monotonic clock in ms (reaction end times).
 */
export function reduceEvent(state: SessionState, event: UiEvent, now: number = monotonicNow(), batch?: Batch): SessionState {
  const s: SessionState = { ...state, seq: event.seq };
  switch (event.type) {
    case "snapshot":
      return mergeSnapshot(s, event.state);
    case "phase":
      s.phase = event.phase;
      s.sub = event.sub ?? null;
      return s;
    case "mic":
      s.mic = event.mic;
      s.voiceOffWhy = followVoiceOff(s, null);
      return s;
    case "mode":
      s.mode = event.mode;
      return s;
    case "engine":
      s.engine = event.engine;
      return s;
    case "conn":
      s.conn = event.conn ?? null;
      if (s.conn) s.lastConn = s.conn;
      s.voiceOffWhy = followVoiceOff(s, null);
      return s;
    case "youCaption":
      s.youCaption = event.text ? { text: event.text, stableChars: event.stableChars, final: event.final } : null;
      return s;
    case "wispCaption":
      s.wispCaption = event.text ? { utteranceId: event.utteranceId, text: event.text, cut: event.cut ?? null } : null;
      return s;
    case "transcriptAppend":
      s.transcript = upsertItem(s.transcript, event.item, batch);
      return s;
    case "transcriptClear":
      s.transcript = [];
      s.composer = userText(s.composer);
      // Counted as the application counts them; the words added stay added.
      if (s.conversation !== null) s.conversation = s.conversation === 0xffffffff ? 1 : s.conversation + 1;
      s.youCaption = null;
      s.wispCaption = null;
      return s;
    case "transcriptPatch":
      s.transcript = patchItem(s.transcript, event.id, event.patch, batch);
      return s;
    case "workStep":
      s.transcript = upsertWorkStep(s.transcript, event.workId, event.step, batch);
      return s;
    case "workPlan":
      s.transcript = updateItem(
        s.transcript,
        event.workId,
        (item) => (item.t === "work" ? made(batch, { ...item, plan: event.plan }) : item),
        batch,
      );
      return s;
    case "permission":
      s.permission = event.request ?? null;
      return s;
    case "reaction":
      s.reaction = { emotion: event.emotion, until: now + event.ttlMs };
      return s;
    case "toast": {
      // A toast that stays no time takes its id's toast down: the reason it told of has cleared.
      const others = s.toasts.filter((t) => t.id !== event.toast.id);
      s.toasts = event.toast.ttlMs === 0 ? others : [...others, event.toast].slice(-MAX_TOASTS);
      s.voiceOffWhy = followVoiceOff(s, event.toast);
      return s;
    }
    case "banner":
      s.banner = event.banner ?? null;
      return s;
    case "settings":
      s.settings = event.settings;
      return s;
    case "navigate":
      s.screen = event.screen;
      s.navCount = s.navCount + 1;
      return s;
    case "widgetMode":
      s.widgetMode = event.mode;
      return s;
    case "agentConfig":
      s.agentConfig = event.options;
      return s;
    case "composerDraft":
      if (event.id != null && event.id <= s.composerAdded) return s;
      s.composer = addDraft(s.composer, draftWords(event));
      if (event.id != null) s.composerAdded = event.id;
      return s;
    case "connecting":
      s.connecting = event.target ?? null;
      return s;
    default: {
      // Every generated event kind is handled above: a new one fails to compile here. An event of a
      // newer application that this page does not know keeps the numbering and changes nothing else.
      const unhandled: never = event;
      void unhandled;
      return s;
    }
  }
}

/** The user's change of the composer's text. */
export function changeComposer(change: (c: ComposerText) => ComposerText, store: SessionStore = sessionStore): void {
  const { composer } = store.getState();
  const next = change(composer);
  if (next !== composer) store.setState({ composer: next });
}

export function dismissToast(id: string, store: SessionStore = sessionStore): void {
  const { toasts } = store.getState();
  if (!toasts.some((t) => t.id === id)) return;
  store.setState({ toasts: toasts.filter((t) => t.id !== id) });
}

export function useSession<T>(selector: (s: SessionState) => T, store: SessionStore = sessionStore): T {
  return useStore(store, selector);
}

/** For selectors that build a new object or list each time: redraws only when a selected value changes. */
export function useSessionShallow<T>(selector: (s: SessionState) => T, store: SessionStore = sessionStore): T {
  return useStore(store, useShallow(selector));
}
