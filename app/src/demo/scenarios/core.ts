import type { PermChoice, PermState, PermVia } from "../../types/records";
import type { Scenario, ScenarioControl } from "../scenario";
import { CueScript } from "../script";
import { speechDuration, ttsFrames } from "../frames";
import { homeScene, minute, sessionScene } from "../scenes";
import { agent1, conv, hear, listen, newWork, PERM_INSTALL, PROMPT_1, SAY4, speak, W1_STEPS, workRun1 } from "./session-story";

const QUESTION = "Kiro wants to install express-rate-limit. Is that okay?";

/** Option kind and channel of an answer, as the demo's permission rows read them. */
export function answerOf(args: Record<string, unknown>): { kind: string; via: PermVia } {
  const choice = (args.choice ?? {}) as Partial<{ kind: string; optionId: string }> & PermChoice;
  let kind: string;
  if (typeof choice.kind === "string") kind = choice.kind;
  else if (choice.optionId === "allow-always") kind = "allow_always";
  else if (choice.optionId === "reject-once") kind = "reject_once";
  else kind = "allow_once";
  const via = (typeof args.via === "string" ? args.via : "click") as PermVia;
  return { kind, via };
}

export function permStateOf(kind: string): PermState {
  if (kind === "allow_always") return "always";
  return kind.startsWith("allow") ? "approved" : "denied";
}

function permissionScenario(): Scenario {
  const s = new CueScript();
  const dur = speechDuration(QUESTION);
  s.wait(400)
    .emit({ type: "phase", phase: "speaking", sub: "asking you" }, { type: "wispCaption", utteranceId: "u1", text: QUESTION, cut: null })
    .hot(dur, ttsFrames("u1", QUESTION))
    .wait(dur + 300)
    .emit({ type: "phase", phase: "asking", sub: "Kiro is waiting" }, { type: "wispCaption", utteranceId: "u1", text: "", cut: null });
  return {
    id: "permission",
    title: "Wisp asks before Kiro installs a package",
    scene: 13,
    snapshot: sessionScene({
      phase: "asking",
      sub: "Kiro is waiting",
      transcript: [
        ...conv(0),
        { t: "you", id: "you-1", text: PROMPT_1, via: "voice", at: minute(1) },
        workRun1,
        { t: "perm", id: "p-1", requestId: "perm-1", command: "npm install express-rate-limit", state: "waiting", via: null, heard: null, at: minute(1) },
      ],
      permission: PERM_INSTALL,
    }),
    cues: s.cues,
    onCommand(cmd, args, ctl: ScenarioControl) {
      if (cmd !== "answer_permission") return;
      const { kind, via } = answerOf(args);
      const state = permStateOf(kind);
      ctl.emit({ type: "transcriptPatch", id: "p-1", patch: { t: "perm", state, via, heard: null } });
      ctl.emit({ type: "permission", request: null });
      if (state !== "denied") {
        ctl.emit({ type: "reaction", emotion: "happy", ttlMs: 1600 });
        ctl.later(1600, () => ctl.emit({ type: "phase", phase: "working", sub: "Installing express-rate-limit" }));
      }
      return { result: null };
    },
  };
}

function working(): Scenario {
  const s = new CueScript();
  s.emit({ type: "transcriptAppend", item: newWork("w-1", "turn-1", "Kiro is working", null) }).wait(400);
  const plan = ["Understand the route", "Add the limiter", "Write tests", "Run tests"];
  W1_STEPS.forEach((st, i) => {
    if (i > 0) s.emit({ type: "workStep", workId: "w-1", step: W1_STEPS[i - 1] });
    const done = Math.min(plan.length, Math.floor((i * plan.length) / W1_STEPS.length));
    s.emit(
      { type: "workStep", workId: "w-1", step: { ...st, status: "in_progress", output: null } },
      { type: "phase", phase: "working", sub: st.now ?? null },
      {
        type: "workPlan",
        workId: "w-1",
        plan: plan.map((content, k) => ({ content, status: k < done ? "completed" : k === done ? "in_progress" : "pending" })),
      },
    ).wait(1300);
  });
  s.emit({ type: "workStep", workId: "w-1", step: W1_STEPS[W1_STEPS.length - 1] });
  return {
    id: "working",
    title: "Kiro works through eight steps",
    scene: 12,
    snapshot: sessionScene({
      phase: "thinking",
      sub: "Kiro is thinking",
      transcript: [...conv(0), { t: "you", id: "you-1", text: PROMPT_1, via: "voice", at: minute(1) }],
    }),
    cues: s.cues,
  };
}

function listening(): Scenario {
  return { id: "listening", title: "Connected, greeting shown, microphone open", scene: 9, snapshot: sessionScene(), cues: listen(new CueScript()).cues };
}

function hearing(): Scenario {
  const s = new CueScript();
  hear(s.wait(600), PROMPT_1, { rate: 1000 / 303 });
  return { id: "hearing", title: "The user speaks the rate-limit prompt", scene: 10, snapshot: sessionScene(), cues: s.cues };
}

function speaking(): Scenario {
  const s = new CueScript();
  speak(s.wait(400), "u2", SAY4);
  listen(s);
  return {
    id: "speaking",
    title: "Wisp speaks the short reply with karaoke",
    scene: 14,
    snapshot: sessionScene({ transcript: [...conv(0), { t: "you", id: "you-1", text: PROMPT_1, via: "voice", at: minute(1) }, agent1] }),
    cues: s.cues,
    loopAfterMs: 2500,
  };
}

export const scenarios: Scenario[] = [
  { id: "home", title: "Home screen, not connected", scene: 7, snapshot: homeScene(), cues: [] },
  listening(),
  hearing(),
  working(),
  permissionScenario(),
  speaking(),
];
