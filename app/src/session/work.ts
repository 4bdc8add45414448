// Pure rules of the agent's work: which item the progress chip follows, its one-line text, the
// step table (dot, icon, right-hand text) and what a step's details show.
import type { IconName } from "../icons/glyphs";
import type { Reaction, SessionState } from "../store/session";
import { plural } from "../texts/format";
import { Texts } from "../texts/texts";
import type { StepStatus, TranscriptItem, WorkItem, WorkStep } from "../types/records";
import { changesFiles, currentStep, lastWork, ofThisRun, stepFileKey, workEnd, youAfterLastWork } from "./stage";

const W = Texts.session.work;

const BUSY_PHASES = new Set(["sent", "thinking", "working", "asking", "speaking"]);

/** A reaction counts only until its end; the mirror keeps the last record after that. */
export function reactionActive(reaction: Reaction | null, now: number): boolean {
  return reaction !== null && reaction.until > now;
}

/** The work item the progress chip shows, or none. */
export function workChipItem(
  s: Pick<SessionState, "transcript" | "phase" | "reaction">,
  ended: boolean,
  now: number,
): WorkItem | null {
  return chipItemOf(lastWork(s.transcript), youAfterLastWork(s.transcript), s, ended, now);
}

/** `workChipItem` from the last work item and whether a prompt follows it. */
export function chipItemOf(
  work: WorkItem | null,
  youAfter: boolean,
  s: Pick<SessionState, "phase" | "reaction">,
  ended: boolean,
  now: number,
): WorkItem | null {
  if (ended || !work) return null;
  if (work.state === "run") return work;
  if (youAfter) return null;
  return BUSY_PHASES.has(s.phase) || reactionActive(s.reaction, now) ? work : null;
}

/** Dots the progress chip draws at most: one per step, the latest ones. */
export const CHIP_DOTS = 12;

/** The steps the chip draws a dot for (the last `max`), and how many earlier ones it only counts. */
export function chipDots(steps: readonly WorkStep[], max: number = CHIP_DOTS): { earlier: number; shown: readonly WorkStep[] } {
  const earlier = Math.max(0, steps.length - max);
  return { earlier, shown: earlier === 0 ? steps : steps.slice(earlier) };
}

/** Rows in one block of a work card's steps. */
export const STEP_BLOCK = 50;

/**
 * The steps cut into blocks of `size`, each block the previous call's array while its steps are the
 * same records: a block is drawn again only when one of its own steps changed.
 */
export function stepBlocks(
  steps: readonly WorkStep[],
  previous: readonly (readonly WorkStep[])[] = [],
  size: number = STEP_BLOCK,
): readonly (readonly WorkStep[])[] {
  const blocks: (readonly WorkStep[])[] = [];
  for (let from = 0; from < steps.length; from += size) {
    const to = Math.min(steps.length, from + size);
    const old = previous[blocks.length];
    let same = old !== undefined && old.length === to - from;
    for (let i = from; same && i < to; i++) same = old[i - from] === steps[i];
    blocks.push(same ? old : steps.slice(from, to));
  }
  return blocks;
}

export function changedFileCount(steps: readonly WorkStep[]): number {
  const keys = new Set<string>();
  for (const st of steps) if (changesFiles(st)) keys.add(stepFileKey(st));
  return keys.size;
}

export function workChipText(item: WorkItem, agent: string): { title: string; now: string | null } {
  const n = item.steps.length;
  switch (workEnd(item)) {
    case "cut":
      return { title: W.interrupted, now: plural(n, "step", "steps") };
    case "done": {
      return { title: W.done, now: W.summary(n, changedFileCount(item.steps)) };
    }
    case "cancel":
      return { title: W.cancelled, now: plural(n, "step", "steps") };
    case "error":
      return { title: W.failed, now: null };
    default: {
      const cur = currentStep(item.steps);
      const now = cur?.status === "waiting_permission" ? W.needsOk : cur ? cur.now || cur.title || null : n === 0 ? W.planning : null;
      return { title: item.title || W.title(agent), now };
    }
  }
}

/**
 * Elapsed time of a work item: running ones count to now, finished ones to their end. Null when it is
 * not known: a card without a start time (replayed history), or a finished one without an end, whose
 * time up to now would not be how long it worked.
 */
export function workElapsed(item: Pick<WorkItem, "state" | "startedAt" | "endedAt">, now: number): number | null {
  if (!ofThisRun(item)) return null;
  const end = item.state === "run" ? now : item.endedAt;
  if (typeof end !== "number" || !Number.isFinite(end) || end <= 0) return null;
  return Math.max(0, end - item.startedAt);
}

export type StepDot = "ok" | "run" | "wait" | "cancel" | "err";

export function stepDot(status: StepStatus): StepDot {
  switch (status) {
    case "completed":
      return "ok";
    case "waiting_permission":
      return "wait";
    case "cancelled":
      return "cancel";
    case "failed":
      return "err";
    default:
      return "run";
  }
}

export function stepDuration(ms: number | null | undefined): string {
  return typeof ms === "number" && Number.isFinite(ms) ? `${(ms / 1000).toFixed(1)}s` : "";
}

