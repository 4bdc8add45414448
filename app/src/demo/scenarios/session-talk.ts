import type { PermissionRequest, TranscriptItem } from "../../types/records";
import type { Scenario, ScenarioControl } from "../scenario";
import { CueScript } from "../script";
import { GREETING, minute, sessionScene, SYS_CONN } from "../scenes";
import { answerOf, permStateOf } from "./core";
import {
  agent1,
  conv,
  hear,
  listen,
  newWork,
  PERM_INSTALL,
  permRisky,
  PROMPT_1,
  SAY4,
  SAY6,
  send,
  speak,
  steps,
  W1_STEPS,
  W3,
  W5,
} from "./session-story";

/** Answers clicks and keys on the permission row `rowId`. */
export function answerHandler(rowId: string) {
  return (cmd: string, args: Record<string, unknown>, ctl: ScenarioControl) => {
    if (cmd !== "answer_permission") return undefined;
    const { kind, via } = answerOf(args);
    const state = permStateOf(kind);
    ctl.emit({ type: "transcriptPatch", id: rowId, patch: { t: "perm", state, via, heard: null } });
    ctl.emit({ type: "permission", request: null });
    ctl.emit({ type: "reaction", emotion: state === "denied" ? "surprised" : "happy", ttlMs: 1600 });
    return { result: null };
  };
}

const you1: TranscriptItem = { t: "you", id: "you-1", text: PROMPT_1, via: "voice", at: minute(1) };

function hello(): Scenario {
  const s = new CueScript();
  speak(s.wait(500), "u-hello", GREETING);
  s.emit({ type: "transcriptAppend", item: { t: "agent", id: "a-greet", say: GREETING, sayOrigin: "local", markdown: null, at: minute(0) } });
  listen(s);
  return {
    id: "session-hello",
    title: "Wisp greets, then the microphone opens",
    scene: 9,
    snapshot: sessionScene({ phase: "idle", mic: "off", transcript: [SYS_CONN] }),
    cues: s.cues,
    loopAfterMs: 2500,
  };
}

function youSpeak(): Scenario {
  const s = new CueScript();
  hear(s.wait(400), PROMPT_1);
  s.wait(600);
  return { id: "session-you-speak", title: "Live interim words to the end of the turn", scene: 10, snapshot: sessionScene(), cues: s.cues, loopAfterMs: 1200 };
}

function sent(): Scenario {
  const s = new CueScript();
  hear(s.wait(300), PROMPT_1, { rate: 6 });
  send(s, "you-1", PROMPT_1, 1);
  s.wait(1200).emit({ type: "transcriptAppend", item: newWork("w-1", "turn-1", "Kiro is working") }, { type: "phase", phase: "working", sub: "Kiro is working" });
  s.wait(800);
  return { id: "session-sent", title: "The prompt is sent and a work card opens", scene: 11, snapshot: sessionScene(), cues: s.cues, loopAfterMs: 1500 };
}

function workingToPermission(): CueScript {
  const s = new CueScript();
  s.emit({ type: "transcriptAppend", item: newWork("w-1", "turn-1", "Kiro is working") }).wait(400);
  steps(s, "w-1", W3);
  s.emit(
    { type: "workStep", workId: "w-1", step: { ...W1_STEPS[3], status: "waiting_permission", output: null } },
    { type: "transcriptAppend", item: { t: "perm", id: "p-1", requestId: "perm-1", command: "npm install express-rate-limit", state: "waiting", via: null, heard: null, at: minute(1) } },
    { type: "permission", request: PERM_INSTALL },
    { type: "phase", phase: "asking", sub: "Kiro is waiting" },
  );
  return s;
}

function working(): Scenario {
  return {
    id: "session-working",
    title: "Three steps, then the install waits for permission",
    scene: 12,
    snapshot: sessionScene({ phase: "thinking", sub: "Kiro is thinking", transcript: [...conv(0), you1] }),
    cues: workingToPermission().cues,
    onCommand: answerHandler("p-1"),
  };
}

