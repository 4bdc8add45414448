// The main window page's root; its style sheets come through the entry (main.tsx).
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { earlyBridge } from "./bridge/early";
import { installTooltipGuard } from "./util/tooltips";
import { MainRoot } from "./shell/MainRoot";
import { keepComposer } from "./store/keptComposer";
import { sessionStore } from "./store/session";

installTooltipGuard(document);
// Before the first snapshot: a reloaded page shows the text typed before, not the words twice. The
// demo's sessions are scripted afresh on every load.
const bridge = earlyBridge().then((b) => {
  if (b.kind !== "fake") keepComposer(sessionStore);
  return b;
});
bootPage(() => <MainRoot />, bridge).catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
