import type { SessionSnapshot, Settings, WidgetMode } from "../../types/records";
import type { Scenario } from "../scenario";
import { CueScript } from "../script";
import { speechDuration, ttsFrames } from "../frames";
import { SESSION_SETTINGS, minute, sessionScene } from "../scenes";
import { VOICE_OFF_BANNER } from "./session-trouble";
import { answerHandler } from "./session-talk";
import { conv, hear, listen, newWork, permRisky, send, speak, step, steps } from "./session-story";

const widgetScene = (mode: WidgetMode, over: Partial<SessionSnapshot> = {}) =>
  sessionScene({ transcript: conv(1), widgetMode: mode, ...over });

const w = (id: string, title: string, snapshot: SessionSnapshot, cues = new CueScript(), extra: Partial<Scenario> = {}): Scenario => ({
  id,
  title,
  window: "widget",
  snapshot,
  cues: cues.cues,
  ...extra,
});

const NPM_TEST = {
  requestId: "perm-w1",
  toolCallId: "call_w3",
  title: "Kiro wants to run a command",
  command: "npm test",
  why: "Runs the test suite after adding the endpoint.",
  cwd: "murmel",
  options: [
    { optionId: "allow-once", name: "Allow once", kind: "allow_once" as const },
    { optionId: "allow-always", name: "Always allow", kind: "allow_always" as const },
    { optionId: "reject-once", name: "Deny", kind: "reject_once" as const },
  ],
  risky: false,
};

// A request that offers only the lasting answers: the buttons say "Always allow" and "Always deny".
const LASTING = {
  ...NPM_TEST,
  requestId: "perm-w2",
  options: [
    { optionId: "allow-always", name: "Always allow", kind: "allow_always" as const },
    { optionId: "reject-always", name: "Always deny", kind: "reject_always" as const },
  ],
};

/** A window manager that will not move the widget: every mode change fails. */
const refuseModes = (cmd: string) =>
  cmd === "set_widget_mode" ? { result: Promise.reject({ kind: "window", message: "the window could not be resized" }) } : undefined;

const HEALTH = "add a health check endpoint at slash healthz";
const DONE_SAY = "Added GET /healthz. It answers ok with the version, and the tests pass.";

function turn(): Scenario {
  const s = new CueScript();
  hear(s.wait(600), HEALTH);
  send(s, "you-2", HEALTH, 3);
  s.wait(900).emit({ type: "transcriptAppend", item: newWork("w-2", "turn-2", "Kiro is working") });
  steps(s, "w-2", [
    step("call_w1", "read", "Read src/server.ts", "Reading src/server.ts"),
    step("call_w2", "edit", "Edited src/server.ts", "Adding the /healthz route", { added: 6, removed: 0 }),
  ]);
  s.emit(
    { type: "workStep", workId: "w-2", step: step("call_w3", "execute", "Run npm test", "Running the tests", { status: "waiting_permission", command: "npm test" }) },
    { type: "transcriptAppend", item: { t: "perm", id: "p-w1", requestId: "perm-w1", command: "npm test", state: "waiting", via: null, heard: null, at: minute(2) } },
    { type: "widgetMode", mode: "card" },
    { type: "permission", request: NPM_TEST },
    { type: "phase", phase: "asking", sub: "Kiro is waiting" },
  );
  speak(s.wait(200), "u-w1", "Kiro wants to run npm test. Okay?", { sub: "asking you", tail: 300 });
  hear(s.wait(500), "yes");
  s.wait(200).emit(
    { type: "youCaption", text: "", stableChars: 0, final: true, utteranceId: null },
    { type: "transcriptPatch", id: "p-w1", patch: { t: "perm", state: "approved", via: "voice", heard: "yes" } },
    { type: "permission", request: null },
    { type: "widgetMode", mode: "pill" },
    { type: "reaction", emotion: "happy", ttlMs: 1600 },
  );
  steps(s, "w-2", [step("call_w3", "execute", "Ran npm test", "Running the tests", { command: "npm test", output: "Tests: 44 passed, 44 total" })], 1600);
  s.emit({ type: "transcriptPatch", id: "w-2", patch: { t: "work", state: "done", title: "Kiro worked for 9 s · 3 steps", endedAt: Date.now() } });
  speak(s, "u-w2", DONE_SAY);
  listen(s);
  return w("widget-turn", "A whole turn over the pill", widgetScene("pill"), s, { scene: 31 });
}

