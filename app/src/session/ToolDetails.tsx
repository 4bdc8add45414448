// What one work step did: the command and its output, or the file change as a unified diff.
// Loaded on the first opening of any step's details.
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { Spinner } from "../controls/controls";
import { Icon } from "../icons/Icon";
import { Texts } from "../texts/texts";
import { cn } from "../util/cn";
import { lineDiff, type ToolPart } from "./work";

const D = Texts.session.tool;
/** Longer diffs are clipped to this height until opened. */
export const DIFF_CLIP_PX = 260;

function CommandCard({ part }: { part: ToolPart }) {
  const done = part.state === "output-available";
  const failed = part.state === "output-error";
  const out = failed ? part.errorText : part.output?.stdout;
  return (
    <div className="mrm-tool" data-type={part.type} data-state={part.state}>
      <div className="flex items-start gap-2 font-mono text-[12px] text-foreground">
        <span aria-hidden="true" className="text-faint">
          ${" "}
        </span>
        <span className="min-w-0 flex-1 break-all">{part.input.command}</span>
        {!done && !failed && <Spinner size={12} label={D.running} />}
        {failed && <span className="text-red-text">{D.failed}</span>}
      </div>
      {(done || failed) && out ? <pre className={cn("mrm-tool-out", failed && "text-red-text")}>{out}</pre> : null}
    </div>
  );
}

const baseName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;
const extOf = (name: string) => (/\.([A-Za-z0-9]{1,6})$/.exec(name)?.[1] ?? "").toUpperCase();

function FileCard({ part }: { part: ToolPart }) {
  const path = part.input.file_path ?? "";
  const name = baseName(path);
  const created = part.type === "tool-Write";
  const finished = part.state === "output-available";
  const lines = useMemo(() => lineDiff(part.output?.old_content ?? "", part.output?.content ?? part.input.content ?? ""), [part]);
  const body = useRef<HTMLDivElement>(null);
  const [long, setLong] = useState(false);
  const [open, setOpen] = useState(false);
  useLayoutEffect(() => {
    const el = body.current;
    if (el) setLong(el.scrollHeight > DIFF_CLIP_PX + 1);
  }, [lines]);
  const ext = extOf(name);
  return (
    <div className="mrm-tool" data-type={part.type} data-state={part.state}>
      <div className="flex items-center gap-2 text-[12px]">
        <span className="mrm-filetype" aria-hidden="true">
          {ext || <Icon name="file" size={12} />}
        </span>
        <span className="min-w-0 flex-1 truncate font-mono text-foreground" title={path}>
          {finished ? <span className="text-muted-foreground">{created ? D.created : D.edited} </span> : null}
          {name}
        </span>
        {!finished && <Spinner size={12} label={D.running} />}
      </div>
      <div ref={body} className="mrm-diff" data-clipped={(long && !open) || undefined} style={long && !open ? { maxHeight: DIFF_CLIP_PX } : undefined}>
        {lines.map((l, i) => (
          <div key={i} className="mrm-diff-line" data-op={l.op === "+" ? "add" : l.op === "-" ? "del" : "same"}>
            <span aria-hidden="true" className="mrm-diff-mark">
              {l.op}
            </span>
            <span className="sr-only">{l.op === "+" ? D.added : l.op === "-" ? D.removed : ""}</span>
            {l.text || " "}
          </div>
        ))}
      </div>
      {long && (
        <button type="button" className="mrm-chip mt-1" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? D.collapse : D.expand(lines.length)}
          <Icon name="chev" size={12} className={cn("transition-transform", open && "rotate-180")} />
        </button>
      )}
    </div>
  );
}

export function ToolDetails({ part }: { part: ToolPart }) {
  return part.type === "tool-Bash" ? <CommandCard part={part} /> : <FileCard part={part} />;
}

export default ToolDetails;
