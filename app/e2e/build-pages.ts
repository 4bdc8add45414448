// Builds the application's pages into app/dist before the browser tests, so that any of them run alone
// serves the pages as the sources are now.
import { resolve } from "node:path";
import { build } from "vite";

const APP = resolve(import.meta.dirname, "..");

export default async function setup(): Promise<void> {
  // scripts/test has just built them, as a stage of its own; the CTest entries load the pages compiled
  // into the program instead.
  if (process.env.MRM_PAGES_BUILT === "1") return;
  await build({ root: APP, configFile: resolve(APP, "vite.config.ts"), logLevel: "warn" });
}
