import type { Banner, TranscriptItem } from "../../types/records";
import type { Scenario, ScenarioControl } from "../scenario";
import { CueScript } from "../script";
import { SPEECH_TROUBLE_BANNER } from "../../store/session";
import { ENGINE, KIRO_CONN, minute, sessionScene } from "../scenes";
import { BYE, conv, CRASH_Q, hear, listen, newWork, NOW, send, speak, step } from "./session-story";

const base = () => sessionScene({ transcript: conv(2) });

export const VOICE_BACK_MS = 6000;

// As the application has it: this build has no on-device voice, so a speech service that stops
// answering leaves typing only, said in the voice banner, until Deepgram answers again.
export const VOICE_OFF_BANNER: Banner = {
  title: "Voice is off for now",
  text: "Deepgram isn't answering — typing only for now; voice comes back by itself once Deepgram answers",
  actions: [],
  key: SPEECH_TROUBLE_BANNER,
};

function voiceOff(): Scenario {
  const s = new CueScript();
  s.wait(800).emit(
    { type: "banner", banner: VOICE_OFF_BANNER },
    { type: "phase", phase: "idle", sub: "typing only" },
    { type: "mic", mic: "off" },
  );
  s.wait(VOICE_BACK_MS).emit(
    { type: "banner", banner: null },
    { type: "engine", engine: ENGINE, reason: "Speech recognition: Deepgram is back" },
    { type: "phase", phase: "listening", sub: null },
    { type: "mic", mic: "live" },
  );
  listen(s);
  return { id: "session-voice-off", title: "The speech service stops answering and comes back", scene: 23, snapshot: base(), cues: s.cues };
}

const CRASH_BANNER: Banner = {
  title: "Kiro CLI stopped",
  text: "The agent exited with code 1. Your conversation is saved.",
  actions: [
    { id: "restart", label: "Restart Kiro CLI" },
    { id: "openLog", label: "Open log" },
  ],
  key: null,
};

const crashedItem: TranscriptItem = { t: "sys", id: "sys-crash", icon: "alert", text: "Kiro CLI exited unexpectedly (code 1)", key: null, at: minute(4) };

function resumeEvents(ctl: ScenarioControl): void {
  ctl.emit({ type: "banner", banner: null });
  ctl.emit({ type: "phase", phase: "restarting", sub: "spawn" });
  ctl.later(1200, () => {
    ctl.emit({ type: "conn", conn: KIRO_CONN });
    ctl.emit({ type: "transcriptAppend", item: { t: "sys", id: "sys-resume", icon: "refresh", text: "Resumed the session with Kiro CLI", key: null, at: minute(5) } });
    ctl.emit({ type: "reaction", emotion: "happy", ttlMs: 1400 });
    ctl.emit({ type: "phase", phase: "listening", sub: null });
    ctl.emit({ type: "mic", mic: "live" });
  });
}

function troubleCommands(cmd: string, _args: Record<string, unknown>, ctl: ScenarioControl) {
  if (cmd === "restart_agent") {
    resumeEvents(ctl);
    return { result: null };
  }
  if (cmd === "open_log") return { result: null };
  return undefined;
}

const offlineSnapshot = () =>
  sessionScene({ phase: "offline", sub: "Kiro CLI stopped", mic: "off", conn: { ...KIRO_CONN, dot: "err" }, transcript: [...conv(2), crashedItem] });

function crashed(): Scenario {
  const s = new CueScript();
  s.wait(600).emit(
    { type: "conn", conn: { ...KIRO_CONN, dot: "err" } },
    { type: "banner", banner: CRASH_BANNER },
    { type: "transcriptAppend", item: crashedItem },
    { type: "phase", phase: "offline", sub: "Kiro CLI stopped" },
  );
  speak(s.wait(600), "u11", CRASH_Q, { phase: "kept" });
  hear(s.wait(400), "Yes, restart it.", { phase: "kept" });
  s.wait(200).emit(
    { type: "youCaption", text: "", stableChars: 0, final: true, utteranceId: null },
    { type: "banner", banner: null },
    { type: "phase", phase: "restarting", sub: "spawn" },
  );
  s.wait(1200).emit(
    { type: "conn", conn: KIRO_CONN },
    { type: "transcriptAppend", item: { t: "sys", id: "sys-resume", icon: "refresh", text: "Resumed the session with Kiro CLI", key: null, at: minute(5) } },
    { type: "reaction", emotion: "happy", ttlMs: 1400 },
  );
  listen(s);
  return { id: "session-crashed", title: "The agent exits and is restarted by voice", scene: 24, snapshot: base(), cues: s.cues, onCommand: troubleCommands };
}

function ended(): Scenario {
  const s = new CueScript();
  s.wait(400).emit({ type: "transcriptAppend", item: { t: "agent", id: "a-bye", say: BYE, sayOrigin: "local", markdown: null, at: minute(5) } });
  speak(s, "u12", BYE);
  s.emit({ type: "reaction", emotion: "waving", ttlMs: 2000 }).wait(1200).emit(
    { type: "conn", conn: null },
    { type: "phase", phase: "ended", sub: null },
    { type: "mic", mic: "off" },
    { type: "navigate", screen: "ended" },
  );
  return { id: "session-ended", title: "Goodbye and the ended screen", scene: 25, snapshot: base(), cues: s.cues };
}

function longTranscript(): TranscriptItem[] {
  const items = conv(2);
  for (let i = 0; i < 12; i++) {
    const n = i + 3;
    items.push({ t: "you", id: `you-${n}`, text: `Follow-up number ${n}: tidy up the ${["routes", "tests", "docs", "types"][i % 4]}.`, via: i % 3 === 0 ? "typed" : "voice", at: minute(3 + 2 * i) });
    if (i % 2 === 1) {
      items.push({
        ...newWork(`w-${n}`, `turn-${n}`, `Kiro worked for ${4 + i} s · 2 steps`),
        state: "done",
        steps: [step(`w${n}-1`, "read", "Read src/routes/auth.ts", "Reading src/routes/auth.ts"), step(`w${n}-2`, "edit", "Edited src/routes/auth.ts", "Editing src/routes/auth.ts", { added: 3, removed: 1 })],
        startedAt: NOW - (12 - i) * 120_000,
        endedAt: NOW - (12 - i) * 120_000 + 9000,
      });
    }
    items.push({ t: "agent", id: `a-${n}`, say: `Done with follow-up ${n}.`, sayOrigin: "floor", markdown: `Done with follow-up ${n}. Nothing else changed.`, words: 6, at: minute(4 + 2 * i) });
  }
  return items;
}

function transcript(): Scenario {
  const s = new CueScript();
  const q = "summarise what we changed today";
  hear(s.wait(600), q);
  send(s, "you-99", q, 40);
  return { id: "session-transcript", title: "A long transcript and one new prompt", snapshot: sessionScene({ transcript: longTranscript() }), cues: s.cues };
}

export const scenarios: Scenario[] = [
  voiceOff(),
  {
    id: "session-offline-engine",
    title: "Typing only while Deepgram isn't answering",
    scene: 23,
    snapshot: sessionScene({ transcript: conv(2), phase: "idle", sub: "typing only", mic: "off" }),
    cues: [{ at: 0, kind: "event", event: { type: "banner", banner: VOICE_OFF_BANNER } }],
  },
  crashed(),
  {
    id: "session-error-banner",
    title: "Offline with the restart banner",
    scene: 24,
    snapshot: offlineSnapshot(),
    cues: [{ at: 0, kind: "event", event: { type: "banner", banner: CRASH_BANNER } }],
    onCommand: troubleCommands,
  },
  ended(),
  transcript(),
];
