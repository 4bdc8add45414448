// Which sides of a scrolling box have more to show, written to its `data-more` ("left right top
// bottom", absent when it all shows), for the style sheet's edge fades. It is read on the box's own
// scroll events and size changes, never on a frame loop: where scroll bars stay hidden until used,
// the fade is the cue that a box scrolls.
import { useLayoutEffect, useRef, type RefObject } from "react";

/** The sides of `el` that hide some of its content. */
export function hiddenSides(el: Pick<HTMLElement, "scrollLeft" | "scrollTop" | "scrollWidth" | "scrollHeight" | "clientWidth" | "clientHeight">): string {
  const sides: string[] = [];
  // Within a pixel counts as at the end: zoomed pages scroll by fractions.
  const left = Math.abs(el.scrollLeft);
  const top = el.scrollTop;
  if (left > 1) sides.push("left");
  if (left + el.clientWidth < el.scrollWidth - 1) sides.push("right");
  if (top > 1) sides.push("top");
  if (top + el.clientHeight < el.scrollHeight - 1) sides.push("bottom");
  return sides.join(" ");
}

function mark(el: HTMLElement): void {
  const sides = hiddenSides(el);
  if (sides === "") {
    if (el.hasAttribute("data-more")) el.removeAttribute("data-more");
  } else if (el.getAttribute("data-more") !== sides) {
    el.setAttribute("data-more", sides);
  }
}

/** Keeps the box's `data-more` true; `content` is what it shows, read again when it changes. */
export function useScrollEdges<T extends HTMLElement>(content?: unknown): RefObject<T | null> {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const read = () => mark(el);
    read();
    el.addEventListener("scroll", read, { passive: true });
    let ro: ResizeObserver | null = null;
    if (typeof ResizeObserver === "function") {
      ro = new ResizeObserver(read);
      ro.observe(el);
      for (const child of el.children) ro.observe(child);
    }
    return () => {
      el.removeEventListener("scroll", read);
      ro?.disconnect();
    };
  }, [content]);
  return ref;
}
