// A long reply streaming into its open full text: the reply's Markdown grows by CHUNK characters at a
// time, and each step is parsed (the "parse" cases) or parsed and drawn by FullReply under happy-dom
// (the "drawn" cases). "whole" parses the whole text at each step, as the page did before; "on"
// takes the last step's parse on. Each case runs a reply of n and of 2n blocks in turns and reports
// the least CPU time of each and the median ratio: about 2 when a step's work does not grow with the
// reply, about 4 when it does. Nothing asserts on a time; figures in docs/perf.md.
//   cd app && npx vitest run --config vitest.bench.config.ts reply_stream
// REPLY_N (parse cases, default 1000 blocks), DRAW_N (drawn cases, 300), CHUNK (20), PAIRS (3).
import { render } from "@testing-library/react";
import { useMemo } from "react";
import { it } from "vitest";
import { FullReply } from "../../app/src/session/FullReply";
import { Blocks, lineCount, parse, parseOn, type Parsed } from "../../app/src/session/markdown";

const REPLY_N = Number(process.env.REPLY_N ?? 1000);
const DRAW_N = Number(process.env.DRAW_N ?? 300);
const CHUNK = Number(process.env.CHUNK ?? 20);
const PAIRS = Number(process.env.PAIRS ?? 3);

const cpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};

/** n blocks of an agent's usual kinds: paragraphs with spans, short lists, small tables, code. */
function reply(n: number): string {
  const kinds = [
    (i: number) => `Step ${i} changes **src/file${i}.ts** so that \`run()\` waits for the [socket](https://example.com/${i}).`,
    (i: number) => `- item ${i}\n- item ${i} and *more*\n  - nested ${i}`,
    (i: number) => `| file | lines |\n|---|---:|\n| f${i}.ts | ${i} |\n| g${i}.ts | ${i + 1} |`,
    (i: number) => "```ts\n" + `const v${i} = ${i};\nexport default v${i};` + "\n```",
    (i: number) => `## Part ${i}`,
  ];
  return Array.from({ length: n }, (_, i) => kinds[i % kinds.length](i)).join("\n\n");
}

const steps = (text: string) => Array.from({ length: Math.ceil(text.length / CHUNK) }, (_, k) => text.slice(0, (k + 1) * CHUNK));

function Whole({ markdown }: { markdown: string }) {
  const blocks = useMemo(() => parse(markdown), [markdown]);
  return (
    <div className="mrm-full">
      <Blocks blocks={blocks} take={400} />
      {lineCount(blocks) > 400 && <p>more</p>}
    </div>
  );
}

type Case = (texts: string[]) => void;
const cases: Record<string, Case> = {
  "parse, whole": (texts) => {
    for (const t of texts) parse(t);
  },
  "parse, on": (texts) => {
    let p: Parsed | null = null;
    for (const t of texts) p = parseOn(p, t);
  },
  "drawn, whole": (texts) => {
    const view = render(<Whole markdown="" />);
    for (const t of texts) view.rerender(<Whole markdown={t} />);
    view.unmount();
  },
  "drawn, on": (texts) => {
    const view = render(<FullReply markdown="" />);
    for (const t of texts) view.rerender(<FullReply markdown={t} />);
    view.unmount();
  },
};

function timed(run: Case, texts: string[]): number {
  (globalThis as { gc?: () => void }).gc?.();
  const t0 = cpuMs();
  run(texts);
  return cpuMs() - t0;
}

function grow(name: string, n: number) {
  const small = steps(reply(n));
  const large = steps(reply(2 * n));
  const run = cases[name];
  timed(run, small);
  const ratios: number[] = [];
  let ts = Infinity;
  let tl = Infinity;
  for (let k = 0; k < PAIRS; k++) {
    const a = timed(run, small);
    const b = timed(run, large);
    ts = Math.min(ts, a);
    tl = Math.min(tl, b);
    ratios.push(b / a);
  }
  ratios.sort((x, y) => x - y);
  const chars = large[large.length - 1].length;
  console.log(`${name}: n=${n} blocks, ${large.length} steps of ${CHUNK} chars at 2n (${chars} chars); t_n=${ts.toFixed(0)} ms t_2n=${tl.toFixed(0)} ms ratio=${ratios[Math.floor(ratios.length / 2)].toFixed(2)}`);
}

for (const name of ["parse, whole", "parse, on"]) it(`reply stream, ${name}`, () => grow(name, REPLY_N));
for (const name of ["drawn, whole", "drawn, on"]) it(`reply stream, ${name}`, () => grow(name, DRAW_N));
