import type { HotFrame, UiEventBody } from "../types/records";
import type { Cue } from "./scenario";
import { TTS_FRAME_MS } from "./frames";

/** Builds a scenario's cues on a running time line. */
export class CueScript {
  t = 0;
  readonly cues: Cue[] = [];

  wait(ms: number): this {
    this.t += ms;
    return this;
  }

  emit(...events: UiEventBody[]): this {
    for (const event of events) this.cues.push({ at: this.t, kind: "event", event });
    return this;
  }

  frame(frame: HotFrame): this {
    this.cues.push({ at: this.t, kind: "hot", frame });
    return this;
  }

  /** A stream from now for `durationMs`; the time line does not move. */
  hot(durationMs: number, gen: (e: number) => HotFrame, everyMs = TTS_FRAME_MS): this {
    this.cues.push({ at: this.t, kind: "hotStream", until: this.t + durationMs, everyMs, gen });
    return this;
  }

  now(): number {
    return this.t;
  }
}
