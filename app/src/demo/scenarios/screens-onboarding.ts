import type { CmdError, PackStatus } from "../../types/records";
import type { Scenario, ScenarioControl } from "../scenario";
import { CueScript } from "../script";
import { IDLE_FRAME_MS, QUIET, speakingMicFrames, speechDuration, ttsFrames } from "../frames";
import { onboardingScene } from "../scenes";

const delayed = (ctl: ScenarioControl, ms: number, value: unknown) =>
  new Promise((ok) => ctl.later(ms, () => ok(value)));

// This build has no local voice packs: the status lists none and an install is refused, as the
// application answers.
const NO_PACKS: PackStatus = { packs: [], freeMb: null };
const NO_PACK_INSTALL = { kind: "invalid", message: "local voice packs are not installed in this build" } satisfies CmdError;

/** The engine step's commands, with a stored key that tests ok or with none. */
function engineCommands(stored: boolean) {
  return (cmd: string, _args: Record<string, unknown>, ctl: ScenarioControl) => {
    switch (cmd) {
      case "deepgram_key_status":
        return { result: stored ? { present: true, last4: "7f3a" } : { present: false, last4: null } };
      case "deepgram_key_test":
        return stored
          ? { result: delayed(ctl, 1400, { outcome: "ok", status: 200, latencyMs: 142, message: null, last4: "7f3a" }) }
          : { result: { outcome: "noKey", status: null, latencyMs: null, message: "No Deepgram key saved", last4: null } };
      case "pack_install":
        return { result: Promise.reject(NO_PACK_INSTALL) };
      case "pack_status":
        return { result: NO_PACKS };
      default:
        return undefined;
    }
  };
}

function splash(): Scenario {
  const s = new CueScript();
  s.wait(500)
    .emit({ type: "reaction", emotion: "surprised", ttlMs: 500 })
    .wait(3200)
    .emit({ type: "phase", phase: "onboarding", sub: null }, { type: "navigate", screen: "onboarding" });
  return {
    id: "splash",
    title: "Splash, then onboarding",
    scene: 1,
    snapshot: onboardingScene({ phase: "splash", screen: "splash" }),
    cues: s.cues,
    loopAfterMs: 4000,
    onCommand(cmd, _args, ctl) {
      if (cmd === "deepgram_key_status") return { result: delayed(ctl, 300, { present: false, last4: null }) };
      if (cmd === "list_attachable") return { result: delayed(ctl, 700, []) };
      if (cmd === "audio_devices")
        return { result: delayed(ctl, 900, { inputs: [{ id: "input:usb", name: "USB microphone", isDefault: true, bluetooth: false }], outputs: [] }) };
      return undefined;
    },
  };
}

function micStep(): Scenario {
  const s = new CueScript();
  s.hot(800, () => QUIET, IDLE_FRAME_MS).wait(800).hot(2200, speakingMicFrames()).wait(2200).hot(3_600_000, () => QUIET, IDLE_FRAME_MS);
  return { id: "onboarding-mic", title: "Onboarding: the microphone hears you", scene: 3, page: "/index.html?step=1", snapshot: onboardingScene(), cues: s.cues };
}

const PREVIEW =
  "Hi, I'm Kit. I'll read you what Kiro is doing, ask before anything risky happens, and keep it short while you work.";

function voiceStep(): Scenario {
  const s = new CueScript();
  s.wait(300).hot(speechDuration(PREVIEW), ttsFrames("u-preview", PREVIEW));
  return { id: "onboarding-voice", title: "Onboarding: a voice preview plays", scene: 6, page: "/index.html?step=4", snapshot: onboardingScene(), cues: s.cues };
}

export const scenarios: Scenario[] = [
  splash(),
  { id: "onboarding-welcome", title: "Onboarding: welcome", scene: 2, page: "/index.html?step=0", snapshot: onboardingScene(), cues: [] },
  { id: "onboarding-agents", title: "Onboarding: agents", scene: 5, page: "/index.html?step=3", snapshot: onboardingScene(), cues: [] },
  micStep(),
  {
    id: "onboarding-engine",
    title: "Onboarding: speech engine with a stored key",
    scene: 4,
    page: "/index.html?step=2",
    snapshot: onboardingScene(),
    cues: [],
    onCommand: engineCommands(true),
  },
  {
    id: "onboarding-engine-no-key",
    title: "Onboarding: speech engine without a key (no offline pack in this build)",
    scene: 4,
    page: "/index.html?step=2",
    snapshot: onboardingScene(),
    cues: [],
    onCommand: engineCommands(false),
  },
  voiceStep(),
];
