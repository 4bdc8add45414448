// The main window's root: picks the shown screen, keeps a running session alive under overlays,
// draws the frame and the notices of the screens other than the session's, mounts the palette and
// installs the window's shortcuts.
import { Activity, Suspense, useEffect, useRef, type ComponentType } from "react";
import { useBridge } from "../bridge/context";
import { CommandPalette } from "../palette/CommandPalette";
import { ScreenNotices } from "../session/Notices";
import { useSessionShallow } from "../store/session";
import { shownScreen, useView, viewActions } from "../store/view";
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
import { SessionScreen, EndedScreen } from "../screens/SessionScreen";

import { SettingsScreen } from "../screens/settings/SettingsScreen";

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
  // Only what picks the screen: the whole mirror would rebuild every screen at each keystroke typed
  // into the composer.
  const session = useSessionShallow((s) => ({ screen: s.screen, navCount: s.navCount, phase: s.phase, conn: s.conn }));
  const view = useView((v) => v);
  const shown = shownScreen(session, view);
  const app = session.screen;
  useGlobalKeys(bridge);
  useEffect(() => installDragRegions(bridge), [bridge]);
  useEffect(() => {
    if (demoParam(bridge.kind, "palette") === "1") viewActions.setPalette(true);
  }, [bridge]);

  // A session that opened, however it came (an attach, a companion's), settles the failed connect
  // the home screen would otherwise go on naming.
  const live = session.conn?.dot === "ok";
  useEffect(() => {
    if (live) viewActions.setConnectError(null);
  }, [live]);

  const prev = useRef<Screen | null>(null);
  useEffect(() => {
    const changed = prev.current !== null && prev.current !== shown;
    prev.current = shown;
    if (!changed) return;
    const toHeading = () => {
      if (prev.current !== shown) return;
      const heads = document.querySelectorAll<HTMLElement>("main h1");
      const visible = [...heads].filter((h) => h.offsetParent !== null || h.getClientRects().length > 0);
      (visible[visible.length - 1] ?? heads[heads.length - 1])?.focus({ preventScroll: true });
    };
    // A screen opened from a dialog (a palette entry): the page stays inert while the dialog closes,
    // and the dialog then gives the focus back to what had it. The new screen's heading takes it after.
    const dialog = document.querySelector<HTMLDialogElement>("dialog[open]");
    if (!dialog) return toHeading();
    const closed = () => setTimeout(toHeading, 0);
    dialog.addEventListener("close", closed, { once: true });
    return () => dialog.removeEventListener("close", closed);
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
              {shown !== app && <Shown key={`overlay-${shown}`} />}
            </>
          ) : (
            <Shown key={shown} />
          )}
        </Suspense>
        {/* The session's stage shows its own, under its banner and clear of its dock. */}
        {shown !== "session" && shown !== "ended" && <ScreenNotices />}
      </ScreenFrame>
      <CommandPalette />
    </>
  );
}
