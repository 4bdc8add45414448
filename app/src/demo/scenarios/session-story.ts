// Story steps and fixed records the session scenarios are written with. No scenarios of its own.
import type {
  PermissionRequest,
  PlanEntry,
  TranscriptItem,
  WorkItem,
  WorkStep,
} from "../../types/records";
import type { CueScript } from "../script";
import type { Scenario } from "../scenario";
import { idleMicFrames, IDLE_FRAME_MS, speakingMicFrames, speechDuration, ttsFrames } from "../frames";
import { GREET_ITEM, LOADED_AT, minute, SYS_CONN } from "../scenes";

export const scenarios: Scenario[] = [];

export const HOUR_MS = 3_600_000;
export const USER_WORDS_PER_SECOND = 3.3;
export const SPEAK_TAIL_MS = 500;
export const STEP_GAP_MS = 1000;

export const PROMPT_1 =
  "Hey, can you add rate limiting to the login endpoint, like five attempts a minute, and run the tests?";
export const PROMPT_2 = "Nice. Does the limiter reset after a successful login?";

/** The long reply's spoken line (barge-in cuts it). */
export const SAYL =
  "Done. I added a rate limiter to the login route: five attempts per minute per IP, with a clear error after that. I created the middleware, wired it into the route, wrote four tests and ran the whole suite, and all forty-two tests pass.";
export const SAY4 = "All set. Login is now limited to five attempts a minute, and the tests pass.";
export const SAY5 = "I renamed the handler and updated both call sites. Everything still compiles.";
export const SAY6 = "It's on port 5173. The dev server prints it when it starts.";
export const STOPPED = "Okay, I stopped Kiro. Nothing was changed.";
export const CRASH_Q = "Kiro stopped unexpectedly. Want me to restart it?";
export const BYE = "Okay, see you later. I've saved this session.";
export const NOW = LOADED_AT;

const A1_MARKDOWN = `<say>${SAY4}</say>

I added rate limiting to \`POST /login\`:

- **middleware**: \`src/middleware/rateLimit.ts\` uses \`express-rate-limit\` with a window of 60 s and a limit of 5 requests per IP.
- **route**: \`src/routes/auth.ts\` applies the limiter before the handler and answers \`429 Too Many Requests\` with a JSON error.
- **tests**: \`test/auth.rateLimit.test.ts\` covers the fifth and sixth attempt, the reset after the window, and that other routes are untouched.

\`\`\`ts
export const loginLimiter = rateLimit({
  windowMs: 60_000,
  limit: 5,
  standardHeaders: true,
  message: { error: "Too many login attempts, try again in a minute." },
});
\`\`\`

I ran the whole suite: **Tests: 42 passed, 42 total**. The limiter keys on the client IP, so if the app runs behind a proxy you should set \`app.set("trust proxy", 1)\` so the real address is used. I did not change any other route, and the new dependency is pinned in \`package.json\`.`;

const A2_MARKDOWN = `<say>Yes. A successful login doesn't reset it by default, but I can add skipSuccessfulRequests if you want.</say>

Not by default. \`express-rate-limit\` counts every request in the window. Setting \`skipSuccessfulRequests: true\` would only count failed attempts, which is what most login forms want. Say the word and I'll change it and add a test for it.`;

export function step(
  id: string,
  kind: WorkStep["kind"],
  title: string,
  now: string,
  extra: Partial<WorkStep> = {},
): WorkStep {
  return {
    id,
    kind,
    title,
    status: "completed",
    now,
    command: null,
    output: null,
    diffs: [],
    added: null,
    removed: null,
    durationMs: null,
    locations: [],
    query: null,
    ...extra,
  };
}

