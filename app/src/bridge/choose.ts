import { isShell } from "./shell";
import type { Bridge } from "./types";
import { RealBridge } from "./real";

/** `speed` of the demo: a finite number above 0, else 1. */
export function parseSpeed(raw: string | null): number {
  if (raw === null || raw.trim() === "") return 1;
  const n = Number(raw);
  return Number.isFinite(n) && n > 0 ? n : 1;
}

function pageQuery(): string {
  return typeof location !== "undefined" ? location.search : "";
}

/** The demo when asked for with `fake` or when no shell is present; the shell's bridge otherwise. */
export async function chooseBridge(query: string = pageQuery()): Promise<Bridge> {
  const params = new URLSearchParams(query);
  if (!params.has("fake") && isShell()) return new RealBridge();
  const [{ FakeBridge, installDemoHandle }, { RealClock }, { getScenario }, { sessionStore }] = await Promise.all([
    import("../demo/fake-bridge"),
    import("../demo/clock"),
    import("../demo/registry"),
    import("../store/session"),
  ]);
  const bridge = new FakeBridge(getScenario(params.get("fake") ?? ""), {
    clock: new RealClock(parseSpeed(params.get("speed"))),
  });
  installDemoHandle(bridge, globalThis as never, () => sessionStore.getState().seq);
  return bridge;
}
