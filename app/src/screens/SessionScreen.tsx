// The session and ended screens as the shell keeps them alive. The stage, captions, dock and
// transcript are built on their own; until then the screen shows Wisp and the session's status.
import { PersonaView } from "../persona/PersonaView";
import { useStatus } from "../status/useStatus";
import { useSession } from "../store/session";
import { Texts } from "../texts/texts";

function Stage({ title }: { title: string }) {
  const status = useStatus();
  const conn = useSession((s) => s.conn);
  return (
    <section data-tone={status.tone} className="ink-stage flex h-full flex-col items-center justify-center gap-4">
      <h1 tabIndex={-1} className="sr-only">
        {title}
      </h1>
      <PersonaView emotion={status.emotion} tone={status.tone} audio="auto" size={220} />
      <p className="font-mono text-[12px] tracking-[0.08em] text-muted-foreground uppercase">
        {status.label}
        {status.sub ? ` · ${status.sub}` : ""}
      </p>
      {conn && <p className="text-[13px] text-faint">{conn.agentLabel}</p>}
    </section>
  );
}

export function SessionScreen() {
  return <Stage title={Texts.common.screens.session} />;
}

export function EndedScreen() {
  return <Stage title={Texts.session.endedTitle} />;
}
