// The whole text of an agent reply under its card; loaded on the first opening of any reply.
import { useMemo, useRef, useState } from "react";
import { Texts } from "../texts/texts";
import { Blocks, lineCount, parse } from "./markdown";

// A reply is outside input: a table of thousands of rows drawn at once would hold the page for
// seconds. The first lines are drawn (a long reply of a few hundred lines shows whole) and the rest
// in steps on request, each step as cheap as the first.
export const FIRST_LINES = 400;
export const MORE_LINES = 400;

const SAY = /<say>([\s\S]*?)<\/say>/gi;

/** The reply without its spoken elements, and the last one's text. */
export function splitSay(markdown: string): { body: string; say: string | null } {
  let say: string | null = null;
  const body = markdown.replace(SAY, (_, inner: string) => {
    say = inner.trim();
    return "";
  });
  return { body: body.trim(), say };
}

export function FullReply({ markdown, say }: { markdown: string; say?: string | null }) {
  const split = useMemo(() => splitSay(markdown), [markdown]);
  const parsed = useMemo(() => parse(split.body), [split.body]);
  const [limit, setLimit] = useState(FIRST_LINES);
  const reply = useRef<HTMLDivElement>(null);
  const line = split.say ?? (say || null);
  const left = lineCount(parsed) - limit;
  return (
    <div ref={reply} className="mrm-full" tabIndex={-1}>
      <Blocks blocks={parsed} take={limit} />
      {left > 0 && (
        <p className="mrm-full-more">
          <span>{Texts.session.agent.notShown(left)}</span>
          <button
            type="button"
            onClick={(e) => {
              // The press that shows the last lines takes the button away: its focus stays in the reply.
              if (left <= MORE_LINES && document.activeElement === e.currentTarget) reply.current?.focus({ preventScroll: true });
              setLimit((l) => l + MORE_LINES);
            }}
          >
            {Texts.session.agent.showMore(Math.min(left, MORE_LINES))}
          </button>
        </p>
      )}
      {line && <p className="mrm-full-say">{Texts.session.agent.sayTag(line)}</p>}
    </div>
  );
}

export default FullReply;