/** What a step row shows at its right. */
export function stepRightText(step: WorkStep): string {
  const S = Texts.session.workCard.status;
  switch (step.status) {
    case "waiting_permission":
      return S.waiting_permission;
    case "cancelled":
      return S.cancelled;
    case "failed":
      return S.failed;
    default:
      return stepDuration(step.durationMs);
  }
}

const STEP_ICONS: Record<WorkStep["kind"], IconName> = {
  read: "file",
  edit: "edit",
  delete: "x",
  move: "file",
  search: "search",
  execute: "term",
  think: "sparkle",
  fetch: "cloud",
  switch_mode: "refresh",
  other: "bolt",
};

export function stepIcon(step: Pick<WorkStep, "kind" | "command" | "title">): IconName {
  if (step.kind === "execute") return /\btest\b/.test(step.command || step.title) ? "play" : "term";
  return STEP_ICONS[step.kind] ?? "bolt";
}

export function isWork(item: TranscriptItem): item is WorkItem {
  return item.t === "work";
}

// ---- tool details ----

export type ToolState = "input-streaming" | "input-available" | "output-available" | "output-error";

export interface ToolPart {
  type: "tool-Bash" | "tool-Edit" | "tool-Write";
  toolCallId: string;
  state: ToolState;
  input: { command?: string; file_path?: string; content?: string };
  output?: { stdout?: string; old_content?: string; content?: string };
  errorText?: string;
}

export function hasToolDetails(step: WorkStep): boolean {
  if (step.kind === "execute") return Boolean(step.command) || Boolean(step.output);
  if (changesFiles(step)) return (step.diffs?.length ?? 0) > 0;
  return false;
}

function toolState(status: StepStatus): ToolState {
  switch (status) {
    case "pending":
      return "input-streaming";
    case "completed":
      return "output-available";
    case "failed":
      return "output-error";
    default:
      return "input-available";
  }
}

const parts = new WeakMap<WorkStep, ToolPart>();

/** The details record of a step; the same step record always yields the same part. */
export function toolPartFor(step: WorkStep): ToolPart {
  const cached = parts.get(step);
  if (cached) return cached;
  const state = toolState(step.status);
  let part: ToolPart;
  if (step.kind === "execute") {
    part = { type: "tool-Bash", toolCallId: step.id, state, input: { command: step.command || step.title } };
    if (step.output) part.output = { stdout: step.output };
  } else {
    const d = step.diffs![0];
    const created = d.oldText === null || d.oldText === undefined;
    part = {
      type: created ? "tool-Write" : "tool-Edit",
      toolCallId: step.id,
      state,
      input: created ? { file_path: d.path, content: d.newText } : { file_path: d.path },
      output: { old_content: d.oldText ?? "", content: d.newText },
    };
  }
  if (step.status === "failed" && step.output) part.errorText = step.output;
  parts.set(step, part);
  return part;
}

export type DiffLine = { op: " " | "+" | "-"; text: string };

/** Bounded so a huge file never stalls the page: past this many cells the middle is shown as replaced. */
const DIFF_CELLS = 4_000_000;

/** A line diff (longest common subsequence) of two texts; a new file is every line added. */
export function lineDiff(oldText: string, newText: string): DiffLine[] {
  const a = oldText === "" ? [] : oldText.replace(/\r\n?/g, "\n").split("\n");
  const b = newText === "" ? [] : newText.replace(/\r\n?/g, "\n").split("\n");
  let s = 0;
  while (s < a.length && s < b.length && a[s] === b[s]) s++;
  let e = 0;
  while (e < a.length - s && e < b.length - s && a[a.length - 1 - e] === b[b.length - 1 - e]) e++;
  const head: DiffLine[] = a.slice(0, s).map((text) => ({ op: " ", text }));
  const tail: DiffLine[] = a.slice(a.length - e).map((text) => ({ op: " ", text }));
  const x = a.slice(s, a.length - e);
  const y = b.slice(s, b.length - e);
  const mid: DiffLine[] = [];
  if (x.length * y.length > DIFF_CELLS) {
    for (const text of x) mid.push({ op: "-", text });
    for (const text of y) mid.push({ op: "+", text });
  } else {
    const w = y.length + 1;
    const t = new Uint32Array((x.length + 1) * w);
    for (let i = x.length - 1; i >= 0; i--)
      for (let j = y.length - 1; j >= 0; j--) t[i * w + j] = x[i] === y[j] ? t[(i + 1) * w + j + 1] + 1 : Math.max(t[(i + 1) * w + j], t[i * w + j + 1]);
    let i = 0;
    let j = 0;
    while (i < x.length || j < y.length) {
      if (i < x.length && j < y.length && x[i] === y[j]) {
        mid.push({ op: " ", text: x[i] });
        i++;
        j++;
      } else if (i < x.length && (j >= y.length || t[(i + 1) * w + j] >= t[i * w + j + 1])) mid.push({ op: "-", text: x[i++] });
      else mid.push({ op: "+", text: y[j++] });
    }
  }
  return [...head, ...mid, ...tail];
}
