// The main window page's root; its style sheets come through the entry (main.tsx).
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { earlyBridge, stylesLoaded } from "./bridge/early";
import { loadFirstScreen, loadLaterScreens, MainRoot } from "./shell/MainRoot";

bootPage(() => <MainRoot />, earlyBridge(), stylesLoaded(), loadFirstScreen)
  .then(() =>
    // Only a warm-up: a screen that cannot load says so when it is shown.
    loadLaterScreens().catch((err) => console.warn("[bridge] a screen did not load", describeFailure(err))),
  )
  .catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
