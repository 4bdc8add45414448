import { useEffect, useState } from "react";
import { useBridge } from "../bridge/context";
import { Texts } from "../texts/texts";
import type { RegionProbeResult } from "../types/records";
import { Badge } from "../controls/controls";

const E = Texts.onboarding.engine;

export function regionText(r: RegionProbeResult | null): string {
  if (!r) return E.regionProbing;
  // No region answered: none is the fastest, and none is named as if it were.
  if (r.samples.length > 0 && r.samples.every((s) => s.connectMs == null)) return E.regionUnreached;
  const ms = r.samples.find((s) => s.region === r.best)?.connectMs;
  return E.regionAuto(r.best.toUpperCase(), ms);
}

export function RegionBadge() {
  const bridge = useBridge();
  const [result, setResult] = useState<RegionProbeResult | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let alive = true;
    bridge
      .invoke<RegionProbeResult>("region_probe")
      .then((r) => alive && setResult(r))
      .catch(() => alive && setFailed(true));
    return () => {
      alive = false;
    };
  }, [bridge]);
  if (failed) return null;
  return (
    <Badge tone="brand" icon="cloud">
      {E.region} · {regionText(result)}
    </Badge>
  );
}
