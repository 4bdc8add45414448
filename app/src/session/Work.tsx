// The agent's work: the progress chip on the stage and the work card with its plan and steps in the
// transcript. Each card and row redraws only when its own record changes; clocks tick only while
// their item runs.
import { lazy, memo, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Spinner } from "../controls/controls";
import { Icon } from "../icons/Icon";
import type { IconName } from "../icons/glyphs";
import { useView, viewActions } from "../store/view";
import { elapsedClock } from "../texts/format";
import { Texts } from "../texts/texts";
import type { PlanEntry, WorkItem, WorkStep } from "../types/records";
import { cn } from "../util/cn";
import { Spans } from "./Spans";
import { chipDots, hasToolDetails, stepBlocks, stepDot, stepIcon, stepRightText, toolPartFor, workChipText, workElapsed } from "./work";
import { workEnd } from "./stage";

const W = Texts.session.work;
const WC = Texts.session.workCard;
const ToolDetails = lazy(() => import("./ToolDetails"));

/** Wall-clock now, refreshed at once and then every second while `running`. */
export function useNowTicker(running: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  return now;
}

/** How long the work took so far, or nothing where that is not known. */
function Elapsed({ item, className }: { item: WorkItem; className?: string }) {
  const now = useNowTicker(item.state === "run");
  const ms = workElapsed(item, now);
  return ms === null ? null : <span className={cn("font-mono tabular-nums", className)}>{elapsedClock(ms)}</span>;
}

const CHIP_ICON: Record<Exclude<WorkItem["state"], "run">, [IconName, string]> = {
  done: ["check", "text-mint"],
  error: ["alert", "text-red-text"],
  cancel: ["x", "text-red-text"],
};

/** The latest steps as dots, earlier ones as a count: the chip keeps its size however long the work runs. */
function ChipDots({ steps }: { steps: readonly WorkStep[] }) {
  const { earlier, shown } = chipDots(steps);
  return (
    <span className="flex shrink-0 items-center gap-[3px]" aria-hidden="true">
      {earlier > 0 && <span className="mrm-chip-more text-faint">{W.earlierSteps(earlier)}</span>}
      {shown.map((s) => (
        <span key={s.id} className="mrm-dot" data-s={stepDot(s.status)} />
      ))}
    </span>
  );
}

export const WorkChip = memo(function WorkChip({ item, agent, onStop }: { item: WorkItem; agent: string; onStop: () => void }) {
  const { title, now } = workChipText(item, agent);
  const running = item.state === "run";
  return (
    <div role="group" aria-label={W.region} data-state={item.state} className="mrm-work-chip mrm-enter">
      {item.state === "run" ? <Spinner size={12} /> : <Icon name={CHIP_ICON[item.state][0]} size="s" className={CHIP_ICON[item.state][1]} />}
      <span className="min-w-0 truncate">
        <strong className="text-foreground">{title}</strong>
        {now ? <span className="text-muted-foreground"> · {now}</span> : null}
      </span>
      {item.steps.length > 0 && <ChipDots steps={item.steps} />}
      <Elapsed item={item} className="text-amber" />
      {running && (
        <button type="button" className="mrm-chip-stop" aria-label={W.stopLabel(agent)} aria-keyshortcuts="Escape Escape" onClick={onStop}>
          <Icon name="stop" size={12} />
          {W.stop}
          <kbd className="mrm-chip-kbd">Esc</kbd>
        </button>
      )}
    </div>
  );
});

const PLAN_ICON: Record<PlanEntry["status"], string> = { completed: "text-mint", in_progress: "text-blue-text", pending: "text-faint" };

function PlanStrip({ plan }: { plan: readonly PlanEntry[] }) {
  return (
    <ol aria-label={WC.plan} className="mrm-plan flex flex-wrap gap-1.5 px-3 pb-2">
      {plan.map((p, i) => (
        <li key={i} data-status={p.status} className={cn("mrm-plan-chip", PLAN_ICON[p.status])}>
          {p.status === "completed" ? <Icon name="check" size={12} /> : p.status === "in_progress" ? <Spinner size={10} /> : null}
          <span className="text-muted-foreground">{p.content}</span>
        </li>
      ))}
    </ol>
  );
}

const ROW_ICON_TONE: Record<string, string> = { run: "text-violet", ok: "text-mint", wait: "text-amber", err: "text-red-text", cancel: "" };

export const StepRow = memo(function StepRow({ step, fresh }: { step: WorkStep; fresh: boolean }) {
  const key = `step:${step.id}`;
  const open = useView((v) => v.expanded.has(key));
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  const dot = stepDot(step.status);
  const details = hasToolDetails(step);
  const icon: IconName = dot === "wait" ? "shield" : dot === "cancel" || dot === "err" ? "x" : stepIcon(step);
  const literals = [step.command, step.query].filter((l): l is string => Boolean(l));
  const regionId = `step-details-${step.id}`;
  const inner = (
    <>
      <span className={cn("grid size-[22px] shrink-0 place-items-center", ROW_ICON_TONE[dot])}>{dot === "run" ? <Spinner size={12} /> : <Icon name={icon} size="s" />}</span>
      <span className="mrm-step min-w-0 flex-1 truncate text-left">
        <Spans text={step.title} literals={literals} />
      </span>
      {step.added ? <span className="font-mono text-[11px] text-mint">+{step.added}</span> : null}
      {step.removed ? <span className="font-mono text-[11px] text-red-text">−{step.removed}</span> : null}
      <span className="shrink-0 font-mono text-[11px] text-faint">{stepRightText(step)}</span>
      {details && <Icon name="chev" size={12} className={cn("shrink-0 transition-transform", open && "rotate-180")} />}
    </>
  );
  const tone = dot === "run" || dot === "wait" ? "text-foreground" : "text-muted-foreground";
  return (
    <div role="listitem" data-status={step.status} className={cn("mrm-step-row", fresh && "mrm-enter", dot === "cancel" && "opacity-55")}>
      {details ? (
        <button type="button" className={cn("flex w-full items-center gap-2 px-3 py-1 text-[12.5px]", tone)} aria-expanded={open} aria-controls={regionId} onClick={() => viewActions.toggleExpanded(key)}>
          {inner}
        </button>
      ) : (
        <div className={cn("flex items-center gap-2 px-3 py-1 text-[12.5px]", tone)}>{inner}</div>
      )}
      {details && opened && (
        <div id={regionId} hidden={!open} className="mx-3 mt-1 mb-2">
          <Suspense fallback={<div className="h-7" />}>
            <ToolDetails part={toolPartFor(step)} />
          </Suspense>
        </div>
      )}
    </div>
  );
});

