// Enter on a screen whose main action has no focused control to take it.
import { useEffect, useRef } from "react";

/** Whether an Enter key went to no control: the page, the main area or a step's heading. */
export function enterIsFree(e: KeyboardEvent): boolean {
  if (e.defaultPrevented || e.key !== "Enter" || e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return false;
  const t = e.target;
  return t === null || t === document.body || (t instanceof Element && (t.tagName === "H1" || t.tagName === "MAIN"));
}

/** Runs the screen's main action on an Enter no control took, while the screen is mounted. */
export function useFreeEnter(action: () => void) {
  const act = useRef(action);
  act.current = action;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!enterIsFree(e)) return;
      e.preventDefault();
      act.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
