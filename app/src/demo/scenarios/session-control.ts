import type { Scenario } from "../scenario";
import { CueScript } from "../script";
import { speechDuration, ttsFrames } from "../frames";
import { minute, SESSION_SETTINGS, sessionScene } from "../scenes";
import { conv, hear, listen, newWork, SAY5, SAY6, SAYL, send, speak, step, steps, STOPPED } from "./session-story";

const base = () => sessionScene({ transcript: conv(2) });

function bargeIn(): Scenario {
  const s = new CueScript();
  const cutAt = 10;
  const starts = ttsFrames("u7", SAYL);
  const cutMs = Math.round((cutAt / 2.7) * 1000) + 100;
  s.wait(400)
    .emit(
      { type: "transcriptAppend", item: { t: "agent", id: "a-3", say: SAYL, sayOrigin: "say-tag", markdown: SAYL, cut: false, streaming: false, at: minute(4) } },
      { type: "phase", phase: "speaking", sub: null },
      { type: "wispCaption", utteranceId: "u7", text: SAYL, cut: null },
    )
    .hot(cutMs, starts)
    .wait(cutMs)
    .emit(
      { type: "wispCaption", utteranceId: "u7", text: SAYL, cut: { atWord: cutAt } },
      { type: "transcriptPatch", id: "a-3", patch: { t: "agent", cut: true } },
      { type: "reaction", emotion: "surprised", ttlMs: 1200 },
    )
    .frame({ micLevel: 0.5, ttsLevel: 0, tts: null });
  hear(s.wait(200), "actually make it ten attempts");
  send(s, "you-3", "actually make it ten attempts", 4);
  s.wait(600).emit({ type: "wispCaption", utteranceId: "u7", text: "", cut: null });
  listen(s);
  return { id: "session-barge-in", title: "The user talks over Wisp", scene: 17, snapshot: base(), cues: s.cues, loopAfterMs: 1500 };
}

function stop(): Scenario {
  const s = new CueScript();
  s.emit({ type: "transcriptAppend", item: newWork("w-3", "turn-3", "Kiro is working") });
  const running = step("s3-1", "edit", "Edited src/routes/auth.ts", "Editing src/routes/auth.ts", { status: "in_progress" });
  s.wait(300).emit({ type: "workStep", workId: "w-3", step: running }, { type: "phase", phase: "working", sub: running.now ?? null });
  hear(s.wait(1200), "Stop, cancel that.");
  s.wait(200).emit(
    { type: "workStep", workId: "w-3", step: { ...running, status: "cancelled" } },
    { type: "transcriptPatch", id: "w-3", patch: { t: "work", state: "cancel", title: "Stopped", endedAt: minute(4) } },
    { type: "youCaption", text: "", stableChars: 0, final: true, utteranceId: null },
    { type: "reaction", emotion: "surprised", ttlMs: 1500 },
  );
  speak(s.wait(300), "u8", STOPPED);
  s.emit({ type: "transcriptAppend", item: { t: "agent", id: "a-stop", say: STOPPED, sayOrigin: "local", markdown: null, at: minute(4) } });
  listen(s);
  return { id: "session-stop", title: "The user stops a running turn", scene: 18, snapshot: base(), cues: s.cues, loopAfterMs: 1500 };
}

function typing(): Scenario {
  const s = new CueScript();
  s.wait(600).emit({ type: "mic", mic: "paused" }, { type: "phase", phase: "idle", sub: "paused while you type" });
  s.wait(2400);
  send(s, "you-3", "rename handleLogin to loginHandler everywhere", 4, { via: "typed" });
  s.wait(800).emit({ type: "transcriptAppend", item: newWork("w-3", "turn-3", "Kiro is working") });
  steps(s, "w-3", [
    step("t-1", "edit", "Edited src/routes/auth.ts", "Editing src/routes/auth.ts", { added: 1, removed: 1 }),
    step("t-2", "edit", "Edited src/server.ts", "Editing src/server.ts", { added: 1, removed: 1 }),
  ]);
  s.emit({ type: "transcriptPatch", id: "w-3", patch: { t: "work", state: "done", title: "Kiro worked for 3 s · 2 steps", endedAt: minute(4) } });
  s.emit({ type: "transcriptAppend", item: { t: "agent", id: "a-3", say: SAY5, sayOrigin: "say-tag", markdown: `<say>${SAY5}</say>`, files: 2, at: minute(4) } });
  speak(s, "u9", SAY5);
  listen(s);
  return { id: "session-typing", title: "Typing pauses the microphone", scene: 19, snapshot: base(), cues: s.cues };
}

function ptt(): Scenario {
  const s = new CueScript();
  s.wait(800).emit(
    { type: "mode", mode: "ptt" },
    { type: "mic", mic: "ptt-idle" },
    { type: "settings", settings: { ...SESSION_SETTINGS, input: { mode: "ptt", pttKey: null } } },
    { type: "toast", toast: { id: "mode", tone: "brand", icon: "mic", title: "Push-to-talk on", text: "Hold Right Alt to talk.", ttlMs: null, key: null } },
    { type: "phase", phase: "listening", sub: "hold Right Alt to talk" },
  );
  return { id: "session-ptt", title: "Switch to push-to-talk", scene: 20, snapshot: base(), cues: s.cues };
}

function pttHold(): Scenario {
  const s = new CueScript();
  const q = "what port does the dev server use";
  s.wait(600).emit({ type: "mic", mic: "ptt-hold" });
  hear(s, q, { ptt: true });
  send(s, "you-3", q, 4, { ptt: true });
  s.wait(900).emit({ type: "transcriptAppend", item: { t: "agent", id: "a-3", say: SAY6, sayOrigin: "say-tag", markdown: `<say>${SAY6}</say>`, at: minute(4) } });
  speak(s, "u10", SAY6);
  listen(s, { ptt: true, forMs: speechDuration(SAY6) });
  return {
    id: "session-ptt-hold",
    title: "Holding the key for a quick question",
    scene: 21,
    snapshot: sessionScene({ transcript: conv(2), mode: "ptt", mic: "ptt-idle", settings: { ...SESSION_SETTINGS, input: { mode: "ptt", pttKey: null } } }),
    cues: s.cues,
    loopAfterMs: 1000,
  };
}

export const scenarios: Scenario[] = [
  bargeIn(),
  stop(),
  typing(),
  ptt(),
  pttHold(),
  {
    id: "session-muted",
    title: "The microphone is muted",
    scene: 22,
    snapshot: base(),
    cues: [{ at: 800, kind: "event", event: { type: "mic", mic: "muted" } }],
  },
];
