// The agent's own options in the transcript header: a model picker when the agent offers models,
// and drop-downs for effort and mode. The shown value is always the mirror's; a choice shows once
// the application sends the updated list.
import { useCallback, useDeferredValue, useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useBridge } from "../bridge/context";
import { describeFailure } from "../bridge/types";
import { Select, Spinner } from "../controls/controls";
import { agentLabels } from "../home/connect";
import { Icon } from "../icons/Icon";
import { useSettings, useSettingsPatch } from "../settings/hooks";
import { useSession } from "../store/session";
import { Texts } from "../texts/texts";
import type { AgentConfigOption, AgentConfigValue } from "../types/records";
import { cn } from "../util/cn";

const A = Texts.session.agentConfig;
export const PENDING_MS = 10_000;

export function filterConfigValues(values: readonly AgentConfigValue[], search: string): AgentConfigValue[] {
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [...values];
  return values.filter((v) => {
    const hay = `${v.value} ${v.name}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export function groupConfigValues(values: readonly AgentConfigValue[]): { heading: string | null; values: AgentConfigValue[] }[] {
  if (values.length === 0) return [];
  if (!values.some((v) => v.group)) return [{ heading: null, values: [...values] }];
  const groups = new Map<string, AgentConfigValue[]>();
  const other: AgentConfigValue[] = [];
  for (const v of values) {
    if (!v.group) other.push(v);
    else {
      const list = groups.get(v.group) ?? [];
      list.push(v);
      groups.set(v.group, list);
    }
  }
  const out = [...groups].map(([heading, vs]) => ({ heading, values: vs }));
  if (other.length) out.push({ heading: A.other, values: other });
  return out;
}

/** Sends a choice unless it is the current value; the pending mark lasts until the list is replaced. */
export function useAgentConfigSend(options: readonly AgentConfigOption[]) {
  const bridge = useBridge();
  const [pending, setPending] = useState<{ list: readonly AgentConfigOption[]; id: string; value: string } | null>(null);
  useEffect(() => {
    if (!pending) return;
    const t = setTimeout(() => setPending(null), PENDING_MS);
    return () => clearTimeout(t);
  }, [pending]);
  const send = useCallback(
    (option: AgentConfigOption, value: string) => {
      if (value === option.current) return;
      const mark = { list: options, id: option.id, value };
      setPending(mark);
      bridge.invoke("set_agent_config", { configId: option.id, value }).catch((e) => {
        console.error("set_agent_config failed", describeFailure(e));
        setPending((p) => (p === mark ? null : p));
      });
    },
    [bridge, options],
  );
  const live = pending && pending.list === options ? pending : null;
  return { send, pending: live };
}

const valueLabel = (v: AgentConfigValue) => v.name || v.value;

export function ConfigSelects({ options, send, compact }: { options: readonly AgentConfigOption[]; send: (o: AgentConfigOption, v: string) => void; compact: boolean }) {
  const picks = (["effort", "mode"] as const)
    .map((kind) => options.find((o) => o.kind === kind && o.values.length > 0))
    .filter((o): o is AgentConfigOption => Boolean(o));
  if (picks.length === 0) return null;
  return (
    <span className={cn("flex gap-2", !compact && "w-full")}>
      {picks.map((o) => {
        const current = o.current ?? "";
        const entries = o.values.map((v) => ({ value: v.value, label: valueLabel(v) }));
        if (current !== "" && !o.values.some((v) => v.value === current)) entries.unshift({ value: current, label: current });
        if (current === "") entries.unshift({ value: "", label: "" });
        return (
          <Select
            key={o.id}
            label={o.kind === "effort" ? A.effort : A.mode}
            value={current}
            options={entries}
            onChange={(v) => send(o, v)}
            className={compact ? "max-w-[120px] min-w-[90px]" : "min-w-0 flex-1"}
          />
        );
      })}
    </span>
  );
}

function DefaultModelButton({ agent, model }: { agent: string; model: string }) {
  const settings = useSettings();
  const { patch } = useSettingsPatch();
  if (agent !== "kiro" && agent !== "opencode") return null;
  const label = agentLabels[agent];
  const isDefault = settings.agents[agent].model === model;
  return (
    <button type="button" className="mrm-chip" disabled={isDefault} onClick={() => void patch({ agents: { [agent]: { model } } })}>
      {isDefault ? <Icon name="check" size={12} className="text-mint" /> : null}
      {isDefault ? A.isDefault(label) : A.useDefault(label)}
    </button>
  );
}

function ModelPicker({ label, brand, option, options, send, pending }: {
  label: string;
  brand: string;
  option: AgentConfigOption;
  options: readonly AgentConfigOption[];
  send: (o: AgentConfigOption, v: string) => void;
  pending: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const deferred = useDeferredValue(search);
  const [active, setActive] = useState<string | null>(null);
  const chip = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const ids = useId();
  const settings = useSettings();
  const current = option.values.find((v) => v.value === option.current);
  const currentName = current ? valueLabel(current) : (option.current ?? "");
  const shown = useMemo(() => filterConfigValues(option.values, deferred), [option.values, deferred]);
  const sections = useMemo(() => groupConfigValues(shown), [shown]);
  const flat = useMemo(() => sections.flatMap((s) => s.values), [sections]);
  const defaultModel = brand === "kiro" || brand === "opencode" ? settings.agents[brand].model : null;
  const activeValue = active !== null && flat.some((v) => v.value === active) ? active : (flat[0]?.value ?? null);

  const close = useCallback((refocus = true) => {
    setOpen(false);
    if (refocus) chip.current?.focus();
  }, []);
  const openPicker = () => {
    setSearch("");
    setActive(option.current ?? null);
    setOpen(true);
  };
  useLayoutEffect(() => {
    if (!open) return;
    input.current?.focus();
    const raf = requestAnimationFrame(() => list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: "nearest" }));
    return () => cancelAnimationFrame(raf);
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!pop.current?.contains(t) && !chip.current?.contains(t)) close(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [open, close]);
  const choose = (value: string) => {
    send(option, value);
    close();
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && flat.length > 0) {
      e.preventDefault();
      const at = flat.findIndex((v) => v.value === activeValue);
      const next = (at + (e.key === "ArrowDown" ? 1 : -1) + flat.length) % flat.length;
      setActive(flat[next].value);
      requestAnimationFrame(() => list.current?.querySelector(`[data-value="${CSS.escape(flat[next].value)}"]`)?.scrollIntoView({ block: "nearest" }));
    } else if (e.key === "Enter" && activeValue !== null) {
      e.preventDefault();
      choose(activeValue);
    }
  };
  const optionId = (v: string) => `${ids}-o-${flat.findIndex((x) => x.value === v)}`;
  return (
    <span className="relative flex min-w-0">
      <button
        ref={chip}
        type="button"
        className="mrm-chip mrm-model-chip min-w-0 max-w-full overflow-hidden"
        aria-label={A.chipLabel(currentName)}
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-busy={pending || undefined}
        onClick={() => (open ? close() : openPicker())}
      >
        <span className="shrink-0 text-foreground uppercase">{label}</span>
        <span aria-hidden="true">·</span>
        <span className="max-w-[180px] min-w-0 truncate">{currentName}</span>
        {pending ? <Spinner size={10} /> : <Icon name="chev" size={12} />}
      </button>
      {open && (
        <div
          ref={pop}
          role="dialog"
          aria-label={A.title}
          className="mrm-model-pop"
          onKeyDown={onKey}
          // Tabbed out of: it closes, as for a click outside, and would otherwise lie over what has the focus.
          onBlur={(e) => {
            const to = e.relatedTarget;
            if (to instanceof Node && !e.currentTarget.contains(to) && !chip.current?.contains(to)) close(false);
          }}
        >
          <input
            ref={input}
            type="search"
            className="mrm-model-search"
            placeholder={A.search}
            aria-label={A.search}
            role="combobox"
            aria-expanded="true"
            aria-controls={`${ids}-list`}
            aria-activedescendant={activeValue !== null ? optionId(activeValue) : undefined}
            value={search}
            onChange={(e) => setSearch(e.currentTarget.value)}
          />
          <div ref={list} id={`${ids}-list`} role="listbox" aria-label={A.title} className="max-h-[320px] overflow-y-auto py-1">
            {flat.length === 0 && <p className="px-3 py-2 text-[12.5px] text-faint">{A.empty}</p>}
            {sections.map((s, si) => (
              <div key={s.heading ?? si} role="group" aria-label={s.heading ?? undefined}>
                {s.heading && <div className="px-3 pt-2 pb-1 font-mono text-[10.5px] tracking-[0.08em] text-faint uppercase">{s.heading}</div>}
                {s.values.map((v) => {
                  const isCurrent = v.value === option.current;
                  return (
                    <div
                      key={v.value}
                      id={optionId(v.value)}
                      role="option"
                      data-value={v.value}
                      aria-selected={v.value === activeValue}
                      className="mrm-model-option"
                      onPointerMove={() => setActive(v.value)}
                      onClick={() => choose(v.value)}
                    >
                      <span className="min-w-0 flex-1 truncate">{valueLabel(v)}</span>
                      {v.value === defaultModel && <span className="mrm-cut-pill text-faint">default</span>}
                      {isCurrent && (
                        <>
                          <Icon name="check" size={12} className="text-mint" />
                          <span className="sr-only">{A.current}</span>
                        </>
                      )}
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
          <div className="flex flex-col gap-2 border-t border-line p-2">
            <ConfigSelects options={options} send={send} compact={false} />
            {option.current ? <DefaultModelButton agent={brand} model={option.current} /> : null}
          </div>
        </div>
      )}
    </span>
  );
}

export function AgentConfigChip({ agent }: { agent: string }) {
  const options = useSession((s) => s.agentConfig);
  const brand = useSession((s) => s.conn?.agent) ?? "kiro";
  const { send, pending } = useAgentConfigSend(options);
  if (options.length === 0) return null;
  const model = options.find((o) => o.kind === "model");
  if (model) return <ModelPicker label={agent} brand={brand} option={model} options={options} send={send} pending={pending !== null} />;
  return (
    <span className="flex min-w-0 items-center gap-2">
      {/* Where the drop-downs leave little room, the name is cut on its one line, never over the heading. */}
      <span className="mrm-chip mrm-chip-static min-w-0 text-foreground uppercase" title={agent}>
        <span className="min-w-0 truncate">{agent}</span>
      </span>
      <ConfigSelects options={options} send={send} compact />
    </span>
  );
}
