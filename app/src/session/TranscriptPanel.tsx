// The written side of the conversation: header with the filter, the log, and the composer under it.
import { memo, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Icon } from "../icons/Icon";
import { useSession } from "../store/session";
import { useView, viewActions, type TranscriptFilter } from "../store/view";
import { Texts } from "../texts/texts";
import type { TranscriptItem } from "../types/records";
import { cn } from "../util/cn";
import { Composer } from "./Composer";
import { TranscriptEntry } from "./entries";
import { filterTranscript } from "./transcript";

const T = Texts.session.transcript;
/** Within this many pixels of the bottom the log follows new entries. */
const STICK_PX = 80;
/** Entries drawn at the tail of a long transcript, and how many more each reach of the top adds. */
export const TAIL_WINDOW = 120;
const STEP = 120;
const TOP_PX = 400;

/**
 * Where the drawn slice starts: following the bottom it is the tail window; once the user reads
 * older entries it stays anchored on its first entry so nothing shifts under them.
 */
export function windowStart(shown: readonly TranscriptItem[], anchor: string | null): number {
  const tail = Math.max(0, shown.length - TAIL_WINDOW);
  if (anchor === null) return tail;
  const at = shown.findIndex((i) => i.id === anchor);
  return at < 0 ? tail : Math.min(at, tail);
}

function FilterToggle() {
  const filter = useView((v) => v.transcriptFilter);
  const button = (value: TranscriptFilter, label: string) => (
    <button
      type="button"
      aria-pressed={filter === value}
      className={cn("mrm-seg", filter === value && "mrm-seg-on")}
      onClick={() => viewActions.setFilter(value)}
    >
      {label}
    </button>
  );
  return (
    <div role="group" aria-label={T.filterLabel} className="ml-auto flex shrink-0">
      {button("all", T.everything)}
      {button("spoken", T.spoken)}
    </div>
  );
}

// Keyed wrappers stay put while the list grows, so unchanged entries are not redrawn; the style sheet
// lets the browser skip layout and paint of the wrappers that are off screen.
const Row = memo(function Row({ item, agent, fresh }: { item: TranscriptItem; agent: string; fresh: boolean }) {
  return (
    <div className={cn("mrm-row", fresh && "mrm-enter")} data-kind={item.t}>
      <TranscriptEntry item={item} agent={agent} />
    </div>
  );
});

export function TranscriptPanel({ agent, composer, header }: { agent: string; composer: boolean; header?: ReactNode }) {
  const transcript = useSession((s) => s.transcript);
  const filter = useView((v) => v.transcriptFilter);
  const shown = useMemo(() => filterTranscript(transcript, filter), [transcript, filter]);
  const [initial] = useState(() => new Set(transcript.map((i) => i.id)));
  const log = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [newMessages, setNewMessages] = useState(false);
  const [anchor, setAnchor] = useState<string | null>(null);
  // Entries that arrive below an anchored slice are drawn only once the reader scrolls down to them.
  const [span, setSpan] = useState(TAIL_WINDOW);
  const start = windowStart(shown, anchor);
  const end = anchor === null ? shown.length : Math.min(shown.length, start + span);
  const drawn = start === 0 && end === shown.length ? shown : shown.slice(start, end);
  // Height before older entries were added above, so the reader's place can be kept.
  const grownFrom = useRef<number | null>(null);

  // The log's last scroll position: only the reader scrolling up leaves the bottom.
  const lastTop = useRef(0);
  const toBottom = () => {
    const el = log.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  };
  useLayoutEffect(() => {
    const el = log.current;
    if (el && grownFrom.current !== null) {
      el.scrollTop += el.scrollHeight - grownFrom.current;
      grownFrom.current = null;
    }
  }, [start]);
  const follow = () => {
    setAnchor(null);
    setSpan(TAIL_WINDOW);
  };
  useLayoutEffect(follow, [filter]);
  useLayoutEffect(() => {
    if (shown.length === 0) return;
    if (stick.current) toBottom();
    else setNewMessages(true);
  }, [transcript, filter, shown.length]);

  const onScroll = () => {
    const el = log.current;
    if (!el) return;
    const wentUp = el.scrollTop < lastTop.current;
    lastTop.current = el.scrollTop;
    const nearBottom = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
    // Following the bottom, a scroll that did not go up is ours or the content's: an entry, a face or
    // a reply's module that grew the log between our scroll and its event. Follow it, not anchor.
    if (stick.current && !wentUp && !nearBottom && end >= shown.length) {
      toBottom();
      return;
    }
    stick.current = nearBottom && end >= shown.length;
    if (stick.current) {
      setNewMessages(false);
      if (anchor !== null) follow();
    } else if (nearBottom) setSpan(end - start + STEP);
    else if (el.scrollTop < TOP_PX && start > 0) {
      const from = Math.max(0, start - STEP);
      grownFrom.current = el.scrollHeight;
      setAnchor(shown[from].id);
      setSpan(end - from);
    } else if (anchor === null && drawn.length > 0) {
      setAnchor(drawn[0].id);
      setSpan(drawn.length);
    }
  };

  return (
    <section aria-label={T.title} className="mrm-transcript @container flex h-full min-h-0 flex-col">
      {/* A panel too narrow for the agent's options beside the heading and the filter (the smallest
          window) gives them a row of their own under both, instead of squeezing them to nothing. */}
      <header className="flex h-12 flex-none items-center gap-2 border-b border-line px-4 @max-[360px]:h-auto @max-[360px]:min-h-12 @max-[360px]:flex-wrap @max-[360px]:py-2">
        <h2 className="shrink-0 font-display text-[14px] font-semibold text-foreground">{T.title}</h2>
        <div className="ml-auto flex min-w-0 items-center gap-2 @max-[360px]:contents">
          <div data-agent-options="" className="flex min-w-0 justify-end empty:hidden @max-[360px]:order-last @max-[360px]:basis-full @max-[360px]:justify-start">
            {header}
          </div>
          <FilterToggle />
        </div>
      </header>
      <div className="relative min-h-0 flex-1">
        <div
          ref={log}
          role="log"
          aria-label={T.log}
          tabIndex={-1}
          onScroll={onScroll}
          className="mrm-log absolute inset-0 flex flex-col gap-4 overflow-y-auto px-4 py-4"
        >
          {shown.length === 0 ? (
            <p className="m-auto text-[13px] text-faint">{T.empty}</p>
          ) : (
            drawn.map((item) => <Row key={item.id} item={item} agent={agent} fresh={!initial.has(item.id)} />)
          )}
        </div>
        {newMessages && (
          <button
            type="button"
            className="mrm-new-messages absolute bottom-3 left-1/2 flex -translate-x-1/2 items-center gap-1"
            onClick={(e) => {
              // The button goes: its focus goes to the log, where the new messages are.
              if (document.activeElement === e.currentTarget) log.current?.focus({ preventScroll: true });
              follow();
              stick.current = true;
              setNewMessages(false);
              requestAnimationFrame(toBottom);
            }}
          >
            {T.newMessages}
            <Icon name="chev" size="s" />
          </button>
        )}
      </div>
      {composer && <Composer agent={agent} releaseTo={log} />}
    </section>
  );
}

