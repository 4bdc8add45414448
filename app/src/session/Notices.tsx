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

export function ToastStack() {
  const toasts = useSession((s) => s.toasts);
  return (
    <div aria-live="polite" aria-label={Texts.session.toast.region} className="absolute top-[66px] right-[18px] z-20 flex flex-col items-end gap-2">
      {toasts.map((t) => (
        <ToastCard key={t.id} toast={t} />
      ))}
    </div>
  );
}

export function BannerBar({ banner, onAction }: { banner: Banner; onAction: (id: string) => void }) {
  return (
    <div role="alert" className="mrm-banner absolute top-4 right-6 left-6 z-30 flex items-center gap-3">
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