/** The eight steps of the rate-limit turn. */
export const W1_STEPS: WorkStep[] = [
  step("call_1", "read", "Read src/routes/auth.ts", "Reading src/routes/auth.ts", {
    durationMs: 200,
    locations: [{ path: "src/routes/auth.ts", line: null }],
  }),
  step("call_2", "search", "Searched rateLimit in src/ · 0 results", "Searching for rateLimit", {
    durationMs: 400,
    query: "rateLimit",
  }),
  step("call_3", "read", "Read package.json", "Reading package.json", { durationMs: 100 }),
  step("call_4", "execute", "Ran npm install express-rate-limit", "Installing express-rate-limit", {
    command: "npm install express-rate-limit",
    output: "added 1 package, audited 312 packages in 2s",
    durationMs: 2100,
  }),
  step("call_5", "edit", "Created src/middleware/rateLimit.ts", "Creating the limiter middleware", {
    diffs: [
      {
        path: "src/middleware/rateLimit.ts",
        oldText: null,
        newText:
          'import rateLimit from "express-rate-limit";\n\nexport const loginLimiter = rateLimit({\n  windowMs: 60_000,\n  limit: 5,\n  standardHeaders: true,\n});\n',
      },
    ],
    added: 7,
    removed: 0,
    durationMs: 300,
  }),
  step("call_6", "edit", "Edited src/routes/auth.ts", "Wiring the limiter into the route", {
    diffs: [
      {
        path: "src/routes/auth.ts",
        oldText: 'router.post("/login", login);\n',
        newText: 'router.post("/login", loginLimiter, login);\n',
      },
    ],
    added: 2,
    removed: 1,
    durationMs: 250,
  }),
  step("call_7", "edit", "Created test/auth.rateLimit.test.ts", "Writing the tests", { added: 48, removed: 0, durationMs: 400 }),
  step("call_8", "execute", "Ran npm test", "Running the tests", {
    command: "npm test",
    output: "Tests: 42 passed, 42 total",
    durationMs: 5400,
  }),
];

/** Slices of the rate-limit turn the session scenarios stream: before the install, up to it, from it, most of it. */
export const W3 = W1_STEPS.slice(0, 3);
export const W4 = W1_STEPS.slice(0, 4);
export const W5 = W1_STEPS.slice(3);
export const W6 = W1_STEPS.slice(0, 6);

export const PLAN_DONE: PlanEntry[] = [
  { content: "Understand the route", status: "completed" },
  { content: "Add the limiter", status: "completed" },
  { content: "Write tests", status: "completed" },
  { content: "Run tests", status: "completed" },
];
export const PLAN_ASKING: PlanEntry[] = [
  { content: "Understand the route", status: "completed" },
  { content: "Add the limiter", status: "in_progress" },
  { content: "Write tests", status: "pending" },
  { content: "Run tests", status: "pending" },
];

export const workDone1: WorkItem = {
  t: "work",
  id: "w-1",
  turnId: "turn-1",
  title: "Kiro worked for 42 s · 8 steps",
  state: "done",
  steps: W1_STEPS,
  plan: PLAN_DONE,
  startedAt: minute(1),
  endedAt: minute(1) + 42_000,
};

/** The rate-limit turn stopped at the install step, waiting for permission. */
export const workRun1: WorkItem = {
  t: "work",
  id: "w-1",
  turnId: "turn-1",
  title: "Kiro is working",
  state: "run",
  steps: [
    ...W1_STEPS.slice(0, 3),
    { ...W1_STEPS[3], status: "waiting_permission", output: null, durationMs: null },
  ],
  plan: PLAN_ASKING,
  startedAt: minute(1),
  endedAt: null,
};

