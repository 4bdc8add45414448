// A line with its paths, file names and given literals set as code.
import { codeSpans } from "../util/codeSpans";

export function Spans({ text, literals = [] }: { text: string; literals?: readonly string[] }) {
  return (
    <>
      {codeSpans(text, literals).map((r, n) => (r.code ? <code key={n} className="mrm-span">{r.text}</code> : r.text))}
    </>
  );
}
