// Modal dialog on the platform's own <dialog>: the browser makes the rest of the page inert, keeps focus
// inside, and closes on Esc. No style tags are injected, so it works under the pages' style policy.
import {
  createContext,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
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

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!open || !dialog) return;
    returnTo.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.open) {
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    }
    return () => {
      if (dialog.open && typeof dialog.close === "function") dialog.close();
      dialog.removeAttribute("open");
    };
  }, [open]);

  // Focus goes back where it was when the dialog closes (also when it is unmounted while open).
  useEffect(() => {
    if (!open) return;
    return () => {
      const target = returnTo.current;
      returnTo.current = null;
      if (target && target.isConnected) target.focus();
    };
  }, [open]);

  if (!open) return null;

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
      className="mrm-dialog"
    >
      <div
        {...rest}
        className={cn(
          "relative grid w-full max-w-[calc(100vw-2rem)] gap-4 border bg-background p-6 shadow-lg sm:max-w-sm",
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
