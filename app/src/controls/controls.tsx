// The small controls every screen shares for showing and changing settings.
import {
  useEffect,
  useId,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { Icon } from "../icons/Icon";
import type { IconName } from "../icons/glyphs";
import { cn } from "../util/cn";
import type { Option } from "../settings/view";

/** Text whose `inline code` runs (backticks) are drawn in monospace. */
function Inline({ text }: { text: string }) {
  const parts = text.split("`");
  if (parts.length < 3) return <>{text}</>;
  return (
    <>
      {parts.map((p, i) => (i % 2 === 1 ? <code key={i}>{p}</code> : <span key={i}>{p}</span>))}
    </>
  );
}

export function Section({ title, children, className }: { title: string; children: ReactNode; className?: string }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className={cn("mb-6", className)}>
      <h2 id={id} className="eyebrow mb-2 font-mono text-eyebrow font-medium">
        {title}
      </h2>
      <div className="hairline bg-panel">{children}</div>
    </section>
  );
}

export interface RowIds {
  titleId: string;
  descId: string | undefined;
}

export function SettingRow({
  title,
  desc,
  code,
  note,
  children,
}: {
  title: string;
  desc?: string;
  /** Draws the whole description as code. */
  code?: boolean;
  /** What the user must know about this setting now (a step it still needs), under the description. */
  note?: string | null;
  children: (ids: RowIds) => ReactNode;
}) {
  const titleId = useId();
  const descId = useId();
  const hasDesc = desc !== undefined && desc !== "";
  return (
    <div className="mrm-row flex min-h-[58px] items-center gap-4 border-b border-line px-4 py-3 last:border-b-0">
      <div className="min-w-0 flex-1">
        <div id={titleId} className="text-[13.5px] font-semibold text-foreground">
          {title}
        </div>
        {hasDesc && (
          <div id={descId} className="mrm-inline mt-0.5 text-[12px] text-muted-foreground">
            {code ? <code>{desc}</code> : <Inline text={desc} />}
          </div>
        )}
        {note && (
          <StatusLine tone="error" className="mt-1 whitespace-normal break-words">
            {note}
          </StatusLine>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children({ titleId, descId: hasDesc ? descId : undefined })}</div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  labelledBy,
  describedBy,
  label,
}: {
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  labelledBy?: string;
  describedBy?: string;
  label?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      aria-label={label}
      disabled={disabled}
      data-state={checked ? "on" : "off"}
      onClick={() => onChange(!checked)}
      className={cn(
        "mrm-switch relative h-[22px] w-10 shrink-0 border transition-colors disabled:cursor-not-allowed disabled:opacity-50",
        checked ? "border-blue bg-blue" : "border-line-2 bg-ink-2",
      )}
    >
      <span
        aria-hidden
        className={cn(
          "absolute top-[2px] left-[2px] size-4 transition-transform",
          checked ? "translate-x-[18px] bg-paper" : "bg-faint",
        )}
      />
    </button>
  );
}

export function SwitchRow({
  title,
  desc,
  code,
  note,
  checked,
  onChange,
  disabled,
}: {
  title: string;
  desc?: string;
  code?: boolean;
  note?: string | null;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <SettingRow title={title} desc={desc} code={code} note={note}>
      {({ titleId, descId }) => (
        <Switch checked={checked} onChange={onChange} disabled={disabled} labelledBy={titleId} describedBy={descId} />
      )}
    </SettingRow>
  );
}

export function Select({
  value,
  options,
  onChange,
  labelledBy,
  describedBy,
  label,
  disabled,
  className,
}: {
  value: string;
  options: Option[];
  onChange: (value: string) => void;
  labelledBy?: string;
  describedBy?: string;
  label?: string;
  disabled?: boolean;
  className?: string;
}) {
  return (
    <span className={cn("relative inline-flex min-w-[170px]", className)}>
      <select
        value={value}
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        aria-label={label}
        disabled={disabled}
        onChange={(e) => onChange(e.currentTarget.value)}
        className="h-[34px] w-full appearance-none border border-input bg-ink-2 pr-8 pl-3 font-mono text-[12.5px] text-ellipsis text-foreground focus-visible:border-blue disabled:cursor-not-allowed disabled:opacity-50"
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <Icon name="chev" size="s" className="pointer-events-none absolute top-1/2 right-2.5 -translate-y-1/2 text-faint" />
    </span>
  );
}

export function SelectRow({
  title,
  desc,
  value,
  options,
  onChange,
  after,
}: {
  title: string;
  desc?: string;
  value: string;
  options: Option[];
  onChange: (value: string) => void;
  after?: ReactNode;
}) {
  return (
    <SettingRow title={title} desc={desc}>
      {({ titleId }) => (
        <>
          <Select value={value} options={options} onChange={onChange} labelledBy={titleId} />
          {after}
        </>
      )}
    </SettingRow>
  );
}

export const SLIDER_COMMIT_MS = 250;

/**
 * A range row that writes its value 250 ms after the last change. Leaving the screen within that time
 * still writes the value the user chose: dropping it would lose the change.
 */
export function SliderRow({
  title,
  desc,
  value,
  min,
  max,
  step,
  format,
  onCommit,
  commitDelayMs = SLIDER_COMMIT_MS,
}: {
  title: string;
  desc?: string;
  value: number;
  min: number;
  max: number;
  step: number;
  format: (v: number) => string;
  onCommit: (v: number) => void;
  commitDelayMs?: number;
}) {
  const [local, setLocal] = useState(value);
  const dragging = useRef(false);
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; value: number } | null>(null);
  const commit = useRef(onCommit);
  commit.current = onCommit;

  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    if (!dragging.current && pending.current === null) setLocal(value);
  }

  useEffect(
    () => () => {
      const p = pending.current;
      pending.current = null;
      if (p) {
        clearTimeout(p.timer);
        commit.current(p.value);
      }
    },
    [],
  );

  const change = (v: number) => {
    setLocal(v);
    if (pending.current) clearTimeout(pending.current.timer);
    const timer = setTimeout(() => {
      pending.current = null;
      commit.current(v);
    }, commitDelayMs);
    pending.current = { timer, value: v };
  };
  const pct = max > min ? ((Math.min(max, Math.max(min, local)) - min) / (max - min)) * 100 : 0;
  return (
    <SettingRow title={title} desc={desc}>
      {({ titleId, descId }) => (
        <>
          <span className="min-w-[60px] text-right font-mono text-[12.5px] text-foreground" aria-hidden>
            {format(local)}
          </span>
          <input
            type="range"
            className="ink-range w-[180px]"
            min={min}
            max={max}
            step={step}
            value={local}
            aria-labelledby={titleId}
            aria-describedby={descId}
            aria-valuetext={format(local)}
            style={{ ["--pct" as string]: `${pct}%` }}
            onPointerDown={() => (dragging.current = true)}
            onPointerUp={() => (dragging.current = false)}
            onChange={(e) => change(Number(e.currentTarget.value))}
          />
        </>
      )}
    </SettingRow>
  );
}

