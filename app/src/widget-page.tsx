// The floating widget page's root; its style sheets come through the entry (main-widget.tsx).
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { earlyBridge } from "./bridge/early";
import { installTooltipGuard } from "./util/tooltips";
import { WidgetPage } from "./widget/WidgetPage";

installTooltipGuard(document);
bootPage(() => <WidgetPage />, earlyBridge()).catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
