import { defineConfig } from "vitest/config";

// Browser tests: Debian's chromium driven by playwright-core against app/dist (built first) on loopback.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/build-pages.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // A browser test mostly waits (page loads, animation frames, timers): on two cores a run spends a
    // third of its time computing. Three files at a time, each with its own browser, keep the cores busy.
    fileParallelism: true,
    maxWorkers: Number(process.env.MRM_E2E_WORKERS ?? 3),
    // The files share their worker's modules (playwright-core, the harness): loading them again for
    // every file took 58 s of a two-core run's CPU, 13 s shared. Each file has its own browser.
    pool: "threads",
    isolate: false,
  },
});
