// Modal dialog on the platform's own <dialog>: the browser makes the rest of the page inert, keeps focus
// inside, and closes on Esc. No style tags are injected, so it works under the pages' style policy.
import {
  createContext,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type HTMLAttributes,
  type MouseEvent,
  type ReactNode,
  type SyntheticEvent,
} from "react";
import { createPortal } from "react-dom";
import { Icon } from "../icons/Icon";
import { Button } from "../theme/Button";
import { Texts } from "../texts/texts";
import { cn } from "./cn";
import { hideTooltipsUnderPointer } from "./tooltips";

/** How long the closing fade and zoom plays before the dialog leaves the page. */
export const DIALOG_CLOSE_MS = 150;

interface DialogContext {
  open: boolean;
  setOpen: (open: boolean) => void;
  titleId: string;
  descriptionId: string;
}

const Ctx = createContext<DialogContext | null>(null);

function useDialog(): DialogContext {
  const ctx = useContext(Ctx);
  if (!ctx) throw new Error("ModalDialog parts must be inside ModalDialog");
  return ctx;
}

export function ModalDialog({
  open,
  onOpenChange,
  children,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children: ReactNode;
}) {
  const titleId = useId();
  const descriptionId = useId();
  return <Ctx.Provider value={{ open, setOpen: onOpenChange, titleId, descriptionId }}>{children}</Ctx.Provider>;
}

export function ModalDialogContent({
  showCloseButton = true,
  className,
  children,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { showCloseButton?: boolean }) {
  const { open, setOpen, titleId, descriptionId } = useDialog();
  const ref = useRef<HTMLDialogElement>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  // Stays on the page while the closing animation plays.
  const [closing, setClosing] = useState(false);
  const [prevOpen, setPrevOpen] = useState(open);
  if (prevOpen !== open) {
    // Decided while rendering, so the dialog never leaves the page between open and closing.
    setPrevOpen(open);
    setClosing(!open);
  }
  useEffect(() => {
    if (!closing) return;
    const timer = setTimeout(() => setClosing(false), DIALOG_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [closing]);
  const shown = open || closing;

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!shown || !dialog) return;
    returnTo.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.open) {
      hideTooltipsUnderPointer(dialog.ownerDocument);
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    }
    return () => {
      if (dialog.open && typeof dialog.close === "function") dialog.close();
      dialog.removeAttribute("open");
    };
  }, [shown]);

  // Focus goes back where it was when the dialog closes (also when it is unmounted while open).
  useEffect(() => {
    if (!shown) return;
    return () => {
      const target = returnTo.current;
      returnTo.current = null;
      if (target && target.isConnected) target.focus();
    };
  }, [shown]);

  if (!shown) return null;

  const onCancel = (e: SyntheticEvent) => {
    e.preventDefault();
    setOpen(false);
  };
  // A press on the dialog element itself is a press on the backdrop, outside the content box.
  const onPointerDown = (e: MouseEvent<HTMLDialogElement>) => {
    if (e.target === e.currentTarget) setOpen(false);
  };

  return createPortal(
    <dialog
      ref={ref}
      aria-modal="true"
      aria-labelledby={titleId}
      aria-describedby={descriptionId}
      onCancel={onCancel}
      onMouseDown={onPointerDown}
      data-state={open ? "open" : "closed"}
      className="mrm-dialog"
    >
      <div
        {...rest}
        className={cn(
          "relative grid w-[calc(100vw-2rem)] max-w-sm gap-4 border bg-background p-6 shadow-lg",
          className,
        )}
      >
        {children}
        {showCloseButton && (
          <Button variant="ghost" size="icon" onClick={() => setOpen(false)} className="absolute top-3 right-3 size-8">
            <Icon name="x" size="s" />
            <span className="sr-only">{Texts.common.titlebar.close}</span>
          </Button>
        )}
      </div>
    </dialog>,
    document.body,
  );
}

export function ModalDialogHeader({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div {...rest} className={cn("flex flex-col gap-2 text-left", className)} />;
}

export function ModalDialogFooter({
  showCloseButton = false,
  className,
  children,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { showCloseButton?: boolean }) {
  const { setOpen } = useDialog();
  return (
    <div
      {...rest}
      className={cn(
        "-mx-6 -mb-6 flex flex-col-reverse gap-2 border-t bg-muted px-6 py-4 sm:flex-row sm:justify-end",
        className,
      )}
    >
      {children}
      {showCloseButton && (
        <Button variant="outline" size="sm" onClick={() => setOpen(false)}>
          {Texts.common.titlebar.close}
        </Button>
      )}
    </div>
  );
}

export function ModalDialogTitle({ className, ...rest }: HTMLAttributes<HTMLHeadingElement>) {
  const { titleId } = useDialog();
  return <h2 {...rest} id={titleId} className={cn("text-lg leading-none font-semibold", className)} />;
}

export function ModalDialogDescription({ className, ...rest }: HTMLAttributes<HTMLParagraphElement>) {
  const { descriptionId } = useDialog();
  return <p {...rest} id={descriptionId} className={cn("text-sm text-muted-foreground", className)} />;
}
