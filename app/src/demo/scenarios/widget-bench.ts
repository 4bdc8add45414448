import type { Scenario } from "../scenario";
import { CueScript } from "../script";
import { IDLE_FRAME_MS, idleMicFrames, ttsFrames } from "../frames";
import { sessionScene } from "../scenes";
import { HOUR_MS, SAYL } from "./session-story";

const LONG = Array.from({ length: 40 }, () => SAYL).join(" ");

function benchSpeaking(id: string, widget: boolean): Scenario {
  const s = new CueScript();
  s.emit({ type: "phase", phase: "speaking", sub: null }, { type: "wispCaption", utteranceId: "u-bench", text: LONG, cut: null });
  s.hot(HOUR_MS, ttsFrames("u-bench", LONG));
  return {
    id,
    title: widget ? "Bench: the pill speaks for an hour" : "Bench: Wisp speaks for an hour",
    ...(widget ? { window: "widget" as const } : {}),
    snapshot: sessionScene(widget ? { widgetMode: "pill" } : {}),
    cues: s.cues,
  };
}

export const scenarios: Scenario[] = [
  benchSpeaking("bench-speaking", false),
  benchSpeaking("bench-widget-speaking", true),
  {
    id: "bench-listening",
    title: "Bench: idle microphone frames for an hour",
    snapshot: sessionScene(),
    cues: new CueScript().hot(HOUR_MS, idleMicFrames(), IDLE_FRAME_MS).cues,
  },
];
