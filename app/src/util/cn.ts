import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

// The theme's own text sizes are sizes, not colours, when later classes override earlier ones.
const merge = extendTailwindMerge({
  extend: { theme: { text: ["eyebrow", "meta", "mono-btn"] } },
});

/** Joins class names; a later utility wins over a conflicting earlier one. */
export function cn(...inputs: ClassValue[]): string {
  return merge(clsx(inputs));
}
