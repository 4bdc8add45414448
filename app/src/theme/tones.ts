import type { Tone } from "../types/records";

export const tones: readonly Tone[] = ["brand", "mint", "coral", "violet", "amber", "red", "gray"];

/** The theme property each tone stands for; an element with `data-tone` gets it as `--tone`. */
export const toneProperty: Record<Tone, string> = {
  mint: "--tone-listening",
  coral: "--tone-recording",
  violet: "--tone-thinking",
  amber: "--tone-asking",
  brand: "--tone-speaking",
  red: "--tone-error",
  gray: "--tone-resting",
};
