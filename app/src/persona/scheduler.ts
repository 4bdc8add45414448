// The page's one animation loop (see frames.ts), paused while the page cannot be seen.
import { viewStore } from "../store/view";
import { FrameScheduler } from "./frames";

export * from "./frames";

/** Calls `set(reason, hidden)` now and whenever the document or the window is shown or hidden. */
export function watchPageHidden(set: (reason: string, hidden: boolean) => void): void {
  if (typeof document !== "undefined") {
    const read = () => set("document-hidden", document.visibilityState === "hidden");
    read();
    document.addEventListener("visibilitychange", read);
  }
  set("window-hidden", viewStore.getState().hidden);
  viewStore.subscribe((state, prev) => {
    if (state.hidden !== prev.hidden) set("window-hidden", state.hidden);
  });
}

let page: FrameScheduler | null = null;

/** The page's one scheduler; pauses while the document or the window is hidden. */
export function pageScheduler(): FrameScheduler {
  if (page) return page;
  const s = new FrameScheduler();
  page = s;
  watchPageHidden((reason, hidden) => s.setPaused(reason, hidden));
  return s;
}
