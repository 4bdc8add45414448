import { describe, expect, it } from "vitest";
import { clockTime, elapsedClock, plural, relativeTime } from "./format";
import { Texts, dockHint, dockMicLabel, textAt } from "./texts";

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);
const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;

describe("plural", () => {
  it.each([
    [1, "file", "files", "1 file"],
    [0, "file", "files", "0 files"],
    [2, "step", "steps", "2 steps"],
    [1, "step", "steps", "1 step"],
    [1.5, "word", "words", "1.5 words"],
  ])("%s %s/%s → %s", (n, one, many, want) => {
    expect(plural(n, one, many)).toBe(want);
  });
});

describe("relativeTime", () => {
  it.each([
    [0, "now"],
    [-44 * SEC, "now"],
    [44 * SEC, "now"],
    [-45 * SEC, "1 minute ago"],
    [-44.4 * SEC, "now"],
    [3 * HOUR, "in 3 hours"],
    [-59 * MIN, "59 minutes ago"],
    [-2 * HOUR, "2 hours ago"],
    // Halves round upwards: −1.5 h is −1, −1.5 days is yesterday, +1.5 days is in 2 days.
    [-90 * MIN, "1 hour ago"],
    [-36 * HOUR, "yesterday"],
    [36 * HOUR, "in 2 days"],
    [-5 * 24 * HOUR, "5 days ago"],
  ])("%s ms → %s", (offset, want) => {
    expect(relativeTime(NOW + offset, NOW)).toBe(want);
  });
});

describe("clockTime", () => {
  it.each([
    [15, 7, "3:07 PM"],
    [0, 0, "12:00 AM"],
    [9, 30, "9:30 AM"],
  ])("%s:%s → %s", (h, m, want) => {
    const t = new Date(2026, 0, 2, h, m).getTime();
    // Newer ICU data puts a narrow no-break space before the day period.
    expect(clockTime(t).replace(/\s/gu, " ")).toBe(want);
  });
});

describe("elapsedClock", () => {
  it.each([
    [-5, "0:00"],
    [0, "0:00"],
    [999, "0:00"],
    [61_999, "1:01"],
    [HOUR + 2 * MIN + 5 * SEC, "62:05"],
    [Number.NaN, "0:00"],
  ])("%s ms → %s", (ms, want) => {
    expect(elapsedClock(ms)).toBe(want);
  });
});

