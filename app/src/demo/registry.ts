// The scenario catalogue: every module under ./scenarios, joined in the order of their paths.
import type { Scenario } from "./scenario";

export const DEFAULT_SCENARIO = "listening";

type ScenarioModule = { scenarios?: Scenario[] };

export function buildRegistry(modules: Record<string, ScenarioModule>): Map<string, Scenario> {
  const out = new Map<string, Scenario>();
  for (const path of Object.keys(modules).sort()) {
    for (const sc of modules[path].scenarios ?? []) {
      if (out.has(sc.id)) {
        console.warn(`[fake] duplicate scenario id "${sc.id}" in ${path}; keeping the first`);
        continue;
      }
      out.set(sc.id, sc);
    }
  }
  return out;
}

export const SCENARIOS: Map<string, Scenario> = buildRegistry(
  import.meta.glob<ScenarioModule>("./scenarios/*.ts", { eager: true }),
);

export function getScenario(name: string | null | undefined): Scenario {
  const hit = name ? SCENARIOS.get(name) : undefined;
  return hit ?? (SCENARIOS.get(DEFAULT_SCENARIO) as Scenario);
}

export function scenariosByScene(): Map<number, Scenario[]> {
  const out = new Map<number, Scenario[]>();
  for (const sc of SCENARIOS.values()) {
    if (sc.scene === undefined) continue;
    const list = out.get(sc.scene) ?? [];
    list.push(sc);
    out.set(sc.scene, list);
  }
  return out;
}
