// The floating widget page: its style sheets and root.
import "./styles.css";
import "./styles/widget.css";
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { useSession } from "./store/session";

// Until the widget's own view lands, the page shows the mode and phase it mirrors.
function WidgetRoot() {
  const mode = useSession((s) => s.widgetMode);
  const phase = useSession((s) => s.phase);
  return (
    <div className="mrm-widget" data-mode={mode} data-phase={phase}>
      murmel · {phase}
    </div>
  );
}

bootPage(() => <WidgetRoot />).catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