describe("texts with values", () => {
  it.each([
    [4, "Hi there, night owl"],
    [0, "Hi there, night owl"],
    [5, "Good morning"],
    [11, "Good morning"],
    [12, "Good afternoon"],
    [17, "Good afternoon"],
    [18, "Good evening"],
    [23, "Good evening"],
  ])("greeting at hour %s is %s", (hour, want) => {
    expect(Texts.home.greeting(hour)).toBe(want);
  });

  it("fills the value texts as their rows say", () => {
    const t = Texts;
    const cases: [string, string][] = [
      [t.settings.voice.floor.value(1), "1 sentence"],
      [t.settings.voice.floor.value(2), "2 sentences"],
      [t.session.work.summary(3, 0), "3 steps"],
      [t.session.work.summary(1, 2), "1 step · 2 files changed"],
      [t.settings.voice.order.connected(), "Connected"],
      [t.settings.voice.order.connected(84), "Connected · 84 ms"],
      [t.settings.listen.patience.value(0.7), "0.70"],
      [t.session.agent.fullReply(1), "Full reply · 1 word"],
      [t.common.engine.deepgram("Deepgram Flux", "Flux TTS"), "Deepgram · Flux + Flux TTS"],
      [t.common.ticker.steps(1, "run"), "1 step · running"],
      [t.common.ticker.steps(4, "cancel"), "4 steps · cancelled"],
      [t.common.ticker.mode("ptt"), "mode · push-to-talk"],
      [t.common.ticker.mode("handsfree"), "mode · hands-free"],
      [t.onboarding.engine.verified(null), "Verified · Flux · — ms"],
      [t.onboarding.engine.regionAuto("us"), "Auto · us"],
      [t.onboarding.engine.regionAuto("eu", 41), "Auto · eu · 41 ms"],
      [t.onboarding.engine.pack.freeSpace(3584), "4 GB free"],
      [t.widget.mini("Listening"), "murmel: listening. Expand"],
      [t.widget.mini(""), "murmel: idle. Expand"],
      [t.session.perm.approvedVia("voice"), "Approved by voice"],
      [t.session.perm.deniedVia(null), "Denied by click"],
      [t.common.titlebar.build.tooltip({ version: "0.1.7", commit: "abc1234" }), "murmel 0.1.7\nBuild abc1234"],
      [dockMicLabel("ptt-idle", "F9"), "Hold F9 to talk"],
      [dockMicLabel("muted", "F9"), "Microphone muted. Click to unmute"],
      [dockHint("live", "F9", "Deepgram Flux"), "Listening · Deepgram Flux"],
      [dockHint("ptt-hold", "F9", "x"), "Recording · release to send"],
      [
        t.common.titlebar.build.tooltip({ version: "0.1.7", commit: "abc", built: "2026-06-01 10:00", path: "/opt/murmel" }),
        "murmel 0.1.7\nBuild abc, 2026-06-01 10:00 UTC\n/opt/murmel",
      ],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });

  it("addresses leaves by dot-separated keys, values spelled as the records spell them", () => {
    expect(textAt("common.status.listening")).toBe("Listening");
    expect(textAt("common.status.idle")).toBe("");
    expect(textAt("home.attach.remedy.busyElsewhere.hint")).toBe(
      "I'm already connected to a different session. Disconnect first.",
    );
    expect(textAt("common.how.ide-hook")).toBe("Kiro IDE · hook");
    expect(textAt("onboarding.splash.checks.1")).toBe("Looking for agents (Kiro CLI, OpenCode)");
    expect(textAt("onboarding.engine.pack.items.0.sizeMb")).toBe(132);
    expect(textAt("onboarding.welcome.features.2.icon")).toBe("term");
    expect(textAt("no.such.key")).toBeUndefined();
  });

  it("promises no on-device voice where the voice settings and setup describe it", () => {
    const leads = ["settings.voice.lead", "onboarding.engine.noPack.lead", "onboarding.engine.noPack.withoutDeepgramNote"];
    for (const key of leads) {
      expect(typeof textAt(key), key).toBe("string");
      expect(textAt(key), key).not.toMatch(/on-device models|take over|switches to/);
    }
    expect(textAt("settings.voice.lead")).toContain("no on-device voice");
  });

  // What a build without a pack shows in place of the on-device promises: each names what happens.
  it.each([
    ["settings.voice.engineMode.noPackDesc", /typing only/],
    ["settings.voice.order.localPack.noPackDetail", /not available in this build/],
    ["settings.voice.offlineEngine.noPackDesc", /Not available in this build/],
    ["settings.privacy.noPack.sendText", /no on-device voice, so you then type/],
    ["settings.privacy.noPack.onDeviceDesc", /you type/],
    ["onboarding.splash.checks.2", /microphone/],
  ])("%s says what really happens", (key, want) => {
    expect(textAt(key)).toMatch(want);
    expect(textAt(key)).not.toMatch(/needs the offline pack|download|voice pack|always available/i);
  });

  it("says the PATH switch links mrm, the program it makes available, not murmel", () => {
    expect(textAt("settings.agents.mrmPath.desc")).toContain("Links mrm into ~/.local/bin");
  });

  it("names no operating system the user does not run", () => {
    const found: string[] = [];
    const walk = (node: unknown, key: string) => {
      if (typeof node === "string") {
        if (/Windows|Credential Manager|C:\\/.test(node)) found.push(`${key}: ${node}`);
      } else if (typeof node === "function") {
        let out = "";
        try {
          out = String((node as (...a: unknown[]) => unknown)("x", "y"));
        } catch {
          out = String((node as (...a: unknown[]) => unknown)(1, 2));
        }
        if (/Windows|C:\\/.test(out)) found.push(`${key}(): ${out}`);
      } else if (node && typeof node === "object") {
        for (const [k, v] of Object.entries(node)) walk(v, key ? `${key}.${k}` : k);
      }
    };
    walk(Texts, "");
    expect(found).toEqual([]);
  });
});
