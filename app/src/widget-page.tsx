// The floating widget page: its style sheets and root.
import "./styles.css";
import "./styles/widget.css";
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { WidgetPage } from "./widget/WidgetPage";

bootPage(() => <WidgetPage />).catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
