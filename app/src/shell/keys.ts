// Window-level shortcuts of the main window.
import { useEffect } from "react";
import type { Bridge } from "../bridge/types";
import { sessionStore } from "../store/session";
import { viewActions, viewStore } from "../store/view";
import type { PermOptionKind } from "../types/records";

export const ESC_PAIR_MS = 600;
export const FOCUS_COMPOSER_EVENT = "mrm:focus-composer";

export const altAnswerKinds: Record<string, PermOptionKind> = { y: "allow_once", a: "allow_always", n: "reject_once" };

/** A first Esc stops speech; a second within the window also cancels the turn; a third starts a new pair. */
export function escPressDetector(windowMs = ESC_PAIR_MS) {
  let last: number | null = null;
  return (now: number): "stop" | "cancel" => {
    if (last !== null && now - last <= windowMs) {
      last = null;
      return "cancel";
    }
    last = now;
    return "stop";
  };
}

function insideModal(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('[role="dialog"], dialog, [role="alertdialog"][aria-modal="true"]') !== null;
}

export function handleGlobalKey(e: KeyboardEvent, bridge: Bridge, esc: (now: number) => "stop" | "cancel", now: number): void {
  if (e.defaultPrevented) return;
  const fire = (cmd: string, args?: Record<string, unknown>) => void bridge.invoke(cmd, args).catch(() => {});
  if (e.key === "Escape") {
    if (insideModal(e.target)) return;
    fire(esc(now) === "stop" ? "stop_speaking" : "cancel_turn");
    return;
  }
  const letter = e.key.length === 1 ? e.key.toLowerCase() : "";
  if (e.ctrlKey && !e.shiftKey && !e.altKey) {
    if (letter === "l") {
      e.preventDefault();
      window.dispatchEvent(new Event(FOCUS_COMPOSER_EVENT));
    } else if (letter === "k") {
      e.preventDefault();
      viewActions.setPalette(!viewStore.getState().paletteOpen);
    }
    return;
  }
  if (e.altKey && !e.ctrlKey && !e.shiftKey) {
    // Alt with a letter may arrive as a composed character on some layouts; the key code says which key it was.
    const key = letter in altAnswerKinds ? letter : /^Key[YAN]$/.test(e.code) ? e.code.slice(3).toLowerCase() : "";
    const kind = altAnswerKinds[key];
    if (!kind) return;
    // Answered from the composer too: Alt with a letter types nothing there worth keeping.
    const req = sessionStore.getState().permission;
    if (!req) return;
    if (!req.options.some((o) => o.kind === kind)) return;
    e.preventDefault();
    fire("answer_permission", { key: req.requestId, choice: { kind }, via: "keyboard" });
  }
}

export function useGlobalKeys(bridge: Bridge): void {
  useEffect(() => {
    const esc = escPressDetector();
    // The press's own time, not when the page got to it: two presses made while the page was busy
    // are still a pair.
    const onKey = (e: KeyboardEvent) => handleGlobalKey(e, bridge, esc, e.timeStamp > 0 ? e.timeStamp : performance.now());
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [bridge]);
}
