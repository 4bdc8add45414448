// Entry of the floating widget page; the style sheets come with the page module (see main.tsx).
import("./widget-page").catch((err) => console.error("[bridge] start-up failed", err instanceof Error ? err.message : String(err)));
