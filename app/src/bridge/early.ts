// What a page's entry starts before its page module has loaded: the bridge (in the shell its socket
// is then dialled while the page module is fetched and evaluated) and the page's style sheets (so
// they load beside the page module instead of before it).
import { chooseBridge } from "./choose";
import type { Bridge } from "./types";

let early: Promise<Bridge> | null = null;
let styles: Promise<unknown> = Promise.resolve();

/** The one bridge of this page; the first call chooses it (and opens the shell's socket). */
export function earlyBridge(): Promise<Bridge> {
  early ??= chooseBridge();
  return early;
}

/** The entry hands in its style sheets' load; the page awaits it before its first render. */
export function loadStyles(load: Promise<unknown>): void {
  styles = load;
  // Its failure is the page's start's to report.
  styles.catch(() => {});
}

/** Resolves once the style sheets the entry asked for are applied (at once when none were). */
export function stylesLoaded(): Promise<unknown> {
  return styles;
}
