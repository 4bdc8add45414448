// The settings screen: a rail of eight tabs and the selected tab's rows, each writing one setting.
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { useBridge } from "../../bridge/context";
import { Icon } from "../../icons/Icon";
import { settingsTabs } from "../../palette/entries";
import { useSettings, useSettingsPatch } from "../../settings/hooks";
import type { TabId, TabProps } from "./common";
import { useView, viewActions } from "../../store/view";
import { Texts } from "../../texts/texts";
import { cn } from "../../util/cn";
import { demoParam } from "../../util/demoParam";
import { StatusLine } from "../../controls/controls";
import { AgentsTab, KeysTab, ListenTab, LookTab, PrivacyTab, StartupTab, VoiceTab, WorkTab } from "./tabs";

const S = Texts.settings;


const panels: Record<TabId, (p: TabProps) => ReactNode> = {
  voice: VoiceTab,
  listen: ListenTab,
  work: WorkTab,
  agents: AgentsTab,
  look: LookTab,
  keys: KeysTab,
  privacy: PrivacyTab,
  startup: StartupTab,
};

export function currentTab(stored: string): (typeof settingsTabs)[number] {
  return settingsTabs.find((t) => t.id === stored) ?? settingsTabs[0];
}

export function SettingsScreen() {
  const bridge = useBridge();
  const stored = useView((v) => v.settingsTab);
  const tab = currentTab(stored);
  const s = useSettings();
  const { patch, error } = useSettingsPatch();
  const panel = useRef<HTMLDivElement>(null);
  const buttons = useRef<Record<string, HTMLButtonElement | null>>({});

  useEffect(() => {
    const asked = demoParam(bridge.kind, "tab");
    if (asked && settingsTabs.some((t) => t.id === asked)) viewActions.setSettingsTab(asked);
  }, [bridge]);

  const select = (id: string, focus = false) => {
    viewActions.setSettingsTab(id);
    panel.current?.scrollTo?.({ top: 0 });
    if (focus) buttons.current[id]?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    const i = settingsTabs.findIndex((t) => t.id === tab.id);
    const n = settingsTabs.length;
    let to: number | null = null;
    if (e.key === "ArrowDown") to = (i + 1) % n;
    else if (e.key === "ArrowUp") to = (i - 1 + n) % n;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = n - 1;
    if (to === null) return;
    e.preventDefault();
    select(settingsTabs[to].id, true);
  };
  const Panel = panels[tab.id];
  return (
    <div className="flex h-full">
      <div className="flex w-[220px] shrink-0 flex-col gap-3 border-r border-line px-3 py-6">
        <h1 tabIndex={-1} className="eyebrow px-3 outline-none">
          {S.title}
        </h1>
        <div role="tablist" aria-orientation="vertical" aria-label={S.nav} className="flex flex-col gap-0.5" onKeyDown={onKey}>
          {settingsTabs.map((t) => {
            const on = t.id === tab.id;
            return (
              <button
                key={t.id}
                ref={(el) => void (buttons.current[t.id] = el)}
                id={`settings-tab-${t.id}`}
                type="button"
                role="tab"
                aria-selected={on}
                aria-controls="settings-panel"
                tabIndex={on ? 0 : -1}
                onClick={() => select(t.id)}
                className={cn(
                  "flex h-[38px] items-center gap-2.5 px-3 text-left text-[13px]",
                  on ? "edge-l-red bg-panel text-foreground" : "text-muted-foreground hover:text-foreground",
                )}
              >
                <Icon name={t.icon} size="s" />
                {S.tabs[t.id]}
              </button>
            );
          })}
        </div>
      </div>
      <div
        ref={panel}
        id="settings-panel"
        role="tabpanel"
        aria-labelledby={`settings-tab-${tab.id}`}
        className="min-w-0 flex-1 overflow-y-auto px-10 py-8"
      >
        <div className="mx-auto max-w-[820px]">
          {error !== null && (
            <StatusLine tone="error" className="mb-4">
              {S.saveFailed} {error}
            </StatusLine>
          )}
          <Panel s={s} patch={patch} />
        </div>
      </div>
    </div>
  );
}

export default SettingsScreen;