/** Keys of a radio group: only the chosen button is tabbable; arrows wrap; Home and End jump. */
export function rovingRadio<T extends string>(values: readonly T[], current: T, onChange: (v: T) => void) {
  return (e: KeyboardEvent<HTMLElement>) => {
    const i = Math.max(0, values.indexOf(current));
    let next: number | null = null;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = (i + 1) % values.length;
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = (i - 1 + values.length) % values.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = values.length - 1;
    if (next === null) return;
    e.preventDefault();
    onChange(values[next]);
    const group = e.currentTarget.closest("[role=radiogroup]");
    const target = group?.querySelectorAll<HTMLElement>("[role=radio]")[next];
    target?.focus();
  };
}

export interface SegmentOption<T extends string = string> extends Option<T> {
  icon?: IconName;
}

/** A radio group of buttons: only the chosen one is tabbable; the caller draws each button's inside. */
function RadioButtons<T extends string, O extends { value: T }>({
  value,
  options,
  onChange,
  className,
  buttonClass,
  children,
  labelledBy,
  label,
}: {
  value: T;
  options: readonly O[];
  onChange: (v: T) => void;
  className: string;
  buttonClass: (on: boolean) => string;
  children: (option: O, on: boolean) => ReactNode;
  labelledBy?: string;
  label?: string;
}) {
  const keys = rovingRadio(
    options.map((o) => o.value),
    value,
    onChange,
  );
  return (
    <div role="radiogroup" aria-labelledby={labelledBy} aria-label={label} className={className} onKeyDown={keys}>
      {options.map((o) => {
        const on = o.value === value;
        return (
          <button key={o.value} type="button" role="radio" aria-checked={on} tabIndex={on ? 0 : -1} onClick={() => onChange(o.value)} className={buttonClass(on)}>
            {children(o, on)}
          </button>
        );
      })}
    </div>
  );
}

export function Segmented<T extends string>({
  value,
  options,
  onChange,
  size = "md",
  labelledBy,
  label,
}: {
  value: T;
  options: SegmentOption<T>[];
  onChange: (v: T) => void;
  size?: "md" | "sm";
  labelledBy?: string;
  label?: string;
}) {
  return (
    <RadioButtons
      value={value}
      options={options}
      onChange={onChange}
      labelledBy={labelledBy}
      label={label}
      className="inline-flex hairline"
      buttonClass={(on) =>
        cn(
          "inline-flex items-center gap-1.5 px-3 font-mono text-[12px] font-bold tracking-[0.4px]",
          size === "md" ? "h-8" : "h-7",
          on ? "bg-paper text-ink" : "text-muted-foreground hover:text-foreground",
        )
      }
    >
      {(o) => (
        <>
          {o.icon && <Icon name={o.icon} size="s" />}
          {o.label}
        </>
      )}
    </RadioButtons>
  );
}

export interface CardOption<T extends string = string> {
  value: T;
  title: string;
  desc?: string;
}

