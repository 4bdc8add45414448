import { useState } from "react";

export type InputMode = "handsfree" | "ptt";

/** Toggles between hands-free listening and push-to-talk. */
export function ModeSwitch({ initial = "handsfree", onChange }: { initial?: InputMode; onChange?: (m: InputMode) => void }) {
  const [mode, setMode] = useState<InputMode>(initial);
  const next: InputMode = mode === "handsfree" ? "ptt" : "handsfree";
  return (
    <button
      type="button"
      data-testid="mode-switch"
      aria-pressed={mode === "ptt"}
      onClick={() => {
        setMode(next);
        onChange?.(next);
      }}
    >
      {mode === "handsfree" ? "Hands-free" : "Push to talk"}
    </button>
  );
}
