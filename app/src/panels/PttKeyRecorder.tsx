import { useRef, useState } from "react";
import { useBridge } from "../bridge/context";
import { isCmdError } from "../bridge/types";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { RecordedKey } from "../types/records";
import { cn } from "../util/cn";
import { pttKeyLabel } from "./catalogue";

const R = Texts.settings.recorder;

export function PttKeyRecorder({
  saved,
  onChange,
  labelledBy,
}: {
  saved: string | null;
  onChange: (name: string | null) => Promise<unknown>;
  labelledBy?: string;
}) {
  const bridge = useBridge();
  const request = useRef(0);
  const [recording, setRecording] = useState(false);
  const [recorded, setRecorded] = useState<{ name: string; label: string } | null>(null);
  const [status, setStatus] = useState<{ tone: "ok" | "error"; text: string } | null>(null);

  const shown =
    recorded && recorded.name === saved ? recorded.label : pttKeyLabel(saved, Texts.common.defaultPttKey);

  const start = async () => {
    const mine = ++request.current;
    setRecording(true);
    setStatus(null);
    try {
      const key = await bridge.invoke<RecordedKey>("ptt_record_key");
      if (mine !== request.current) return;
      setRecorded({ name: key.name, label: key.label });
      await onChange(key.name);
      if (mine !== request.current) return;
      setStatus({ tone: "ok", text: R.recorded(key.label) });
    } catch (e) {
      if (mine !== request.current) return;
      setStatus({ tone: "error", text: isCmdError(e) && e.kind === "notWired" ? Texts.settings.notWired : R.failed });
    } finally {
      if (mine === request.current) setRecording(false);
    }
  };
  const cancel = () => {
    request.current++;
    setRecording(false);
  };

  return (
    <div className="flex flex-col items-end gap-1">
      <div className="flex items-center gap-2" role="group" aria-labelledby={labelledBy}>
        <kbd
          data-recording={recording ? "" : undefined}
          className={cn(
            "mrm-keycap inline-flex h-8 min-w-[92px] items-center justify-center border bg-ink-2 px-3 font-mono text-[12.5px] text-foreground",
            recording ? "border-blue text-blue-text" : "border-line-2",
          )}
        >
          {recording ? R.press : shown}
        </kbd>
        {recording ? (
          <Button variant="ink-ghost" size="ink-sm" onClick={cancel}>
            {R.cancel}
          </Button>
        ) : (
          <>
            <Button variant="ink" size="ink-sm" aria-label={`${R.change} · ${R.current(shown)}`} onClick={() => void start()}>
              {R.change}
            </Button>
            {saved !== null && saved !== "" && (
              <Button variant="ink-ghost" size="ink-sm" onClick={() => void onChange(null)}>
                {R.resetAuto}
              </Button>
            )}
          </>
        )}
      </div>
      <span role="status" className={cn("font-mono text-[11px]", status?.tone === "error" ? "text-red-text" : "sr-only")}>
        {status?.text ?? ""}
      </span>
    </div>
  );
}