export function OptionCards<T extends string>({
  value,
  options,
  onChange,
  label,
  flush = false,
}: {
  value: T;
  options: CardOption<T>[];
  onChange: (v: T) => void;
  label: string;
  /** Without the inset a settings panel gives them: the cards line up with the column they stand in. */
  flush?: boolean;
}) {
  return (
    <RadioButtons
      value={value}
      options={options}
      onChange={onChange}
      label={label}
      className={cn("flex flex-col gap-2", !flush && "p-3")}
      buttonClass={(on) => cn("flex items-start gap-3 border bg-ink-2 p-3 text-left", on ? "edge-t-blue border-blue" : "border-line-2 hover:border-foreground/40")}
    >
      {(o, on) => (
        <>
          <span aria-hidden className={cn("mt-0.5 size-3.5 shrink-0 rounded-full border-2", on ? "border-blue bg-blue" : "border-line-2")} />
          <span className="min-w-0">
            <span className="block text-[13.5px] font-semibold text-foreground">{o.title}</span>
            {o.desc && <span className="mt-0.5 block text-[12px] text-muted-foreground">{o.desc}</span>}
          </span>
        </>
      )}
    </RadioButtons>
  );
}

export type StatusTone = "error" | "ok" | "muted";

export function StatusLine({ tone = "muted", children, className }: { tone?: StatusTone; children: ReactNode; className?: string }) {
  return (
    <p
      role="status"
      data-tone-line={tone}
      className={cn(
        "font-mono text-[12px]",
        tone === "error" ? "text-red-text" : tone === "ok" ? "text-mint" : "text-muted-foreground",
        className,
      )}
    >
      {children}
    </p>
  );
}

export type BadgeTone = "default" | "mint" | "amber" | "brand" | "red";

const badgeTones: Record<BadgeTone, string> = {
  default: "border-line-2 text-muted-foreground",
  mint: "border-mint/50 text-mint",
  amber: "border-amber/60 text-amber",
  brand: "border-blue/60 text-blue-text",
  red: "border-red/60 text-red-text",
};

export function Badge({ tone = "default", icon, children, className }: { tone?: BadgeTone; icon?: IconName; children: ReactNode; className?: string }) {
  return (
    <span
      data-badge={tone}
      className={cn(
        "inline-flex h-[22px] shrink-0 items-center gap-1 border px-2 font-mono text-[10.5px] font-medium tracking-[0.08em] whitespace-nowrap uppercase",
        badgeTones[tone],
        className,
      )}
    >
      {icon && <Icon name={icon} size={12} />}
      {children}
    </span>
  );
}

export function Keycap({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <kbd
      className={cn(
        "inline-flex h-6 min-w-6 items-center justify-center border border-line-2 bg-ink-2 px-1.5 font-mono text-[11px] text-foreground",
        className,
      )}
    >
      {children}
    </kbd>
  );
}

/** "Ctrl+Alt+Space" as three caps with "+" between; "Esc Esc" as two caps side by side. */
export function KeyCombo({ combo, label }: { combo: string; label?: string }) {
  const groups = combo.split(" ").filter((g) => g !== "");
  return (
    <span role="img" aria-label={label ?? combo} className="inline-flex items-center gap-1">
      {groups.map((g, gi) =>
        g.split("+").map((k, ki, all) => (
          <span key={`${gi}-${ki}`} className="inline-flex items-center gap-1" aria-hidden>
            <Keycap>{k}</Keycap>
            {ki < all.length - 1 && <span className="font-mono text-[11px] text-faint">+</span>}
          </span>
        )),
      )}
    </span>
  );
}

export function Callout({ icon = "bolt", children, className }: { icon?: IconName; children: ReactNode; className?: string }) {
  return (
    <div className={cn("mrm-callout edge-l-amber flex items-start gap-3 bg-panel px-4 py-3 text-[13px] text-muted-foreground", className)}>
      <Icon name={icon} size="m" className="mt-px text-amber" />
      <div className="min-w-0">{children}</div>
    </div>
  );
}

export function FeatureHeader({ icon, title, text }: { icon: IconName; title: string; text: string }) {
  return (
    <div className="flex items-start gap-3">
      <span className="grid size-[38px] shrink-0 place-items-center hairline bg-panel-2 text-blue-text">
        <Icon name={icon} size="m" />
      </span>
      <span className="min-w-0">
        <span className="block text-[14px] font-semibold text-foreground">{title}</span>
        <span className="block text-[12.5px] text-muted-foreground">{text}</span>
      </span>
    </div>
  );
}

export function Card({ selected, className, children }: { selected?: boolean; className?: string; children: ReactNode }) {
  return (
    <div data-selected={selected ? "" : undefined} className={cn("border bg-panel p-4", selected ? "edge-t-blue border-blue" : "border-line-2", className)}>
      {children}
    </div>
  );
}

export function Spinner({ size = 16, label, className }: { size?: number; label?: string; className?: string }) {
  const a11y = label ? { role: "status", "aria-label": label } : { "aria-hidden": true as const };
  return <span {...a11y} className={cn("spin-ink inline-block", className)} style={{ width: size, height: size }} />;
}
