import { useCallback, useMemo, useState } from "react";
import { useBridge } from "../bridge/context";
import { isCmdError } from "../bridge/types";
import { useSession } from "../store/session";
import { settingsView, type SettingsView } from "./view";

export function useSettings(): SettingsView {
  const mirrored = useSession((s) => s.settings);
  return useMemo(() => settingsView(mirrored), [mirrored]);
}

export type Patch = Record<string, unknown>;

/** `patch` sends one setting change and never rejects: a refusal becomes `error` and the result false. */
export function useSettingsPatch(): { patch: (p: Patch) => Promise<boolean>; error: string | null } {
  const bridge = useBridge();
  const [error, setError] = useState<string | null>(null);
  const patch = useCallback(
    async (p: Patch) => {
      try {
        await bridge.invoke("settings_set", { patch: p });
        setError(null);
        return true;
      } catch (e) {
        setError(isCmdError(e) ? e.message : e instanceof Error ? e.message : String(e));
        return false;
      }
    },
    [bridge],
  );
  return { patch, error };
}
