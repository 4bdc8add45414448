import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Screens render many rows; on a busy two-core machine a test can take several seconds.
    testTimeout: 30_000,
    // The files share their worker's modules and page instead of a fresh pair each: on two cores the
    // run took 70 s, most of it setting up the page and importing the modules again for every file;
    // now 16 s. Each file resets the stores, unmounts what it rendered and restores real timers, so
    // the files pass in any order (`--sequence.shuffle.files`); a new file must do the same.
    pool: "threads",
    isolate: false,
  },
});
