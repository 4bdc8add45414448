import { useCallback, useEffect, useRef, useState } from "react";
import { useBridge } from "../bridge/context";
import { Icon } from "../icons/Icon";
import { errorText } from "../settings/view";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { PackInfo, PackStatus } from "../types/records";
import { cn } from "../util/cn";
import { Badge } from "../controls/controls";

const P = Texts.onboarding.engine.pack;
export const PACK_POLL_MS = 600;

export const PLACEHOLDER_PACK: PackInfo = {
  id: P.defaultId,
  name: P.title,
  sizeMb: P.defaultSizeMb,
  state: "notInstalled",
  progress: null,
  license: null,
};

export function shownPack(status: PackStatus | null): PackInfo {
  const packs = status?.packs ?? [];
  return packs.find((p) => p.id === "starter") ?? packs[0] ?? PLACEHOLDER_PACK;
}

export function packPercent(pack: PackInfo): number {
  return pack.state === "installed" ? 100 : Math.round((pack.progress ?? 0) * 100);
}

function PackHeading({ badge, text, iconClass }: { badge: string; text: string; iconClass: string }) {
  return (
    <>
      <span className={cn("grid size-[38px] shrink-0 place-items-center hairline bg-panel-2", iconClass)}>
        <Icon name="cpu" size="m" />
      </span>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2 text-[14px] font-semibold">
          {P.title} <Badge>{badge}</Badge>
        </div>
        <p className="mt-0.5 text-[12px] text-muted-foreground">{text}</p>
      </div>
    </>
  );
}

export function VoicePackCard({ className }: { className?: string }) {
  const bridge = useBridge();
  const [status, setStatus] = useState<PackStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    try {
      const s = await bridge.invoke<PackStatus>("pack_status");
      if (alive.current) setStatus(s);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }, [bridge]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    return () => {
      alive.current = false;
    };
  }, [refresh]);

  const pack = shownPack(status);
  useEffect(() => {
    if (pack.state !== "downloading") return;
    const timer = setInterval(() => void refresh(), PACK_POLL_MS);
    return () => clearInterval(timer);
  }, [pack.state, refresh]);

  const install = async () => {
    setError(null);
    try {
      await bridge.invoke("pack_install", { id: pack.id });
      await refresh();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  // Nothing is offered before the build says what it has.
  if (!status && !error) return null;
  // This build offers no pack: nothing to download, nothing to retry.
  if (status && status.packs.length === 0)
    return (
      <div className={cn("mrm-pack flex items-center gap-3 border border-line-2 bg-panel p-4", className)} data-state="none">
        <PackHeading badge={P.none} text={P.noneText} iconClass="text-faint" />
      </div>
    );
  const pct = packPercent(pack);
  const installed = pack.state === "installed";
  const downloading = pack.state === "downloading";
  return (
    <div className={cn("mrm-pack flex flex-col gap-3 border border-line-2 bg-panel p-4", className)} data-state={pack.state}>
      <div className="flex items-center gap-3">
        <PackHeading badge={P.fallback} text={P.items.map((it) => `${it.name} (${it.role}) ~${it.sizeMb} MB`).join(" · ")} iconClass="text-blue-text" />
        {installed ? (
          <Badge tone="mint" icon="check">
            {P.installed}
          </Badge>
        ) : downloading ? (
          <Badge tone="brand">{P.percent(pct)}</Badge>
        ) : (
          <Button variant="ink" size="ink-sm" onClick={() => void install()}>
            <Icon name="download" size="s" />
            {pack.state === "corrupt" ? P.corrupt : P.download(pack.sizeMb)}
          </Button>
        )}
      </div>
      {(downloading || installed) && (
        <div
          role="progressbar"
          aria-label={P.progress}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
          className="h-1 bg-panel-3"
        >
          <div className="h-full bg-blue" style={{ width: `${pct}%` }} />
        </div>
      )}
      {!installed && <p className="text-[12px] text-faint">{P.consent}</p>}
      {error && (
        <p role="alert" className="font-mono text-[12px] text-red-text">
          {error}{" "}
          <button type="button" className="underline" onClick={() => void install()}>
            {P.retry}
          </button>
        </p>
      )}
      <div className="flex items-center gap-2 border-t border-line pt-3 text-[12px] text-faint">
        <Icon name="shield" size="s" />
        <span className="flex-1">{P.lastResort}</span>
        {status?.freeMb != null && <span>{P.freeSpace(status.freeMb)}</span>}
      </div>
    </div>
  );
}
