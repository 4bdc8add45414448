// The session and ended screens as the shell keeps them alive: Wisp's stage on the left, the
// conversation on the right. The stage's captions and voice dock are built on their own.
import { PersonaView } from "../persona/PersonaView";
import { useStatus } from "../status/useStatus";
import { useSession } from "../store/session";
import { Texts } from "../texts/texts";
import { PermissionSlot } from "../session/PermissionCard";
import { TranscriptPanel } from "../session/TranscriptPanel";

function Stage({ title, agent, live }: { title: string; agent: string; live: boolean }) {
  const status = useStatus();
  const conn = useSession((s) => s.conn);
  return (
    <section data-tone={status.tone} className="ink-stage relative flex h-full flex-col items-center justify-center gap-4">
      <h1 tabIndex={-1} className="sr-only">
        {title}
      </h1>
      <PersonaView emotion={status.emotion} tone={status.tone} audio="auto" size={220} />
      <p className="font-mono text-[12px] tracking-[0.08em] text-muted-foreground uppercase">
        {status.label}
        {status.sub ? ` · ${status.sub}` : ""}
      </p>
      {conn && <p className="text-[13px] text-faint">{conn.agentLabel}</p>}
      {live && (
        <div className="absolute inset-x-0 bottom-6 flex justify-center px-5">
          <PermissionSlot agent={agent} />
        </div>
      )}
    </section>
  );
}

function Layout({ title, live }: { title: string; live: boolean }) {
  const agent = useSession((s) => s.conn?.agentLabel) || "the agent";
  return (
    <div className="grid h-full min-h-0 grid-cols-[minmax(0,1fr)_minmax(320px,420px)]">
      <Stage title={title} agent={agent} live={live} />
      <div className="min-h-0 border-l border-line">
        <TranscriptPanel agent={agent} composer={live} />
      </div>
    </div>
  );
}

export function SessionScreen() {
  return <Layout title={Texts.common.screens.session} live />;
}

export function EndedScreen() {
  return <Layout title={Texts.session.endedTitle} live={false} />;
}
