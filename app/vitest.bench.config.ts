import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page's measurements in bench/page/: the app's modules under happy-dom, as its tests run them.
// Nothing asserts on a time; each prints its figures.
export default defineConfig({
  plugins: [react()],
  // The measurements live outside the app: their own imports of these resolve to the app's copies.
  resolve: { dedupe: ["react", "react-dom", "zustand", "@testing-library/react"] },
  server: { fs: { allow: [".."] } },
  test: {
    environment: "happy-dom",
    include: ["../bench/page/*.bench.tsx"],
    testTimeout: 600_000,
    // A process of their own, so that CPU time is the measurement's and a collection can be asked
    // for between runs.
    pool: "forks",
    execArgv: ["--expose-gc"],
  },
});
