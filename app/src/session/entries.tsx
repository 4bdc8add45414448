// One transcript item each; every kind redraws only when its own item record changes.
import { lazy, memo, Suspense } from "react";
import { Icon } from "../icons/Icon";
import type { IconName } from "../icons/glyphs";
import { useView, viewActions } from "../store/view";
import { clockTime } from "../texts/format";
import { Texts } from "../texts/texts";
import type { AgentItem, PermItem, SysItem, TranscriptItem, YouItem } from "../types/records";
import { cn } from "../util/cn";
import { Spans } from "./Spans";
import { WorkCard } from "./Work";
import { hasFullReply, shownWords } from "./transcript";

const T = Texts.session;
const FullReply = lazy(() => import("./FullReply"));

const SYS_ICONS: readonly IconName[] = ["link", "cpu", "cloud", "alert", "refresh", "check"];


const SysLine = memo(function SysLine({ item }: { item: SysItem }) {
  const icon = (SYS_ICONS as readonly string[]).includes(item.icon) ? (item.icon as IconName) : "link";
  return (
    <p className="mrm-sys flex items-center justify-center gap-2 font-mono text-meta text-faint uppercase">
      <Icon name={icon} size="s" />
      <span>{item.text}</span>
    </p>
  );
});

const YouEntry = memo(function YouEntry({ item }: { item: YouItem }) {
  const typed = item.via === "typed";
  return (
    <div className="mrm-you border-l-2 border-blue bg-panel-2 px-3 py-2">
      <p className="text-[14px] whitespace-pre-wrap break-words text-foreground">{item.text}</p>
      <p className="mt-1 flex items-center gap-1.5 font-mono text-meta text-faint">
        <Icon name={typed ? "kbd" : "mic"} size="s" />
        <span>
          {typed ? T.you.typed : T.you.spoken}
          {item.at ? ` · ${clockTime(item.at)}` : ""}
        </span>
      </p>
    </div>
  );
});

const AgentReply = memo(function AgentReply({ item, agent }: { item: AgentItem; agent: string }) {
  const open = useView((v) => v.expanded.has(item.id));
  const regionId = `reply-${item.id}`;
  const words = shownWords(item);
  const full = hasFullReply(item.markdown);
  const hasChips = full || Boolean(item.files) || Boolean(item.tests);
  return (
    <article aria-label={T.agent.wisp} aria-busy={item.streaming ? true : undefined} className="mrm-agent">
      <header className="flex flex-wrap items-baseline gap-1 text-[12px] text-muted-foreground">
        <strong className="text-foreground">{T.agent.wisp}</strong>
        <span>· {item.sayOrigin === "local" ? T.agent.local : T.agent.summaryOf(agent)}</span>
        {item.at ? <span>· {clockTime(item.at)}</span> : null}
        {item.streaming ? (
          <span>
            · <span className="text-blue-text">{T.agent.streaming}</span>
          </span>
        ) : null}
      </header>
      {/* A reply nothing was spoken of (still streaming, stopped or refused before its line) shows no
          empty spoken line. */}
      {item.say.trim() !== "" || item.cut ? (
        <p className={cn("say mt-1 flex items-start gap-2 text-[14px] text-foreground", item.cut && "opacity-60")}>
          <Icon name="speaker" size="s" className="mt-1 text-tone" />
          <span className="break-words">
            {item.say}
            {item.cut ? <span className="mrm-cut-pill ml-2">{T.agent.interrupted}</span> : null}
          </span>
        </p>
      ) : null}
      {hasChips && (
        <div className="mt-2 flex flex-wrap items-center gap-2">
          {full ? (
            <button
              type="button"
              className="mrm-chip"
              aria-expanded={open}
              aria-controls={regionId}
              onClick={() => viewActions.toggleExpanded(item.id)}
            >
              {T.agent.fullReply(words)}
              <Icon name="chev" size="s" className={cn("transition-transform", open && "rotate-180")} />
            </button>
          ) : null}
          {item.files ? (
            <span className="mrm-chip mrm-chip-static">
              <Icon name="file" size="s" />
              {T.agent.files(item.files)}
            </span>
          ) : null}
          {item.tests ? (
            <span className="mrm-chip mrm-chip-static mrm-chip-mint">
              <Icon name="check" size="s" />
              {item.tests}
            </span>
          ) : null}
        </div>
      )}
      {full && item.markdown ? (
        <div id={regionId} role="region" aria-label={T.agent.fullReply(words)} hidden={!open}>
          {open && (
            <Suspense fallback={<p className="font-mono text-[11px] text-faint">{T.agent.loading}</p>}>
              <FullReply id={item.id} markdown={item.markdown} say={item.say} />
            </Suspense>
          )}
        </div>
      ) : null}
    </article>
  );
});

const PERM_LOOK: Record<PermItem["state"], { icon: IconName; cls: string; text: string }> = {
  waiting: { icon: "shield", cls: "mrm-perm-waiting", text: T.permRow.waiting },
  approved: { icon: "check", cls: "mrm-perm-ok", text: T.permRow.approved },
  always: { icon: "check", cls: "mrm-perm-ok", text: T.permRow.always },
  denied: { icon: "x", cls: "mrm-perm-denied", text: T.permRow.denied },
  withdrawn: { icon: "shield", cls: "mrm-perm-withdrawn", text: T.permRow.withdrawn },
};

export const PermLine = memo(function PermLine({ item }: { item: PermItem }) {
  const look = PERM_LOOK[item.state] ?? PERM_LOOK.waiting;
  const via = item.via ? ` ${T.perm.via[item.via]}` : "";
  return (
    <div data-state={item.state} className={cn("mrm-perm flex items-center gap-2 px-3 py-2 text-[13px]", look.cls)}>
      <Icon name={look.icon} size="s" />
      {/* A request that names no command carries it all in its title: cut to two lines, the whole
          of it in the tooltip (the stage's card does the same). */}
      <span title={T.permRow.ask(item.command)} className="mrm-perm-line min-w-0 flex-1">
        {T.permRow.run} <Spans text={item.command} literals={[item.command]} />?
      </span>
      <span className="shrink-0 font-mono text-meta">
        {look.text}
        {via}
      </span>
    </div>
  );
});

export function TranscriptEntry({ item, agent }: { item: TranscriptItem; agent: string }) {
  switch (item.t) {
    case "sys":
      return <SysLine item={item} />;
    case "you":
      return <YouEntry item={item} />;
    case "agent":
      return <AgentReply item={item} agent={agent} />;
    case "perm":
      return <PermLine item={item} />;
    case "work":
      return <WorkCard item={item} agent={agent} />;
    default:
      return null;
  }
}
