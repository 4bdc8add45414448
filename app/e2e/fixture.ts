// The theme fixture page (controls per tone and Wisp alone), built into a fresh temporary folder.
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { build } from "vite";

export const FIXTURE = resolve(import.meta.dirname, "fixtures", "theme");

/** Builds the fixture and returns the output folder; the caller removes it. */
export async function buildFixture(prefix: string): Promise<string> {
  const out = await mkdtemp(join(tmpdir(), prefix));
  await build({
    root: FIXTURE,
    base: "./",
    logLevel: "warn",
    configFile: false,
    plugins: [react(), tailwindcss()],
    build: { outDir: out, emptyOutDir: true },
  });
  return out;
}
