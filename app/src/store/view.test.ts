import { describe, expect, it } from "vitest";
import { initialSession, type SessionState } from "./session";
import { createViewStore, initialView, makeViewActions, shownScreen, type ViewState } from "./view";

describe("shownScreen", () => {
  const session = (over: Partial<SessionState>): SessionState => ({ ...initialSession(), ...over });
  const view = (over: Partial<ViewState>): ViewState => ({ ...initialView(), ...over });

  it.each<[string, Partial<SessionState>, Partial<ViewState>, string]>([
    ["a fresh overlay wins", { screen: "session", navCount: 3 }, { overlay: { screen: "settings", atNav: 3 } }, "settings"],
    ["a stale overlay after a navigation", { screen: "session", navCount: 4 }, { overlay: { screen: "settings", atNav: 3 } }, "session"],
    ["an overlay opened with an old count", { screen: "home", navCount: 2 }, { overlay: { screen: "attach", atNav: 1 } }, "home"],
    ["no overlay: the application's screen", { screen: "ended", navCount: 1 }, {}, "ended"],
    ["no screen: the phase decides", { screen: undefined as never, phase: "thinking" }, {}, "session"],
    ["no screen in phase home", { screen: undefined as never, phase: "home" }, {}, "home"],
  ])("%s", (_name, s, v, expected) => {
    expect(shownScreen(session(s), view(v))).toBe(expected);
  });
});

describe("viewActions", () => {
  it("clamps the onboarding step to 0..4", () => {
    const store = createViewStore();
    const a = makeViewActions(store);
    for (const [given, stored] of [[7, 4], [-1, 0], [2, 2]]) {
      a.setOnboardingStep(given);
      expect(store.getState().onboardingStep).toBe(stored);
    }
  });

  it("toggles expanded keys into a new set each time", () => {
    const store = createViewStore();
    const a = makeViewActions(store);
    const s0 = store.getState().expanded;
    a.toggleExpanded("a-1");
    const s1 = store.getState().expanded;
    a.toggleExpanded("a-1");
    const s2 = store.getState().expanded;
    expect(s1.has("a-1")).toBe(true);
    expect(s2.has("a-1")).toBe(false);
    expect(new Set([s0, s1, s2]).size).toBe(3);
  });

  it("mirrors hidden into data-hidden on the root element", () => {
    const a = makeViewActions(createViewStore());
    a.setHidden(true);
    expect(document.documentElement.hasAttribute("data-hidden")).toBe(true);
    a.setHidden(false);
    expect(document.documentElement.hasAttribute("data-hidden")).toBe(false);
  });

  it("opens and closes an overlay at the given navigation count", () => {
    const store = createViewStore();
    const a = makeViewActions(store);
    a.open("settings", 3);
    expect(store.getState().overlay).toEqual({ screen: "settings", atNav: 3 });
    a.close();
    expect(store.getState().overlay).toBeNull();
  });
});
