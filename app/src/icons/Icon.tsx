import type { SVGProps } from "react";
import type { AgentBrand } from "../types/records";
import { cn } from "../util/cn";
import { glyphs, isIconName, type IconName } from "./glyphs";

export const iconSizes = { s: 14, m: 18, l: 22, xl: 28 } as const;
export type IconSize = keyof typeof iconSizes | number;

export interface IconProps extends Omit<SVGProps<SVGSVGElement>, "name"> {
  name: IconName;
  size?: IconSize;
  /** Announced to assistive technology as an image with this name; without it the icon is hidden. */
  label?: string;
  className?: string;
}

export function iconPixels(size: IconSize): number {
  return typeof size === "number" ? size : iconSizes[size];
}

export function Icon({ name, size = "m", label, className, ...rest }: IconProps) {
  const px = iconPixels(size);
  // A name outside the set draws the warning glyph rather than nothing.
  const elements = glyphs[isIconName(name) ? name : "alert"];
  const a11y = label ? { role: "img", "aria-label": label } : { "aria-hidden": true as const };
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox="0 0 24 24"
      width={px}
      height={px}
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      focusable="false"
      {...a11y}
      className={cn("shrink-0", className)}
      {...rest}
    >
      {elements.map((el, i) => {
        switch (el.kind) {
          case "path":
            return <path key={i} d={el.d} />;
          case "rect":
            return <rect key={i} x={el.x} y={el.y} width={el.width} height={el.height} rx={el.rx} />;
          case "circle":
            return <circle key={i} cx={el.cx} cy={el.cy} r={el.r} />;
        }
      })}
    </svg>
  );
}

export function BrandMark({ size = 22, className }: { size?: number; className?: string }) {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      viewBox="0 0 40 40"
      width={size}
      height={size}
      aria-hidden
      focusable="false"
      className={cn("shrink-0", className)}
    >
      <path
        d="M9 5h22a7 7 0 0 1 7 7v11a7 7 0 0 1-7 7H17l-7 6.5V30H9a7 7 0 0 1-7-7V12a7 7 0 0 1 7-7z"
        fill="#8B93FF"
        stroke="#1E1C33"
        strokeWidth={2.4}
        strokeLinejoin="round"
      />
      <ellipse cx={14.5} cy={16.5} rx={2} ry={2.6} fill="#1E1C33" />
      <ellipse cx={25.5} cy={16.5} rx={2} ry={2.6} fill="#1E1C33" />
      <path d="M16.5 22.5q3.5 3 7 0" fill="none" stroke="#1E1C33" strokeWidth={2.2} strokeLinecap="round" />
    </svg>
  );
}

export const agentBadges: Record<AgentBrand, { letters: string; classes: string }> = {
  kiro: { letters: "K", classes: "bg-blue-fill text-ink" },
  opencode: { letters: "oc", classes: "bg-paper text-ink" },
  claude: { letters: "CC", classes: "bg-panel-3 text-foreground opacity-60" },
  cursor: { letters: "Cu", classes: "bg-panel-3 text-foreground opacity-60" },
  // An agent of no brand: a neutral mark, no letters of a product it is not.
  other: { letters: "", classes: "bg-panel-3 text-foreground" },
};

/** Letter size of a badge of that side. */
export function badgeLetterPx(size: number): number {
  return size >= 40 ? 15 : size >= 30 ? 12 : 10;
}

/** The badge's size is data (any number of pixels), so it is set through the style object, never a style string. */
export function AgentBadge({ agent, size = 44, className }: { agent: AgentBrand; size?: number; className?: string }) {
  const badge = agentBadges[agent];
  return (
    <span
      aria-hidden
      data-agent={agent}
      className={cn(
        "grid flex-none place-items-center font-mono font-bold chamfer-sm",
        badge.classes,
        className,
      )}
      style={{ width: size, height: size, fontSize: badgeLetterPx(size) }}
    >
      {agent === "other" ? <Icon name="term" size={Math.round(size * 0.5)} /> : badge.letters}
    </span>
  );
}
