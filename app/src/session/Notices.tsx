// Short notices that leave by themselves, on every screen of the main window, and the problem banner
// with its actions on the session's stage.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from "react";
import { Icon } from "../icons/Icon";
import { isIconName } from "../icons/glyphs";
import { dismissToast, useSession } from "../store/session";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import { toastsThatFit } from "./stage";
import type { Banner, Toast } from "../types/records";

export const TOAST_TTL_MS = 4000;

const TOAST_TONE: Record<Toast["tone"], string> = { brand: "text-blue-text", amber: "text-amber", mint: "text-mint", red: "text-red-text" };

// A waiting card keeps its place (so measuring it changes nothing) but is not drawn, not announced and
// not yet timed: its lifetime and its pop-in start once it shows.
const ToastCard = memo(function ToastCard({ toast, waiting }: { toast: Toast; waiting: boolean }) {
  useEffect(() => {
    if (waiting) return;
    const t = setTimeout(() => dismissToast(toast.id), toast.ttlMs ?? TOAST_TTL_MS);
    return () => clearTimeout(t);
  }, [toast, waiting]);
  return (
    <div
      role={toast.tone === "red" ? "alert" : undefined}
      aria-hidden={waiting || undefined}
      data-waiting={waiting || undefined}
      data-tone={toast.tone}
      className={`mrm-toast shrink-0 ${waiting ? "invisible" : "mrm-pop pointer-events-auto"}`}
    >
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

/** Space kept between a toast and what it must not cover. */
const TOAST_CLEARANCE = 8;

/**
 * The banner across the top of the stage and the toasts at its upper right, in one column: the
 * toasts stand below a banner of any height instead of under it, and end `bottom` px above the
 * stage's foot (the dock's room), so none covers the dock. Nor do they cover what `avoid` holds (the
 * permission card, the ended summary) or `keepClear` is (the status line) where it reaches under
 * their column; the first toast still shows over the status line, so the queue moves on.
 */
export function StageNotices({
  banner,
  onAction,
  bottom = 0,
  avoid,
  keepClear,
}: {
  banner: Banner | null;
  onAction: (id: string) => void;
  bottom?: number;
  avoid?: RefObject<HTMLElement | null>;
  keepClear?: RefObject<HTMLElement | null>;
}) {
  return (
    <div className="pointer-events-none absolute inset-x-0 top-0 z-30 flex flex-col items-end overflow-hidden" style={{ bottom }}>
      {banner && <BannerBar banner={banner} onAction={onAction} />}
      <ToastStack belowBanner={banner !== null} avoid={avoid} keepClear={keepClear} />
    </div>
  );
}

/**
 * The toasts of a screen other than the session's, at the upper right of the screen: none covers a
 * control under their column (the later ones wait for room), though the first always shows.
 */
export function ScreenNotices() {
  return (
    <div className="pointer-events-none absolute inset-0 z-30 flex flex-col items-end overflow-hidden">
      <ToastStack belowBanner={false} top="mt-3" avoidControls />
    </div>
  );
}

/** What a toast must not cover on a screen: whatever the user clicks or types in. */
const CONTROLS = "button, a[href], input, select, textarea, [role=button], [role=switch], [role=tab], [role=radio], [contenteditable=true]";

/** The room left above `part` in the column `col`, when it reaches under the column at all. */
function roomAbove(part: Element, col: DOMRect): number | null {
  const r = part.getBoundingClientRect();
  if (r.height === 0 || r.right <= col.left || r.left >= col.right || r.bottom <= col.top) return null;
  return r.top - col.top - TOAST_CLEARANCE;
}

/**
 * The toasts that fit show; the later ones wait, in order, until room frees. The column keeps its
 * place in the layout, and the toasts stand over it in the top layer (a manual popover, raised again
 * whenever a dialog opens), so that no dialog hides them.
 */
function ToastStack({
  belowBanner,
  top,
  avoid,
  keepClear,
  avoidControls = false,
}: {
  belowBanner: boolean;
  top?: string;
  avoid?: RefObject<HTMLElement | null>;
  keepClear?: RefObject<HTMLElement | null>;
  avoidControls?: boolean;
}) {
  const toasts = useSession((s) => s.toasts);
  const column = useRef<HTMLDivElement>(null);
  const stack = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState(0);
  const [place, setPlace] = useState<CSSProperties | null>(null);
  const measure = useCallback(() => {
    const el = stack.current;
    const at = column.current;
    if (!el || !at) return;
    const col = at.getBoundingClientRect();
    setPlace((p) =>
      p && p.top === col.top && p.left === col.left && p.width === col.width && p.height === col.height
        ? p
        : { top: col.top, left: col.left, width: col.width, height: col.height },
    );
    // Nothing to place: no layout is read.
    if (el.children.length === 0) return setFit(0);
    const bottoms = ([...el.children] as HTMLElement[]).map((c) => c.offsetTop + c.offsetHeight);
    let room = col.height;
    let blocked = false;
    const under = (part: Element) => {
      const above = roomAbove(part, col);
      if (above === null) return false;
      room = Math.min(room, above);
      return true;
    };
    for (const part of avoid?.current?.children ?? []) if (under(part)) blocked = true;
    if (keepClear?.current) under(keepClear.current);
    if (avoidControls) for (const c of at.closest("main")?.querySelectorAll(CONTROLS) ?? []) under(c);
    setFit(toastsThatFit(room, bottoms, !blocked));
  }, [avoid, keepClear, avoidControls]);
  // Whatever moved the stage (a card shown, Wisp resized) drew this again too.
  useLayoutEffect(measure);
  useLayoutEffect(() => {
    const el = stack.current;
    const at = column.current;
    if (!el || !at || typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(measure);
    ro.observe(at);
    for (const c of el.children) ro.observe(c);
    if (avoid?.current) ro.observe(avoid.current);
    if (keepClear?.current) ro.observe(keepClear.current);
    return () => ro.disconnect();
  }, [toasts, avoid, keepClear, measure]);
  // A screen that scrolls brings other controls under the column; a resized window moves it.
  useEffect(() => {
    const main = column.current?.closest("main");
    let frame = 0;
    const again = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(measure);
    };
    window.addEventListener("resize", again);
    if (avoidControls) main?.addEventListener("scroll", again, { capture: true, passive: true });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", again);
      main?.removeEventListener("scroll", again, { capture: true });
    };
  }, [measure, avoidControls]);
  // In the top layer, above any dialog open now, and above one that opens later.
  useEffect(() => {
    const el = stack.current;
    if (!el || typeof el.showPopover !== "function") return;
    const raise = () => {
      if (el.matches(":popover-open")) el.hidePopover();
      el.showPopover();
    };
    raise();
    // Shown only now, the toasts have their sizes only now.
    measure();
    const mo = new MutationObserver((changes) => {
      if (changes.some((c) => c.target instanceof HTMLDialogElement && c.target.open)) raise();
    });
    mo.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["open"] });
    return () => {
      mo.disconnect();
      if (el.matches(":popover-open")) el.hidePopover();
    };
  }, [measure]);
  return (
    <div ref={column} className={`relative mr-[18px] flex min-h-0 w-[330px] max-w-[calc(100%-36px)] flex-1 flex-col ${top ?? (belowBanner ? "mt-2" : "mt-[66px]")}`}>
      <div
        ref={stack}
        popover="manual"
        aria-live="polite"
        aria-label={Texts.session.toast.region}
        data-toast-stack=""
        style={place ? { position: "fixed", inset: "auto", ...place } : undefined}
        className="pointer-events-none m-0 flex min-h-0 flex-1 flex-col items-end gap-2 overflow-visible border-0 bg-transparent p-0"
      >
        {toasts.map((t, i) => (
          <ToastCard key={t.id} toast={t} waiting={i >= fit} />
        ))}
      </div>
    </div>
  );
}

