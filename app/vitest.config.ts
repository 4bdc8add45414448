import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Screens render many rows; on a busy two-core machine a test can take several seconds.
    testTimeout: 30_000,
  },
});
