// State that belongs to the page alone and is never sent to the application.
import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Screen } from "../bindings";
import { screenForPhase, type SessionState } from "./session";

export type TranscriptFilter = "all" | "spoken";

export interface ViewState {
  overlay: { screen: Screen; atNav: number } | null;
  settingsTab: string;
  transcriptFilter: TranscriptFilter;
  expanded: ReadonlySet<string>;
  paletteOpen: boolean;
  onboardingStep: number;
  composerFocused: boolean;
  hidden: boolean;
  connectError: string | null;
  connectBusy: boolean;
}

export const ONBOARDING_LAST_STEP = 4;

export function initialView(): ViewState {
  return {
    overlay: null,
    settingsTab: "voice",
    transcriptFilter: "all",
    expanded: new Set(),
    paletteOpen: false,
    onboardingStep: 0,
    composerFocused: false,
    hidden: false,
    connectError: null,
    connectBusy: false,
  };
}

export type ViewStore = StoreApi<ViewState>;

export function createViewStore(initial: ViewState = initialView()): ViewStore {
  return createStore<ViewState>()(() => initial);
}

export const viewStore: ViewStore = createViewStore();

export function useView<T>(selector: (v: ViewState) => T, store: ViewStore = viewStore): T {
  return useStore(store, selector);
}

export function makeViewActions(store: ViewStore) {
  return {
    open(screen: Screen, navCount: number) {
      store.setState({ overlay: { screen, atNav: navCount } });
    },
    close() {
      store.setState({ overlay: null });
    },
    setSettingsTab(tab: string) {
      store.setState({ settingsTab: tab });
    },
    setFilter(filter: TranscriptFilter) {
      store.setState({ transcriptFilter: filter });
    },
    toggleExpanded(key: string) {
      const next = new Set(store.getState().expanded);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      store.setState({ expanded: next });
    },
    setPalette(open: boolean) {
      store.setState({ paletteOpen: open });
    },
    setOnboardingStep(step: number) {
      const clamped = Math.min(ONBOARDING_LAST_STEP, Math.max(0, step));
      store.setState({ onboardingStep: Number.isNaN(clamped) ? 0 : clamped });
    },
    setComposerFocused(focused: boolean) {
      store.setState({ composerFocused: focused });
    },
    setConnectError(text: string | null) {
      store.setState({ connectError: text });
    },
    setConnectBusy(busy: boolean) {
      store.setState({ connectBusy: busy });
    },
    setHidden(hidden: boolean) {
      store.setState({ hidden });
      // The style sheet pauses every animation while the root carries this attribute.
      if (typeof document !== "undefined") {
        if (hidden) document.documentElement.setAttribute("data-hidden", "");
        else document.documentElement.removeAttribute("data-hidden");
      }
    },
  };
}

export const viewActions = makeViewActions(viewStore);

/** The screen a window shows: a fresh overlay, else the application's screen, else the phase's. */
export function shownScreen(session: Pick<SessionState, "screen" | "navCount" | "phase">, view: ViewState): Screen {
  if (view.overlay && view.overlay.atNav === session.navCount) return view.overlay.screen;
  return session.screen ?? screenForPhase(session.phase);
}