function BannerBar({ banner, onAction }: { banner: Banner; onAction: (id: string) => void }) {
  return (
    // On a narrow stage the actions move under the text rather than squeeze it, and a label longer
    // than the banner (a long agent name) is cut, whole in its tooltip and accessible name.
    <div role="alert" className="mrm-banner pointer-events-auto mx-6 mt-4 flex flex-wrap items-center gap-x-3 gap-y-2 self-stretch">
      <span className="flex min-w-0 flex-[1_1_260px] items-center gap-3">
        <Icon name="alert" size="m" className="shrink-0 text-red-text" />
        <span className="min-w-0 flex-1 break-words">
          <span className="block font-display text-[15px] font-bold text-foreground">{banner.title}</span>
          <span className="block text-[13px] text-muted-foreground">{banner.text}</span>
        </span>
      </span>
      {banner.actions.length > 0 && (
        <span className="ml-auto flex max-w-full min-w-0 flex-wrap justify-end gap-2">
          {banner.actions.map((a, i) => (
            <Button key={a.id} variant={i === 0 ? "primary" : "ink"} size="ink-sm" title={a.label} className="max-w-full min-w-0" onClick={() => onAction(a.id)}>
              <span className="truncate">{a.label}</span>
            </Button>
          ))}
        </span>
      )}
    </div>
  );
}
