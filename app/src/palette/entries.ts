import type { Bridge } from "../bridge/types";
import type { IconName } from "../icons/glyphs";
import { settingsView } from "../settings/view";
import type { SessionState } from "../store/session";
import { viewActions } from "../store/view";
import { Texts } from "../texts/texts";
import type { Screen } from "../types/records";

export type PaletteGroup = "session" | "voice" | "navigate" | "verbosity";
export const paletteGroups: readonly PaletteGroup[] = ["session", "voice", "navigate", "verbosity"];

export interface PaletteEntry {
  id: string;
  group: PaletteGroup;
  label: string;
  icon: IconName;
  keywords?: string[];
  shortcut?: string;
  checked?: boolean;
  run: () => void;
}

/** The settings tabs in display order, with their icons. */
export const settingsTabs = [
  { id: "voice", icon: "speaker" },
  { id: "listen", icon: "mic" },
  { id: "work", icon: "bolt" },
  { id: "agents", icon: "term" },
  { id: "look", icon: "eye" },
  { id: "keys", icon: "kbd" },
  { id: "privacy", icon: "shield" },
  { id: "startup", icon: "refresh" },
] as const satisfies readonly { id: keyof typeof Texts.settings.tabs; icon: IconName }[];

export function isConnected(s: Pick<SessionState, "conn" | "phase">): boolean {
  return s.conn !== null && s.phase !== "ended";
}

export function paletteEntries(bridge: Bridge, s: SessionState): PaletteEntry[] {
  const I = Texts.settings.palette.items;
  const fire = (cmd: string, args?: Record<string, unknown>) => () => void bridge.invoke(cmd, args).catch(() => {});
  const open = (screen: Screen) => () => viewActions.open(screen, s.navCount);
  const connected = isConnected(s);
  const setMode = (mode: "handsfree" | "ptt") => () => {
    void bridge.invoke("settings_set", { patch: { input: { mode } } }).catch(() => {});
    if (connected) void bridge.invoke("set_mode", { mode }).catch(() => {});
  };
  const setVerbosity = (verbosity: string) => fire("settings_set", { patch: { narration: { verbosity } } });
  const verbosity = settingsView(s.settings).narration.verbosity;
  // The global shortcuts as the user configured them.
  const keys = settingsView(s.settings).shortcuts;
  const out: PaletteEntry[] = [
    { id: "home", group: "navigate", label: I.home, icon: "home", run: open("home") },
    { id: "new", group: "navigate", label: I.newSession, icon: "plus", keywords: ["connect", "start"], run: open("home") },
    { id: "attach", group: "navigate", label: I.attach, icon: "link", keywords: ["running", "terminal"], run: open("attach") },
    ...settingsTabs.map(
      (t): PaletteEntry => ({
        id: `settings-${t.id}`,
        group: "navigate",
        label: I.settings(Texts.settings.tabs[t.id]),
        icon: "gear",
        keywords: ["preferences", "options"],
        run: () => {
          viewActions.setSettingsTab(t.id);
          viewActions.open("settings", s.navCount);
        },
      }),
    ),
    { id: "handsfree", group: "voice", label: I.handsfree, icon: "wave", shortcut: keys.toggleMode, checked: s.mode === "handsfree", run: setMode("handsfree") },
    { id: "ptt", group: "voice", label: I.ptt, icon: "hand", shortcut: keys.toggleMode, checked: s.mode === "ptt", run: setMode("ptt") },
  ];
  if (connected) {
    if (s.mic === "muted")
      out.push({ id: "unmute", group: "voice", label: I.unmute, icon: "mic", shortcut: keys.muteMic, run: fire("set_mute", { muted: false }) });
    else out.push({ id: "mute", group: "voice", label: I.mute, icon: "micoff", shortcut: keys.muteMic, run: fire("set_mute", { muted: true }) });
    out.push(
      { id: "stop", group: "session", label: I.stop, icon: "stop", shortcut: "Esc", run: fire("stop_speaking") },
      { id: "cancel", group: "session", label: I.cancel, icon: "x", shortcut: "Esc Esc", run: fire("cancel_turn") },
      { id: "widget", group: "session", label: I.widget, icon: "popout", run: fire("set_widget_mode", { mode: "pill" }) },
      { id: "disconnect", group: "session", label: I.disconnect, icon: "end", keywords: ["hang up", "end"], run: fire("disconnect") },
    );
  }
  out.push(
    { id: "quiet", group: "verbosity", label: I.quiet, icon: "eye", checked: verbosity === "quiet", run: setVerbosity("quiet") },
    { id: "milestones", group: "verbosity", label: I.milestones, icon: "speaker", checked: verbosity === "milestones", run: setVerbosity("milestones") },
    { id: "silent", group: "verbosity", label: I.silent, icon: "micoff", checked: verbosity === "silent", run: setVerbosity("silent") },
  );
  return out;
}

export function matchText(e: PaletteEntry): string {
  return `${e.label} ${e.id}` + (e.keywords && e.keywords.length > 0 ? ` ${e.keywords.join(" ")}` : "");
}

export interface PaletteGroupView {
  group: PaletteGroup;
  entries: PaletteEntry[];
}

/** Groups of the shown entries: in list order without a search, else by score, best first. */
export function filterEntries(entries: PaletteEntry[], search: string, score: (text: string, search: string) => number): PaletteGroupView[] {
  const q = search;
  const scored = entries.map((e, i) => ({ e, i, s: q === "" ? 1 : score(matchText(e), q) })).filter((x) => x.s > 0);
  const groups = paletteGroups
    .map((g) => {
      const items = scored.filter((x) => x.e.group === g);
      if (q !== "") items.sort((a, b) => b.s - a.s || a.i - b.i);
      return { group: g, items, best: items.reduce((m, x) => Math.max(m, x.s), 0), order: paletteGroups.indexOf(g) };
    })
    .filter((g) => g.items.length > 0);
  if (q !== "") groups.sort((a, b) => b.best - a.best || a.order - b.order);
  return groups.map((g) => ({ group: g.group, entries: g.items.map((x) => x.e) }));
}
