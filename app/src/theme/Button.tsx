import type { ButtonHTMLAttributes } from "react";
import { cn } from "../util/cn";

// The library's base look stays under every variant: inline centred flex, 1 px transparent border,
// 14 px medium text, 16 px icons, a ring on keyboard focus, pressed buttons move 1 px down.
const base =
  "inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap border border-transparent text-sm font-medium " +
  "transition-all outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:border-ring " +
  "active:not-aria-haspopup:translate-y-px disabled:pointer-events-none disabled:opacity-50 " +
  "[&_svg]:pointer-events-none [&_svg:not([class*='size-'])]:size-4 [&_svg]:shrink-0";

const mono = "font-mono text-[12.5px] font-bold tracking-[0.6px]";

export const buttonLooks = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  destructive: "bg-destructive text-white hover:bg-destructive/90",
  outline: "border-border bg-background hover:bg-accent hover:text-accent-foreground",
  secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/80",
  ghost: "hover:bg-accent hover:text-accent-foreground",
  link: "text-primary underline-offset-4 hover:underline",
  ink: `${mono} bg-transparent text-foreground border-line-2 hover:border-foreground`,
  primary: `chamfer ${mono} bg-blue-fill text-ink border-0 hover:brightness-110`,
  amber: `chamfer-sm ${mono} bg-amber text-ink border-0 hover:brightness-110`,
  danger: `${mono} bg-transparent text-red-text border-[rgb(237_70_45/.45)] hover:bg-[rgb(237_70_45/.08)]`,
  end: "chamfer-sm bg-red-fill text-paper border-0 hover:brightness-110",
  "ink-ghost": `${mono} bg-transparent border-transparent text-muted-foreground hover:text-foreground`,
} as const;

export const buttonSizes = {
  default: "h-9 px-4 py-2",
  sm: "h-8 gap-1.5 px-3",
  lg: "h-10 px-6",
  icon: "size-9",
  "ink-sm": "h-8 gap-1.5 px-3",
  "ink-md": "h-[42px] gap-2 px-[22px]",
  "ink-lg": "h-[46px] gap-2 px-[30px]",
  "ink-icon": "size-11",
} as const;

export type ButtonLook = keyof typeof buttonLooks;
export type ButtonSize = keyof typeof buttonSizes;

export function buttonVariants({
  variant = "default",
  size = "default",
  className,
}: { variant?: ButtonLook; size?: ButtonSize; className?: string } = {}): string {
  return cn(base, buttonLooks[variant], buttonSizes[size], className);
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonLook;
  size?: ButtonSize;
}

export function Button({ variant = "default", size = "default", className, type = "button", ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      data-variant={variant}
      data-size={size}
      className={buttonVariants({ variant, size, className })}
      {...rest}
    />
  );
}
