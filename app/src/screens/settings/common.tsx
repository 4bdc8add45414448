import { useState } from "react";
import type { Patch } from "../../settings/hooks";
import type { SettingsView } from "../../settings/view";
import type { settingsTabs } from "../../palette/entries";
import { Texts } from "../../texts/texts";

const S = Texts.settings;

export type TabId = (typeof settingsTabs)[number]["id"];
export interface TabProps {
  s: SettingsView;
  patch: (p: Patch) => Promise<boolean>;
}

export function TabHeader({ tab }: { tab: TabId }) {
  return (
    <header className="mb-7">
      <h2 className="text-[34px]">{S.tabs[tab]}</h2>
      <p className="mt-2 text-[14px] text-muted-foreground">{S[tab].lead}</p>
    </header>
  );
}

/** A tab's own message line, cleared when the tab is left. */
export function useTabMessage() {
  return useState<{ tone: "error" | "ok" | "muted"; text: string } | null>(null);
}

