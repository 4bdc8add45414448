// The main window's root: picks the shown screen, keeps a running session alive under overlays,
// draws the frame, mounts the palette and installs the window's shortcuts.
import { Activity, lazy, Suspense, useEffect, useRef, type ComponentType } from "react";
import { useBridge } from "../bridge/context";
import { CommandPalette } from "../palette/CommandPalette";
import { sessionStore, useSession } from "../store/session";
import { shownScreen, useView, viewActions, viewStore } from "../store/view";
import type { ConnInfo, Screen } from "../types/records";
import { demoParam } from "../util/demoParam";
import { ScreenFrame } from "./Frame";
import { useGlobalKeys } from "./keys";
import { installDragRegions } from "./windowControls";
import { SplashScreen } from "../screens/SplashScreen";
import { ConnectingScreen } from "../screens/ConnectingScreen";
import { AttachScreen } from "../screens/AttachScreen";
import { HomeScreen } from "../screens/HomeScreen";
import { OnboardingScreen } from "../screens/OnboardingScreen";

// The session and settings screens are never the first one shown at start and are about a third
// of the page's own code: they load after the first paint (`loadLaterScreens`) or when first shown.
function laterModule<M>(load: () => Promise<M>) {
  let loaded: M | undefined;
  const get = () => load().then((m) => (loaded = m));
  // A module already here is handed over at once (React only calls `then`, and a value it gets
  // during the call needs no wait), so the screen draws in the same render, not a stand-in first.
  const screen = (pick: (m: M) => ComponentType) =>
    lazy(() => {
      if (loaded === undefined) return get().then((m) => ({ default: pick(m) }));
      const ready = { default: pick(loaded) };
      return { then: (ok: (v: typeof ready) => void) => ok(ready) } as unknown as Promise<typeof ready>;
    });
  return { get, screen };
}
const sessionModule = laterModule(() => import("../screens/SessionScreen"));
const settingsModule = laterModule(() => import("../screens/settings/SettingsScreen"));
const SessionScreen = sessionModule.screen((m) => m.SessionScreen);
const EndedScreen = sessionModule.screen((m) => m.EndedScreen);
const SettingsScreen = settingsModule.screen((m) => m.SettingsScreen);

const laterModules: Partial<Record<Screen, () => Promise<unknown>>> = {
  session: sessionModule.get,
  ended: sessionModule.get,
  settings: settingsModule.get,
};

/** Fetches the screens not shown at start, so the first switch to one does not wait for it. */
export function loadLaterScreens(): Promise<unknown> {
  return Promise.all([sessionModule.get(), settingsModule.get()]);
}

/** Before the first render: the modules of the screens about to be drawn, when loaded later. */
export function loadFirstScreen(): Promise<unknown> {
  const session = sessionStore.getState();
  const screens = [shownScreen(session, viewStore.getState()), session.screen];
  return Promise.all(screens.map((s) => laterModules[s]?.()));
}

export const ScreenTable: Record<Screen, ComponentType> = {
  splash: SplashScreen,
  onboarding: OnboardingScreen,
  home: HomeScreen,
  attach: AttachScreen,
  connecting: ConnectingScreen,
  session: SessionScreen,
  ended: EndedScreen,
  settings: SettingsScreen,
};

/** A new connection starts a fresh session screen. */
export function sessionKey(conn: ConnInfo | null): string {
  if (!conn) return "idle";
  return conn.sessionId ? `${conn.agent}:${conn.sessionId}` : `${conn.agent}:${conn.folder}`;
}

function Placeholder() {
  return <div className="h-full" aria-busy="true" />;
}

export function MainRoot() {
  const bridge = useBridge();
  const session = useSession((s) => s);
  const view = useView((v) => v);
  const shown = shownScreen(session, view);
  const app = session.screen;
  useGlobalKeys(bridge);
  useEffect(() => installDragRegions(bridge), [bridge]);
  useEffect(() => {
    if (demoParam(bridge.kind, "palette") === "1") viewActions.setPalette(true);
  }, [bridge]);

  const prev = useRef<Screen | null>(null);
  useEffect(() => {
    if (prev.current !== null && prev.current !== shown) {
      const heads = document.querySelectorAll<HTMLElement>("main h1");
      const visible = [...heads].filter((h) => h.offsetParent !== null || h.getClientRects().length > 0);
      (visible[visible.length - 1] ?? heads[heads.length - 1])?.focus({ preventScroll: true });
    }
    prev.current = shown;
  }, [shown]);

  const keepAlive = app === "session" || app === "ended";
  const AppScreen = ScreenTable[app];
  const Shown = ScreenTable[shown];
  return (
    <>
      <ScreenFrame shown={shown}>
        <Suspense fallback={<Placeholder />}>
          {keepAlive ? (
            <>
              <Activity mode={shown === app ? "visible" : "hidden"}>
                <AppScreen key={sessionKey(session.conn)} />
              </Activity>
              {/* Its own boundary: an overlay still loading never hides the running session. */}
              {shown !== app && (
                <Suspense fallback={<Placeholder />}>
                  <Shown key={`overlay-${shown}`} />
                </Suspense>
              )}
            </>
          ) : (
            <Shown key={shown} />
          )}
        </Suspense>
      </ScreenFrame>
      <CommandPalette />
    </>
  );
}