function hearing(): CueScript {
  return hear(new CueScript().wait(400), HEALTH);
}

function workingCues(): CueScript {
  const s = new CueScript();
  s.emit({ type: "transcriptAppend", item: newWork("w-2", "turn-2", "Kiro is working") });
  return steps(s, "w-2", [
    step("call_w1", "read", "Read src/server.ts", "Reading src/server.ts"),
    step("call_w2", "edit", "Edited src/server.ts", "Adding the /healthz route"),
    step("call_w3", "execute", "Ran npm test", "Running the tests", { command: "npm test" }),
  ], 1500);
}

function speakingCues(): CueScript {
  const s = new CueScript();
  speak(s.wait(300), "u-w2", DONE_SAY);
  return listen(s, { forMs: speechDuration(DONE_SAY) });
}

const pttSettings: Settings = { ...SESSION_SETTINGS, input: { mode: "ptt", pttKey: null } };
const working = (mode: WidgetMode) => widgetScene(mode, { phase: "working", sub: "Reading src/server.ts" });

const RECORDING = new CueScript();
hear(RECORDING.wait(300), HEALTH, { ptt: true });

const wispSheet = new CueScript();
wispSheet.emit({ type: "wispCaption", utteranceId: "u-sheet", text: DONE_SAY.repeat(6), cut: null }).hot(3_600_000, ttsFrames("u-sheet", DONE_SAY.repeat(6)));

export const scenarios: Scenario[] = [
  turn(),
  w("widget-listening", "The pill listening", widgetScene("pill"), listen(new CueScript()), { scene: 30 }),
  w("widget-hearing", "The pill hearing", widgetScene("pill"), hearing()),
  w("widget-working", "The pill working", working("pill"), workingCues()),
  w("widget-speaking", "The pill speaking", widgetScene("pill"), speakingCues(), { loopAfterMs: 1200 }),
  w("widget-ptt", "The pill in push-to-talk", widgetScene("pill", { mode: "ptt", mic: "ptt-idle", settings: pttSettings })),
  w("widget-voice-off", "The pill while Deepgram isn't answering", widgetScene("pill", { phase: "idle", sub: "typing only", mic: "off" }), new CueScript().emit({ type: "banner", banner: VOICE_OFF_BANNER })),
  w(
    "widget-card-permission",
    "The card asking for permission",
    widgetScene("card", {
      phase: "asking",
      sub: "Kiro is waiting",
      permission: NPM_TEST,
      transcript: [...conv(1), { t: "perm", id: "p-w1", requestId: "perm-w1", command: "npm test", state: "waiting", via: null, heard: null, at: minute(2) }],
    }),
    undefined,
    { onCommand: answerHandler("p-w1") },
  ),
  w(
    "widget-card-risky",
    "The card with a risky request",
    widgetScene("card", {
      phase: "asking",
      sub: "Kiro is waiting",
      permission: permRisky,
      transcript: [...conv(1), { t: "perm", id: "p-risky", requestId: permRisky.requestId, command: permRisky.command ?? "", state: "waiting", via: null, heard: null, at: minute(2) }],
    }),
    undefined,
    { onCommand: answerHandler("p-risky") },
  ),
  w(
    "widget-card-always",
    "The card with only lasting answers",
    widgetScene("card", { phase: "asking", sub: "Kiro is waiting", permission: LASTING }),
    undefined,
    { onCommand: answerHandler("p-w2") },
  ),
  w("widget-mode-refused", "The widget whose window cannot change", widgetScene("card"), undefined, { onCommand: refuseModes }),
  w("widget-card-working", "The card while Kiro works", working("card"), workingCues()),
  w("widget-card-recording", "The card while the key is held", widgetScene("card", { mode: "ptt", mic: "ptt-hold", phase: "recording", settings: pttSettings }), RECORDING),
  w("widget-mini", "The mini widget", widgetScene("mini", { settings: { ...SESSION_SETTINGS, widget: { position: "mini" } } })),
  // The widget page itself at rest; each state above is a scenario of its own.
  { id: "widget-gallery", title: "The widget at rest (each state is its own scenario)", scene: 30, window: "widget", snapshot: widgetScene("pill"), cues: [] },
  { id: "wisp-sheet", title: "Every persona state", scene: 36, page: "/wisp-sheet.html", snapshot: sessionScene(), cues: wispSheet.cues },
];
