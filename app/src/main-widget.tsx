// Entry of the floating widget page; its style sheets, page module and bridge start side by side
// (see main.tsx).
import { earlyBridge, loadStyles } from "./bridge/early";

earlyBridge().catch(() => {});
loadStyles(import("./widget-styles"));
import("./widget-page").catch((err) => console.error("[bridge] start-up failed", err instanceof Error ? err.message : String(err)));