function permission(): Scenario {
  const s = workingToPermission();
  const q = "Kiro wants to install express-rate-limit. Is that okay?";
  speak(s.wait(300), "u3", q, { sub: "asking you", tail: 300 });
  s.emit({ type: "phase", phase: "asking", sub: "Kiro is waiting" });
  hear(s.wait(700), "Yes, go ahead.");
  s.wait(200).emit(
    { type: "youCaption", text: "", stableChars: 0, final: true, utteranceId: null },
    { type: "transcriptPatch", id: "p-1", patch: { t: "perm", state: "approved", via: "voice", heard: "Yes, go ahead." } },
    { type: "permission", request: null },
    { type: "reaction", emotion: "happy", ttlMs: 1600 },
  );
  steps(s, "w-1", W5);
  s.emit({ type: "transcriptPatch", id: "w-1", patch: { t: "work", state: "done", title: "Kiro worked for 42 s · 8 steps", endedAt: minute(2) } });
  s.emit({ type: "transcriptAppend", item: agent1 });
  speak(s, "u4", SAY4);
  listen(s);
  return {
    id: "session-permission",
    title: "A permission answered by voice",
    scene: 13,
    snapshot: sessionScene({ phase: "thinking", sub: "Kiro is thinking", transcript: [...conv(0), you1] }),
    cues: s.cues,
    onCommand: answerHandler("p-1"),
  };
}

function permissionRisky(): Scenario {
  const req: PermissionRequest = permRisky;
  return {
    id: "session-permission-risky",
    title: "A risky request has to be clicked",
    scene: 13,
    snapshot: sessionScene({
      phase: "asking",
      sub: "Kiro is waiting",
      transcript: [
        ...conv(1),
        { t: "you", id: "you-2", text: "push it to main", via: "voice", at: minute(3) },
        { ...newWork("w-2", "turn-2", "Kiro is working"), steps: [{ id: "call_r1", kind: "execute", title: "Run git push --force origin main", status: "waiting_permission", command: req.command ?? null }] },
        { t: "perm", id: "p-risky", requestId: req.requestId, command: req.command ?? req.title, state: "waiting", via: null, heard: null, at: minute(3) },
      ],
      permission: req,
    }),
    cues: [],
    onCommand: answerHandler("p-risky"),
  };
}

function speaking(): Scenario {
  const s = new CueScript();
  s.wait(400).emit({ type: "transcriptAppend", item: agent1 });
  speak(s, "u5", SAY4);
  listen(s);
  return {
    id: "session-speaking",
    title: "The reply card is spoken with karaoke",
    scene: 14,
    snapshot: sessionScene({ phase: "thinking", sub: "Kiro is thinking", transcript: [...conv(0), you1, conv(1)[3]] }),
    cues: s.cues,
    loopAfterMs: 2500,
  };
}

function quick(): Scenario {
  const s = new CueScript();
  const q = "what port does the dev server use";
  hear(s.wait(400), q);
  send(s, "you-3", q, 4);
  s.wait(900).emit({ type: "transcriptAppend", item: { t: "agent", id: "a-3", say: SAY6, sayOrigin: "say-tag", markdown: `<say>${SAY6}</say>`, at: minute(4) } });
  speak(s, "u6", SAY6);
  listen(s);
  return { id: "session-quick", title: "A quick question without a work card", scene: 16, snapshot: sessionScene({ transcript: conv(2) }), cues: s.cues, loopAfterMs: 1500 };
}

export const scenarios: Scenario[] = [
  hello(),
  youSpeak(),
  sent(),
  working(),
  permission(),
  permissionRisky(),
  speaking(),
  { id: "session-full-reply", title: "A reply whose full text can be opened", scene: 15, snapshot: sessionScene({ transcript: conv(2) }), cues: [] },
  quick(),
];
