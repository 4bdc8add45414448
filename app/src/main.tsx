// Entry of the main window page. The style sheets and the page module load side by side, after the
// page shell's splash has painted (nothing here holds it back); the bridge's socket opens meanwhile.
// The page renders once its style sheets are applied.
import { earlyBridge, loadStyles } from "./bridge/early";

// Failures are reported by the page's start, which awaits the same promises.
earlyBridge().catch(() => {});
loadStyles(import("./main-styles"));
import("./main-page").catch((err) => console.error("[bridge] start-up failed", err instanceof Error ? err.message : String(err)));
