// Entry of the main window page. The style sheets come with the page module, so the page shell's
// splash paints at once instead of waiting for them.
import("./main-page").catch((err) => console.error("[bridge] start-up failed", err instanceof Error ? err.message : String(err)));
