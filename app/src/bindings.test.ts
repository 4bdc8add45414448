// Decodes JSON written by the application's own writers (a fixture a C++ test keeps current) with the
// generated bindings: every event variant, the snapshot's payload records and the high-rate frames.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { HotFrame, TranscriptItem, UiEvent } from "./bindings";

type Fixture = { events: UiEvent[]; hot: HotFrame[] };

const fixture: Fixture = JSON.parse(
  readFileSync(resolve(import.meta.dirname, "../../testdata/bindings/records.json"), "utf8"),
);

type Keys<T> = readonly (T extends unknown ? keyof T : never)[];
// The keys each variant has in the bindings; the type check refuses a key the bindings do not know.
const eventKeys: { [K in UiEvent["type"]]: Keys<Extract<UiEvent, { type: K }>> } = {
  snapshot: ["type", "seq", "state"],
  phase: ["type", "seq", "phase", "sub"],
  mic: ["type", "seq", "mic"],
  mode: ["type", "seq", "mode"],
  engine: ["type", "seq", "engine", "reason"],
  conn: ["type", "seq", "conn"],
  youCaption: ["type", "seq", "text", "stableChars", "final"],
  wispCaption: ["type", "seq", "utteranceId", "text", "cut"],
  transcriptAppend: ["type", "seq", "item"],
  transcriptPatch: ["type", "seq", "id", "patch"],
  workStep: ["type", "seq", "workId", "step"],
  workPlan: ["type", "seq", "workId", "plan"],
  permission: ["type", "seq", "request"],
  reaction: ["type", "seq", "emotion", "ttlMs"],
  toast: ["type", "seq", "toast"],
  banner: ["type", "seq", "banner"],
  settings: ["type", "seq", "settings"],
  navigate: ["type", "seq", "screen"],
  widgetMode: ["type", "seq", "mode"],
  transcriptClear: ["type", "seq"],
  agentConfig: ["type", "seq", "options"],
  composerDraft: ["type", "seq", "text", "draft", "revised", "id"],
  connecting: ["type", "seq", "target"],
};

const itemKeys: { [K in TranscriptItem["t"]]: Keys<Extract<TranscriptItem, { t: K }>> } = {
  sys: ["t", "id", "icon", "text", "key", "at"],
  you: ["t", "id", "text", "via", "at"],
  agent: ["t", "id", "say", "sayOrigin", "markdown", "words", "files", "tests", "cut", "streaming", "at"],
  work: ["t", "id", "turnId", "title", "state", "steps", "plan", "startedAt", "endedAt", "cut"],
  perm: ["t", "id", "requestId", "command", "state", "via", "heard", "at"],
};

// A summary per event that only compiles when every variant is handled with its own members.
function summary(e: UiEvent): string {
  switch (e.type) {
    case "snapshot":
      return `${e.state.phase}/${e.state.mic}/${e.state.screen}/${e.state.transcript.length}`;
    case "phase":
      return `${e.phase}:${e.sub}`;
    case "mic":
      return e.mic;
    case "mode":
      return e.mode;
    case "engine":
      return `${e.engine.stt}+${e.engine.tts}@${e.engine.latencyMs}:${e.reason}`;
    case "conn":
      return String(e.conn?.agent ?? null);
    case "youCaption":
      return `${e.text.slice(e.stableChars)}:${e.final}`;
    case "wispCaption":
      return `${e.utteranceId}:${e.cut?.atWord}`;
    case "transcriptAppend":
      return `${e.item.t}:${e.item.id}`;
    case "transcriptPatch":
      return e.patch.t === "agent" ? `${e.id}+${e.patch.markdownAppend}` : e.id;
    case "workStep":
      return `${e.workId}:${e.step.kind}:${e.step.status}:${e.step.diffs?.[0]?.oldText}`;
    case "workPlan":
      return e.plan.map((p) => `${p.content}=${p.status}`).join(",");
    case "permission":
      return `${e.request?.requestId}:${e.request?.options[0]?.kind}:${e.request?.risky}`;
    case "reaction":
      return `${e.emotion}/${e.ttlMs}`;
    case "toast":
      return `${e.toast.tone}:${e.toast.title}:${e.toast.key}`;
    case "banner":
      return `${e.banner?.actions[0]?.label}`;
    case "settings":
      return `v${e.settings.schemaVersion}`;
    case "navigate":
      return e.screen;
    case "widgetMode":
      return e.mode;
    case "transcriptClear":
      return "clear";
    case "agentConfig":
      return e.options.map((o) => `${o.kind}=${o.current}(${o.values[0]?.group})`).join(",");
    case "composerDraft":
      return `${e.id}#${e.draft}:${e.text}:${e.revised}`;
    case "connecting":
      return `${e.target?.way}:${e.target?.agentLabel}:${e.target?.route}:${e.target?.sessionId}`;
    default: {
      const unhandled: never = e;
      return unhandled;
    }
  }
}