export const PERM_INSTALL: PermissionRequest = {
  requestId: "perm-1",
  toolCallId: "call_4",
  title: "Kiro wants to run a command",
  command: "npm install express-rate-limit",
  why: "Adds express-rate-limit 7.4 to package.json.",
  cwd: "murmel",
  options: [
    { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
    { optionId: "allow-always", name: "Always allow", kind: "allow_always" },
    { optionId: "reject-once", name: "Deny", kind: "reject_once" },
  ],
  risky: false,
};

export const permRisky: PermissionRequest = {
  requestId: "perm-risky",
  toolCallId: "call_r1",
  title: "Kiro wants to run a command",
  command: "git push --force origin main",
  why: "Overwrites the remote main branch with your local history.",
  cwd: "murmel",
  options: [
    { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
    { optionId: "reject-once", name: "Deny", kind: "reject_once" },
  ],
  risky: true,
};

export const agent1: TranscriptItem = {
  t: "agent",
  id: "a-1",
  say: SAY4,
  sayOrigin: "say-tag",
  markdown: A1_MARKDOWN,
  words: 186,
  files: 3,
  tests: "42 passed",
  cut: false,
  streaming: false,
  at: minute(2),
};
export const agent2: TranscriptItem = {
  t: "agent",
  id: "a-2",
  say: "Yes. A successful login doesn't reset it by default, but I can add skipSuccessfulRequests if you want.",
  sayOrigin: "say-tag",
  markdown: A2_MARKDOWN,
  words: 58,
  files: null,
  tests: null,
  cut: false,
  streaming: false,
  at: minute(3),
};

/** The standard transcript after 0, 1 or 2 exchanges. */
export function conv(exchanges: 0 | 1 | 2): TranscriptItem[] {
  const items: TranscriptItem[] = [SYS_CONN, GREET_ITEM];
  if (exchanges >= 1)
    items.push({ t: "you", id: "you-1", text: PROMPT_1, via: "voice", at: minute(1) }, workDone1, agent1);
  if (exchanges >= 2) items.push({ t: "you", id: "you-2", text: PROMPT_2, via: "voice", at: minute(3) }, agent2);
  return items;
}

export function newWork(id: string, turnId: string, title: string, plan: PlanEntry[] | null = null): WorkItem {
  return { t: "work", id, turnId, title, state: "run", steps: [], plan, startedAt: NOW, endedAt: null };
}

/** The user speaks `text` word by word; all but the last two words count as stable. With `phase`
 *  "kept" the phase is left as it is (an agent that has stopped stays "offline"). */
export function hear(s: CueScript, text: string, opts: { rate?: number; ptt?: boolean; phase?: "kept" } = {}): CueScript {
  const rate = opts.rate ?? USER_WORDS_PER_SECOND;
  const words = text.trim().split(/\s+/);
  const every = Math.round(1000 / rate);
  if (opts.phase !== "kept") s.emit({ type: "phase", phase: opts.ptt ? "recording" : "hearing", sub: null });
  s.emit({ type: "mic", mic: opts.ptt ? "ptt-hold" : "hearing" });
  s.hot(words.length * every, speakingMicFrames(), TTS_FRAME);
  for (let i = 1; i <= words.length; i++) {
    const shown = words.slice(0, i).join(" ");
    const stable = words.slice(0, Math.max(0, i - 2)).join(" ");
    s.emit({ type: "youCaption", text: shown, stableChars: [...stable].length, final: false, utteranceId: null });
    s.wait(every);
  }
  return s.emit({ type: "youCaption", text, stableChars: [...text].length, final: true, utteranceId: null });
}
const TTS_FRAME = 33;

/** The prompt becomes a transcript item and the agent starts thinking. */
export function send(
  s: CueScript,
  id: string,
  text: string,
  minuteN: number,
  opts: { via?: "voice" | "typed"; ptt?: boolean; sub?: string } = {},
): CueScript {
  return s
    .wait(300)
    .emit(
      { type: "youCaption", text: "", stableChars: 0, final: true, utteranceId: null },
      { type: "transcriptAppend", item: { t: "you", id, text, via: opts.via ?? "voice", at: minute(minuteN) } },
      { type: "phase", phase: "sent", sub: null },
      { type: "mic", mic: opts.ptt ? "ptt-idle" : "live" },
    )
    .wait(400)
    .emit({ type: "phase", phase: "thinking", sub: opts.sub ?? "Kiro is thinking" });
}

/** Wisp speaks `text` with karaoke, then the caption clears after `tail`. With `phase` "kept" the
 *  phase is left as it is: the application shows an agent that has stopped as "offline" while
 *  Wisp speaks. */
export function speak(s: CueScript, utteranceId: string, text: string, opts: { sub?: string; tail?: number; phase?: "kept" } = {}): CueScript {
  const dur = speechDuration(text);
  if (opts.phase !== "kept") s.emit({ type: "phase", phase: "speaking", sub: opts.sub ?? null });
  return s
    .emit({ type: "wispCaption", utteranceId, text, cut: null })
    .hot(dur, ttsFrames(utteranceId, text))
    .wait(dur + (opts.tail ?? SPEAK_TAIL_MS))
    .emit({ type: "wispCaption", utteranceId, text: "", cut: null });
}

/** Back to listening; idle microphone frames for `forMs` (an hour unless given). */
export function listen(s: CueScript, opts: { sub?: string; ptt?: boolean; forMs?: number } = {}): CueScript {
  s.emit(
    { type: "phase", phase: "listening", sub: opts.sub ?? null },
    { type: "mic", mic: opts.ptt ? "ptt-idle" : "live" },
  );
  if (opts.forMs !== 0) s.hot(opts.forMs ?? HOUR_MS, idleMicFrames(), IDLE_FRAME_MS);
  return s;
}

/** The steps stream into a work item, each completing the one before. */
export function steps(s: CueScript, workId: string, list: WorkStep[], gap = STEP_GAP_MS): CueScript {
  list.forEach((st, i) => {
    if (i > 0) s.emit({ type: "workStep", workId, step: { ...list[i - 1], status: "completed" } });
    s.emit(
      { type: "workStep", workId, step: { ...st, status: "in_progress", output: null } },
      { type: "phase", phase: "working", sub: st.now ?? st.title },
    ).wait(gap);
  });
  if (list.length > 0) s.emit({ type: "workStep", workId, step: { ...list[list.length - 1], status: "completed" } });
  return s;
}
