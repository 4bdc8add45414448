import { describe, expect, it, vi } from "vitest";
import { buildRegistry, DEFAULT_SCENARIO, getScenario, SCENARIOS, scenariosByScene } from "./registry";
import type { Scenario } from "./scenario";
import { sessionScene } from "./scenes";

describe("scenario registry", () => {
  it("holds every scenario once, with the default first among core", () => {
    expect(SCENARIOS.size).toBe(71);
    expect([...SCENARIOS.keys()].slice(0, 6)).toEqual(["home", "listening", "hearing", "working", "permission", "speaking"]);
    expect(DEFAULT_SCENARIO).toBe("listening");
  });

  it.each([
    ["", "listening"],
    ["nope", "listening"],
    [null, "listening"],
    ["session-permission", "session-permission"],
  ])("getScenario(%j) plays %s", (name, id) => {
    expect(getScenario(name).id).toBe(id);
  });

  it("groups scenarios by scene in registry order", () => {
    const byScene = scenariosByScene();
    expect(byScene.get(13)?.map((s) => s.id)).toEqual(["permission", "session-permission", "session-permission-risky"]);
    expect([...byScene.values()].flat().every((s) => s.scene !== undefined)).toBe(true);
  });

  it("keeps the first of a duplicate id and warns", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const a: Scenario = { id: "x", title: "a", snapshot: sessionScene(), cues: [] };
    const b: Scenario = { ...a, title: "b" };
    const reg = buildRegistry({ "./scenarios/b.ts": { scenarios: [b] }, "./scenarios/a.ts": { scenarios: [a] } });
    expect(reg.get("x")?.title).toBe("a");
    expect(warn).toHaveBeenCalledWith('[fake] duplicate scenario id "x" in ./scenarios/b.ts; keeping the first');
    warn.mockRestore();
  });
});
