// The main window page's root; its style sheets come through the entry (main.tsx).
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { earlyBridge } from "./bridge/early";
import { installTooltipGuard } from "./util/tooltips";
import { MainRoot } from "./shell/MainRoot";

installTooltipGuard(document);
bootPage(() => <MainRoot />, earlyBridge()).catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
