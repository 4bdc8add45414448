import { defineConfig } from "vitest/config";

// Browser tests: Debian's chromium driven by playwright-core against app/dist (built first) on loopback.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    globalSetup: ["e2e/build-pages.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
