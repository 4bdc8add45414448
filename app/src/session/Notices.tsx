// Short notices on the stage that leave by themselves, and the problem banner with its actions.
import { memo, useEffect } from "react";
import { Icon } from "../icons/Icon";
import { isIconName } from "../icons/glyphs";
import { dismissToast, useSession } from "../store/session";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { Banner, Toast } from "../types/records";

export const TOAST_TTL_MS = 4000;

const TOAST_TONE: Record<Toast["tone"], string> = { brand: "text-blue-text", amber: "text-amber", mint: "text-mint", red: "text-red-text" };

const ToastCard = memo(function ToastCard({ toast }: { toast: Toast }) {
  useEffect(() => {
    const t = setTimeout(() => dismissToast(toast.id), toast.ttlMs ?? TOAST_TTL_MS);
    return () => clearTimeout(t);
  }, [toast]);
  return (
    <div role={toast.tone === "red" ? "alert" : undefined} data-tone={toast.tone} className="mrm-toast mrm-pop">
      <span className={`grid size-[30px] shrink-0 place-items-center bg-panel-2 ${TOAST_TONE[toast.tone] ?? ""}`}>
        <Icon name={isIconName(toast.icon) ? toast.icon : "alert"} size="s" />
      </span>
      <span className="min-w-0">
        <span className="block font-mono text-[11px] font-bold tracking-[0.08em] text-foreground uppercase">{toast.title}</span>
        <span className="block text-[12.5px] text-muted-foreground">{toast.text}</span>
      </span>
    </div>
  );
});

/**
 * The banner across the top of the stage and the toasts at its upper right, in one column: the
 * toasts stand below a banner of any height instead of under it.
 */
export function StageNotices({ banner, onAction }: { banner: Banner | null; onAction: (id: string) => void }) {
  return (
    <div className="pointer-events-none absolute inset-x-0 top-0 z-30 flex flex-col items-end">
      {banner && <BannerBar banner={banner} onAction={onAction} />}
      <ToastStack belowBanner={banner !== null} />
    </div>
  );
}

function ToastStack({ belowBanner }: { belowBanner: boolean }) {
  const toasts = useSession((s) => s.toasts);
  return (
    <div
      aria-live="polite"
      aria-label={Texts.session.toast.region}
      className={`pointer-events-auto mr-[18px] flex flex-col items-end gap-2 ${belowBanner ? "mt-2" : "mt-[66px]"}`}
    >
      {toasts.map((t) => (
        <ToastCard key={t.id} toast={t} />
      ))}
    </div>
  );
}

function BannerBar({ banner, onAction }: { banner: Banner; onAction: (id: string) => void }) {
  return (
    <div role="alert" className="mrm-banner pointer-events-auto mx-6 mt-4 flex items-center gap-3 self-stretch">
      <Icon name="alert" size="m" className="shrink-0 text-red-text" />
      <span className="min-w-0 flex-1">
        <span className="block font-display text-[15px] font-bold text-foreground">{banner.title}</span>
        <span className="block text-[13px] text-muted-foreground">{banner.text}</span>
      </span>
      <span className="flex shrink-0 gap-2">
        {banner.actions.map((a, i) => (
          <Button key={a.id} variant={i === 0 ? "primary" : "ink"} size="ink-sm" onClick={() => onAction(a.id)}>
            {a.label}
          </Button>
        ))}
      </span>
    </div>
  );
}
