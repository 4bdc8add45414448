// What the build says of its local voice packs, for the choices that need one.
import { useEffect, useState } from "react";
import { useBridge } from "../bridge/context";
import type { PackStatus } from "../types/records";

/** The pack status, asked once on mount; null while waiting or when the query failed. */
export function usePackStatus(): PackStatus | null {
  const bridge = useBridge();
  const [pack, setPack] = useState<PackStatus | null>(null);
  useEffect(() => {
    let alive = true;
    bridge.invoke<PackStatus>("pack_status").then(
      (p) => alive && setPack(p),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [bridge]);
  return pack;
}

/** Whether the build offers any pack: without one there is no on-device voice, only typing. */
export function offersPacks(status: PackStatus | null | undefined): boolean {
  return Array.isArray(status?.packs) && status.packs.length > 0;
}
