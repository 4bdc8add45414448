// The whole text of an agent reply under its card; loaded on the first opening of any reply.
import { Texts } from "../texts/texts";
import { blocks } from "./markdown";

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
  const split = splitSay(markdown);
  const line = split.say ?? (say || null);
  return (
    <div className="mrm-full">
      {blocks(split.body)}
      {line && <p className="mrm-full-say">{Texts.session.agent.sayTag(line)}</p>}
    </div>
  );
}

export default FullReply;
