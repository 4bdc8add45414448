// Entry of the main window page.
import "./styles.css";
import "./styles/main.css";
import { bootPage } from "./bridge/boot";
import { describeFailure } from "./bridge/types";
import { useSession } from "./store/session";
import { shownScreen, useView } from "./store/view";

// Until the window's screens land, the page shows which screen and phase it mirrors.
function MainRoot() {
  const session = useSession((s) => s);
  const view = useView((v) => v);
  const shown = shownScreen(session, view);
  return (
    <main className="mrm-main" data-screen={shown} data-phase={session.phase}>
      <h1>murmel</h1>
      <p>
        {shown} · {session.phase}
        {session.sub ? ` · ${session.sub}` : ""}
      </p>
    </main>
  );
}

bootPage(() => <MainRoot />).catch((err) => console.error("[bridge] start-up failed", describeFailure(err)));
