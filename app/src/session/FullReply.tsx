// The whole text of an agent reply under its card; loaded on the first opening of any reply.
import { useMemo, useRef, useState } from "react";
import { Texts } from "../texts/texts";
import { Blocks, lineCount, MoreNote, parseOn, type Parsed } from "./markdown";

// A reply is outside input: a table of thousands of rows drawn at once would hold the page for
// seconds. The first lines are drawn (a long reply of a few hundred lines shows whole) and the rest
// in steps on request, each step as cheap as the first.
export const FIRST_LINES = 400;
export const MORE_LINES = 400;

// How far each reply was shown, for the life of the page: one closed and opened again comes back as
// far as it was read. Only the latest few replies are kept, so the map stays small.
export const REMEMBERED = 64;
const shownSoFar = new Map<string, number>();

/** The limit `id` was last shown to, read again as its newest. */
function recall(id: string | undefined): number {
  const n = id === undefined ? undefined : shownSoFar.get(id);
  if (n === undefined) return FIRST_LINES;
  remember(id!, n);
  return n;
}

function remember(id: string, n: number) {
  shownSoFar.delete(id);
  shownSoFar.set(id, n);
  if (shownSoFar.size > REMEMBERED) shownSoFar.delete(shownSoFar.keys().next().value!);
}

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

export function FullReply({ id, markdown, say }: { id?: string; markdown: string; say?: string | null }) {
  const split = useMemo(() => splitSay(markdown), [markdown]);
  // A streaming reply changes with every chunk: only its last blocks are parsed (and drawn) again.
  const last = useRef<Parsed | null>(null);
  const parsed = useMemo(() => (last.current = parseOn(last.current, split.body)).blocks, [split.body]);
  const [limit, setLimit] = useState(() => recall(id));
  const line = split.say ?? (say || null);
  const left = lineCount(parsed) - limit;
  return (
    <div className="mrm-full" tabIndex={-1}>
      <Blocks blocks={parsed} take={limit} />
      <MoreNote
        left={left}
        step={MORE_LINES}
        notShown={Texts.session.agent.notShown}
        showMore={Texts.session.agent.showMore}
        onMore={() => {
          const next = limit + MORE_LINES;
          if (id !== undefined) remember(id, next);
          setLimit(next);
        }}
      />
      {line && <p className="mrm-full-say">{Texts.session.agent.sayTag(line)}</p>}
    </div>
  );
}

export default FullReply;
