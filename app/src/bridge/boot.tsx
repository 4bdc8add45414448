import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { BridgeProvider } from "./context";
import { chooseBridge } from "./choose";
import { connectStores } from "./connect";
import { describeFailure, type Bridge } from "./types";
import { stylesLoaded } from "./early";
import { sessionStore } from "../store/session";

export const BROWSER_TAB_WARNING =
  "murmel: this is a browser tab, so it runs a FAKE demo session. Nothing here reaches the app. Use the murmel desktop window.";
export const BROWSER_TAB_BAR =
  "Demo only — this browser tab runs a scripted fake session and is not connected to murmel. Use the murmel desktop window to talk to Kiro.";

/** Only in a plain browser tab that did not ask for the demo. */
export function warnIfBrowserTab(bridge: Bridge, query: string = location.search): void {
  if (bridge.kind !== "fake" || new URLSearchParams(query).has("fake")) return;
  console.warn(BROWSER_TAB_WARNING);
  const bar = document.createElement("div");
  bar.setAttribute("role", "alert");
  bar.textContent = BROWSER_TAB_BAR;
  // Set through the style object: the page policy refuses style attributes in markup.
  Object.assign(bar.style, {
    position: "fixed",
    top: "0",
    left: "0",
    right: "0",
    zIndex: "2147483647",
    padding: "8px 14px",
    background: "#ed462d",
    color: "#fff",
    fontWeight: "600",
    fontSize: "13px",
    lineHeight: "1.4",
    fontFamily: "system-ui, sans-serif",
    textAlign: "center",
  });
  document.body.appendChild(bar);
}

const nextFrame = () => new Promise<void>((ok) => requestAnimationFrame(() => ok()));

/** After the first painted frame with the web fonts: lets the application show the main window. */
export async function announceReady(bridge: Bridge): Promise<void> {
  if (bridge.kind === "fake") return;
  try {
    await document.fonts?.ready;
  } catch {
    // A font that fails to load must not hold the window back.
  }
  await nextFrame();
  await nextFrame();
  try {
    await bridge.invoke("ui_ready");
  } catch (err) {
    console.warn("[bridge] ui_ready failed, showing window directly", describeFailure(err));
    const { showCurrentWindow } = await import("./window");
    await showCurrentWindow(bridge);
  }
}

export async function bootPage(
  root: () => ReactNode,
  pending: Promise<Bridge> = chooseBridge(),
  styles: Promise<unknown> = stylesLoaded(),
): Promise<void> {
  const el = document.getElementById("root");
  if (!el) throw new Error("#root missing");
  const bridge = await pending;
  el.setAttribute("data-bridge", bridge.kind);
  warnIfBrowserTab(bridge);
  // Until both resolve the page shell's splash stays on screen: the first render is never unstyled.
  await Promise.all([connectStores(bridge, sessionStore), styles]);
  createRoot(el).render(
    <StrictMode>
      <BridgeProvider bridge={bridge}>{root()}</BridgeProvider>
    </StrictMode>,
  );
  await announceReady(bridge);
}