describe("generated bindings", () => {
  it("decode one of every event the application writes, with exactly the bindings' keys", () => {
    const types = fixture.events.map((e) => e.type);
    expect(new Set(types)).toEqual(new Set(Object.keys(eventKeys)));
    for (const e of fixture.events) {
      expect(Object.keys(e), e.type).toEqual(eventKeys[e.type]);
      expect(typeof e.seq).toBe("number");
    }
    expect(fixture.events.map(summary)).toEqual([
      "asking/ptt-idle/session/5",
      "working:2 steps",
      "live",
      "handsfree",
      "Flux+Aura@120:offline",
      "null",
      "un:false",
      "u4:1",
      "agent:a1",
      "a1+ more",
      "w1:edit:completed:null",
      "edit=in_progress",
      "7:allow_once:true",
      "happy/1500",
      "amber:Heads up:null",
      "Retry",
      "v1",
      "settings",
      "mini",
      "clear",
      "model=openrouter/x(openrouter)",
      '5#4:fix the "build":now fix the "build"',
      "attach:OpenCode:server-api:ses-2",
    ]);
  });

  it("decode the snapshot's transcript items and payload records", () => {
    const snap = fixture.events.find((e): e is Extract<UiEvent, { type: "snapshot" }> => e.type === "snapshot");
    expect(snap).toBeDefined();
    const state = snap!.state;
    for (const item of state.transcript) expect(Object.keys(item), item.t).toEqual(itemKeys[item.t]);
    const work = state.transcript.find((i): i is Extract<TranscriptItem, { t: "work" }> => i.t === "work");
    // Times beyond 32 bits arrive as plain numbers.
    expect(work?.startedAt).toBe(1765900000123);
    expect(work && work.endedAt! - work.startedAt).toBe(5000);
    expect(state.youCaption?.final).toBe(true);
    expect(state.widgetMode).toBe("card");
    expect(state.conn?.how).toBe("native-acp");
    expect(state.connecting).toEqual({ agent: "kiro", agentLabel: "Kiro", way: "resume", folder: "/src", sessionId: "sess-1", route: null, continueChat: true });
    expect(state.permission?.options.map((o) => o.optionId)).toEqual(["allow"]);
    expect(state.composer).toEqual([
      { id: 3, text: "fix the", draft: null, revised: null },
      { id: 4, text: "build", draft: 2, revised: "fix the build" },
    ]);
    expect(typeof state.settings.schemaVersion).toBe("number");
  });

  it("decode high-rate frames with and without playback", () => {
    const [quiet, speaking] = fixture.hot;
    expect(quiet).toEqual({ micLevel: 0, ttsLevel: 0, tts: null });
    expect(speaking?.tts?.wordStartsMs).toEqual([0, 320]);
    expect(speaking?.micLevel).toBe(0.25);
  });
});
