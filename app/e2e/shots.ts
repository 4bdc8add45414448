// Where the browser tests write their screenshots for review (not committed).
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";

export const SHOTS = resolve(import.meta.dirname, "..", "..", "build", "screens");
mkdirSync(SHOTS, { recursive: true });

export const shot = (name: string) => resolve(SHOTS, `${name}.png`);