// A block of rows is drawn again only when one of its steps changes, and off screen the style sheet
// lets the browser skip its layout and paint: a card of thousands of steps costs what its changed
// block and the visible ones cost.
// The last block, still growing, is always drawn: skipped, it would stand at its estimated height
// and the log, following the bottom, would show that empty room while steps arrive.
// Only the newest step animates in: when steps come faster than the animation, rows that each began
// invisible would keep the end of the log empty until the agent paused.
// A skipped block is not styled either: a step that changes in it (thousands complete while their
// blocks are off screen) would leave work pending there that every later frame of the page, however
// still, pays for again. A settled block that changes is drawn for two frames, then skipped again.
const StepBlock = memo(function StepBlock({
  steps,
  initial,
  settled,
  newest,
}: {
  steps: readonly WorkStep[];
  initial: ReadonlySet<string>;
  settled: boolean;
  newest: string | null;
}) {
  const [awake, setAwake] = useState(false);
  const seen = useRef({ steps, settled });
  useLayoutEffect(() => {
    if (seen.current.steps === steps && seen.current.settled === settled) return;
    seen.current = { steps, settled };
    // Settling takes the newest row's entrance off as well.
    if (settled) setAwake(true);
  }, [steps, settled]);
  useEffect(() => {
    if (!awake) return;
    let id = requestAnimationFrame(() => (id = requestAnimationFrame(() => setAwake(false))));
    return () => cancelAnimationFrame(id);
  }, [awake]);
  return (
    <div role="none" className={settled && !awake ? "mrm-step-block" : undefined}>
      {steps.map((s) => (
        <StepRow key={s.id} step={s} fresh={s.id === newest && !initial.has(s.id)} />
      ))}
    </div>
  );
});

function StepList({ id, hidden, steps }: { id: string; hidden: boolean; steps: readonly WorkStep[] }) {
  const [initial] = useState(() => new Set(steps.map((s) => s.id)));
  const last = useRef<readonly (readonly WorkStep[])[]>([]);
  const blocks = useMemo(() => (last.current = stepBlocks(steps, last.current)), [steps]);
  return (
    <div role="list" id={id} hidden={hidden} className="mrm-steps pb-1">
      {blocks.map((b, i) => (
        <StepBlock key={b[0].id} steps={b} initial={initial} settled={i < blocks.length - 1} newest={i === blocks.length - 1 ? b[b.length - 1].id : null} />
      ))}
    </div>
  );
}

const HEAD: Record<WorkItem["state"], { icon: IconName | null; tone: string }> = {
  run: { icon: null, tone: "text-violet" },
  cancel: { icon: "x", tone: "text-red-text" },
  error: { icon: "alert", tone: "text-red-text" },
  done: { icon: "check", tone: "text-mint" },
};

export const WorkCard = memo(function WorkCard({ item, agent }: { item: WorkItem; agent: string }) {
  const key = `work:${item.id}`;
  const flipped = useView((v) => v.expanded.has(key));
  const end = workEnd(item);
  const cut = end === "cut";
  // Cards that did not finish well start open.
  const open = (item.state !== "done" || cut) !== flipped;
  const label = item.title || W.title(agent);
  const stepsId = `work-steps-${item.id}`;
  const took = workElapsed(item, Date.now());
  const line =
    end === "run"
      ? label
      : end === "cut"
        ? WC.interrupted
        : end === "cancel"
          ? WC.cancelled
          : end === "error"
            ? WC.failed
            : took !== null
              ? WC.workedFor(elapsedClock(took))
              : WC.worked;
  const head = cut ? HEAD.cancel : (HEAD[item.state] ?? HEAD.run);
  return (
    <article aria-label={label} data-state={item.state} className="mrm-work-card">
      <button type="button" className="flex w-full items-center gap-2 px-3 py-2 text-left" aria-expanded={open} aria-controls={stepsId} onClick={() => viewActions.toggleExpanded(key)}>
        <span className={cn("grid size-6 shrink-0 place-items-center", head.tone)}>{head.icon ? <Icon name={head.icon} size="s" /> : <Spinner size={14} />}</span>
        <span className="min-w-0 flex-1 truncate text-[13px]">
          <strong className="font-semibold text-foreground">{line}</strong>
          <span className="text-muted-foreground"> · {WC.steps(item.steps.length)}</span>
        </span>
        {item.state !== "done" && <Elapsed item={item} className="text-[11px] text-amber" />}
        <Icon name="chev" size="s" className={cn("shrink-0 text-faint transition-transform", open && "rotate-180")} />
      </button>
      {item.plan && item.plan.length > 0 && <PlanStrip plan={item.plan} />}
      <StepList id={stepsId} hidden={!open} steps={item.steps} />
    </article>
  );
});
