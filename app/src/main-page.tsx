// The main window page: its style sheets and root.
import "./styles.css";
import "./styles/main.css";
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { MainRoot } from "./shell/MainRoot";

bootPage(() => <MainRoot />).catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
