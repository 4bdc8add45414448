import type { Scenario } from "../scenario";
import { sessionScene } from "../scenes";

const TABS: [string, number | undefined][] = [
  ["voice", 33],
  ["listen", 34],
  ["work", undefined],
  ["agents", undefined],
  ["keys", undefined],
  ["look", undefined],
  ["privacy", undefined],
  ["startup", 35],
];

export const scenarios: Scenario[] = [
  ...TABS.map(([tab, scene]): Scenario => ({
    id: `settings-${tab}`,
    title: `Settings: the ${tab} tab`,
    ...(scene !== undefined ? { scene } : {}),
    page: `/index.html?tab=${tab}`,
    snapshot: sessionScene({ screen: "settings" }),
    cues: [],
  })),
  { id: "palette", title: "The command palette is open", page: "/index.html?palette=1", snapshot: sessionScene(), cues: [] },
];
