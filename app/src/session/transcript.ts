// Pure rules of the transcript panel: what a filter shows and how long a reply is.
import type { TranscriptItem } from "../types/records";
import type { TranscriptFilter } from "../store/view";

/** "spoken" keeps only what was said: the user's prompts and Wisp's replies. */
export function filterTranscript(items: readonly TranscriptItem[], filter: TranscriptFilter): readonly TranscriptItem[] {
  if (filter === "all") return items;
  return items.filter((i) => i.t === "you" || i.t === "agent");
}

const SAY = /<say>[\s\S]*?<\/say>/gi;
const WORDISH = /[A-Za-z0-9_]/;

/** Words of a reply outside its spoken element; a piece counts when it holds a letter, digit or underscore. */
export function replyWordCount(markdown: string): number {
  let n = 0;
  for (const piece of markdown.replace(SAY, " ").split(/\s+/)) if (WORDISH.test(piece)) n++;
  return n;
}

/** Whether a reply has more than its spoken line: a reply that is only a say line has no full
 *  reply to open (it would show the line again, tags and all, as "0 words"). */
export function hasFullReply(markdown: string | null | undefined): boolean {
  return !!markdown && markdown.replace(SAY, " ").trim() !== "";
}

/** The word count a reply card shows: the application's figure, else one counted here. */
export function shownWords(item: { words?: number | null; markdown?: string | null }): number {
  if (typeof item.words === "number") return item.words;
  return item.markdown ? replyWordCount(item.markdown) : 0;
}

export const COMPOSER_MAX_BYTES = 2 * 1024 * 1024;

/** UTF-8 length without building the encoded copy (a 2 MiB paste stays cheap). */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}
