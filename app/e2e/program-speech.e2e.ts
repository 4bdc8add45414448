// The whole program when the speech service goes wrong, as a user meets it: murmel-e2e on the private
// sound server with the fake ACP agent and the fake speech service as its own program, scripted
// connection by connection (a route entry answers until the test writes its `until_file`: the outage
// ends when the test says). Chromium on the real main page shows what the user sees: the banner, the
// toasts, the transcript and the phase. Each case checks that the program comes back by itself once the
// service does, that nothing typed or said is lost, and that no text is left saying something untrue.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { LaunchedBrowser } from "./harness";
import { connected, env, fakeAgent, KEY, Mic, missing, OUT, RATE, readLines, Run, sleep, speak, Speaker, spoken, listenRoute, speakRoute, type SpeechRoutes, type Turn, until, openSession, shown, shownUntil as shownUntilIn, type Shown } from "./program-run";

const active = missing.length === 0;
if (!active) console.warn(`speech-service end-to-end test skipped: ${missing.join(", ")} not set (scripts/services with xvfb dbus keyring pulse)`);

const marks = (run: Run, route: string, mark: string) => readLines(run.speechTimeline()).filter((m) => m.route === route && (m.mark as string).startsWith(mark)).length;
const back = (run: Run, what: string) => join(run.dir, `back-${what}`);

describe.runIf(active)("murmel end to end when the speech service goes wrong", () => {
  let run: Run;
  let chrome: LaunchedBrowser;
  let page: Page;
  let speaker: Speaker;
  let name = "";
  const seen: string[] = [];
  const note = async (what: string) => {
    const s = await shown(run, page);
    seen.push(`${what}: ${JSON.stringify(s)}`);
    return s;
  };
  // The fail-over's return in seconds where a case waits for it (re-probes 3 s apart, voice back no
  // sooner than 8 s off the service): the product's minutes are its unit tests' to hold.
  const QUICK_RETURN = "3000,8000";
  async function begin(label: string, turns: Turn[], routes: (run: Run) => SpeechRoutes, speechReturnMs?: string) {
    name = label;
    run = new Run(label);
    const script = routes(run);
    seen.push(`script ${JSON.stringify(script)}`);
    await run.start(fakeAgent, turns, script, { headless: true, debug: true, speechReturnMs });
    ({ chrome, page } = await openSession(run, fakeAgent));
  }
  beforeEach(() => {
    seen.length = 0;
    speaker = new Speaker(env.MRM_TEST_PULSE_SINK!);
  });
  afterEach(async () => {
    try {
      speaker.close();
      await chrome?.close();
      writeFileSync(join(OUT, `speech-${name}-seen.txt`), seen.join("\n") + "\n");
    } finally {
      await run?.finish(`speech-${name}`);
    }
  });

  const said = (text: string) => until(`"${text}" at the agent`, () => fakeAgent.heard(run.dir).prompts.some((p) => p.includes(text)), 60_000);
  const heard = async (what: string, send: () => Promise<unknown>) => {
    const loud0 = speaker.loudSamples;
    await send();
    await until(what, () => speaker.loudSamples > loud0 + RATE / 5, 60_000);
  };
  const type = (text: string) => async () => expect(await run.client!.call("send_text", { text })).toEqual({ ok: null });
  const shownUntil = (what: string, ok: (s: Shown) => boolean, limitMs = 60_000) => shownUntilIn(run, page, what, ok, limitMs);
  const VOICE_OFF = "Voice is off for now";

  it("the recognizer's socket drops and the service stays away: typing works meanwhile, and voice comes back by itself", async () => {
    await begin("stt-outage", [{ say: "Typed and answered while voice was away." }], (r) => ({
      listen: [listenRoute([connected, { op: "stall", ms: 1500 }, { op: "drop" }]), { mode: "refuse", status: 503, body: "{}", until_file: back(r, "listen") }, listenRoute([connected])],
      speak: [speakRoute()],
    }), QUICK_RETURN);
    // The service stays away: the banner says so, and nothing says it is listening.
    const away = await shownUntil("the outage told", (s) => s.banner.includes("Deepgram isn't answering"));
    seen.push(`outage: ${JSON.stringify(away)}`);
    await until("the retries", () => marks(run, "/v2/listen", "refused 503") >= 2, 60_000);
    await note("outage, retried");
    // Typing still reaches the agent, and the reply is still spoken.
    await heard("the reply in the speaker", type("Are you there while voice is away?"));
    await said("while voice is away");
    const during = await note("outage, reply heard");
    expect(during.transcript).toContain("Typed and answered while voice was away.");
    writeFileSync(back(run, "listen"), "");
    // Back by itself once the probes find the service again (two good ones, and the least time off it).
    const after = await shownUntil("voice back", (s) => s.banner === "" && s.phase === "listening" && s.mic === "live");
    seen.push(`back: ${JSON.stringify(after)}`);
  }, 300_000);

  it("the key is refused mid-session: voice says so, typing works, and a saved key brings voice back", async () => {
    const refused = { mode: "refuse", status: 401, dg_error: "INVALID_AUTH", body: '{"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."}' };
    await begin("key-refused", [{ say: "Shown but not spoken." }, { say: "Spoken again with the new key." }], (r) => ({
      listen: [listenRoute([connected, { op: "stall", ms: 1500 }, { op: "drop" }]), { ...refused, until_file: back(r, "key") }, listenRoute([connected])],
      speak: [{ ...refused, until_file: back(r, "key") }, speakRoute()],
    }));
    const off = await shownUntil("the refused key told, the mic off", (s) => s.banner.includes("Deepgram key invalid") && s.mic === "off");
    seen.push(`key refused: ${JSON.stringify(off)}`);
    expect(off.banner).toContain(VOICE_OFF);
    // The replies' side refused too says the reason once, naming both sides.
    expect(off.banner).toMatch(/typing only(, and replies are shown, not spoken,)? until a working key is saved in Settings/);
    expect(off.banner.split("Deepgram key invalid").length).toBe(2);
    // Nothing says it is listening while nothing can hear.
    expect(off.phase).not.toBe("listening");
    // One refusal is the answer: a refused key is not tried again and again.
    const refusals = marks(run, "/v2/listen", "refused 401");
    await type("Is the key still good?")();
    await said("key still good");
    const reply = await shownUntil("the reply shown", (s) => s.transcript.includes("Shown but not spoken."));
    seen.push(`key refused, reply: ${JSON.stringify(reply)}`);
    expect(marks(run, "/v2/listen", "refused 401")).toBe(refusals);
    writeFileSync(back(run, "key"), "");
    expect(await run.client!.call("deepgram_key_set", { key: KEY })).toEqual({ ok: { present: true, last4: KEY.slice(-4) } });
    const again = await shownUntil("voice back with the key", (s) => s.banner === "" && s.phase === "listening" && s.mic === "live");
    seen.push(`key saved again: ${JSON.stringify(again)}`);
    await heard("the next reply in the speaker", type("And now?"));
  }, 300_000);

  it("the service limits the key mid-session: the retries back off, voice goes off saying it comes back, and it does", async () => {
    await begin("rate-limit", [{ say: "Hello." }], (r) => ({
      listen: [listenRoute([connected, { op: "stall", ms: 1500 }, { op: "drop" }]), { mode: "refuse", status: 429, dg_error: "TOO_MANY_REQUESTS", body: '{"err_code":"TOO_MANY_REQUESTS","err_msg":"Too many requests."}', until_file: back(r, "limit") }, listenRoute([connected])],
      speak: [speakRoute()],
    }), QUICK_RETURN);
    await until("the first refusal", () => marks(run, "/v2/listen", "refused 429") >= 1, 60_000);
    // The banner and the microphone come from two actors: the one may be shown a moment before the other.
    const off = await shownUntil("voice off told, the mic off", (s) => s.banner.includes(VOICE_OFF) && s.mic === "off");
    seen.push(`limited: ${JSON.stringify(off)}`);
    expect(off.banner).toContain("voice comes back by itself");
    expect(off.phase).not.toBe("listening");
    // Tried again, but not in a loop.
    await sleep(10_000);
    const n = marks(run, "/v2/listen", "refused 429");
    seen.push(`${n} refusals 10 s after voice went off`);
    expect(n).toBeLessThan(30);
    writeFileSync(back(run, "limit"), "");
    const after = await shownUntil("voice back", (s) => s.banner === "" && s.phase === "listening" && s.mic === "live");
    seen.push(`back: ${JSON.stringify(after)}`);
  }, 300_000);

  it("synthesis alone is limited mid-session: the reply is shown, the banner says spoken replies come back, the user is still heard, and they do", async () => {
    const limited = { mode: "refuse", status: 429, dg_error: "TOO_MANY_REQUESTS", body: '{"err_code":"TOO_MANY_REQUESTS","err_msg":"Too many requests."}' };
    await begin("tts-limited", [{ say: "A reply the service will not voice." }, { say: "A reply heard again." }], (r) => ({
      listen: [listenRoute([connected])],
      speak: [{ ...limited, until_file: back(r, "speak") }, speakRoute()],
    }), QUICK_RETURN);
    await type("Say something.")();
    const off = await shownUntil("spoken replies off", (s) => s.transcript.includes("A reply the service will not voice.") && s.banner.includes("Spoken replies are off for now"));
    seen.push(`limited: ${JSON.stringify(off)}`);
    expect(off.banner).toContain("Deepgram is limiting this key");
    expect(off.banner).toContain("comes back by itself");
    expect(off.banner).not.toContain("isn't answering");
    const listening = await shownUntil("still heard", (s) => s.phase === "listening" && s.mic === "live");
    seen.push(`listening: ${JSON.stringify(listening)}`);
    // Heard, so nothing says typing only: the stage's status says what is off, the dock's line listens.
    await until("the stage's status", async () => (await page.getByText(/replies may not be spoken/i).count()) > 0, 30_000);
    const status = (await page.locator(".mrm-mic-line").allInnerTexts()).join(" ") + " | " + (await page.getByText(/replies may not be spoken/i).allInnerTexts()).join(" ");
    seen.push(`status: ${status}`);
    expect(status).not.toMatch(/typing only/i);
    expect(status).toMatch(/^Listening/);
    // Asked again, but not in a loop: a line's attempt and one move, then the spaced probes.
    await sleep(8_000);
    const n = marks(run, "/v2/speak", "refused 429");
    seen.push(`${n} refusals 8 s after spoken replies went off`);
    expect(n).toBeLessThan(8);
    writeFileSync(back(run, "speak"), "");
    const again = await shownUntil("spoken replies back", (s) => s.banner === "" && s.phase === "listening", 90_000);
    seen.push(`back: ${JSON.stringify(again)}`);
    await heard("the next reply in the speaker", type("And now?"));
  }, 300_000);

  it("the synthesis's first audio never comes in time: the line is said on a fresh socket, nothing is given up or stays speaking, the next reply is heard", async () => {
    await begin("slow-first-byte", [{ say: "A reply whose voice was slow to start." }, { say: "The next reply." }], () => ({
      listen: [listenRoute([connected])],
      speak: [speakRoute({}, [{ op: "stall", ms: 15_000 }]), speakRoute()],
    }));
    const loud0 = speaker.loudSamples;
    await type("Say something slowly.")();
    await shownUntil("the reply shown", (s) => s.transcript.includes("A reply whose voice was slow to start."));
    // The silent socket is left at the line's time limit and the line is said on a fresh one.
    await until("the line in the speaker", () => speaker.loudSamples > loud0 + RATE / 5, 60_000);
    const after = await shownUntil("listening again", (s) => s.phase === "listening");
    seen.push(`said again: ${JSON.stringify(after)}`);
    expect(after.toasts.some((t) => /reply not spoken|reply cut short/i.test(t))).toBe(false);
    await heard("the next reply in the speaker", type("And the next one?"));
  }, 300_000);

  it("the synthesis stalls mid-line, its socket open: the rest is said on a fresh socket, and the next reply is heard", async () => {
    await begin("stall-mid-line", [{ say: "The tests cover the parser, the scheduler and the network layer, each with its own fixtures." }, { say: "The next reply is heard." }], () => ({
      listen: [listenRoute([connected])],
      // The line's first audio, then nothing more on a socket that stays open.
      speak: [speakRoute({}, [{ op: "recv_until", type: "Flush" }, { op: "pcm", bytes: 3840, count: 10 }, { op: "stall", ms: 120_000 }]), speakRoute()],
    }));
    const loud0 = speaker.loudSamples;
    await type("What do the tests cover?")();
    // Its first audio (0.8 s) plays, then the socket goes silent; at the line's time limit
    // the rest is said on a fresh socket: more than its first audio reaches the speaker.
    await until("the rest of the line in the speaker", () => speaker.loudSamples > loud0 + RATE, 60_000);
    const after = await shownUntil("listening again", (s) => s.phase === "listening");
    seen.push(`rest said: ${JSON.stringify(after)}`);
    expect(after.toasts.some((t) => /reply cut short/i.test(t))).toBe(false);
    // The player let the stalled line's socket go: the next reply is not held behind it.
    await heard("the next reply in the speaker", type("And then?"));
    await shownUntil("the next reply over", (s) => s.phase === "listening" && s.transcript.includes("The next reply is heard."));
  }, 300_000);

  it("the synthesis socket drops at a stop: the voice stays on and the next reply is spoken", async () => {
    const LONG = "The tests cover the parser, the scheduler and the network layer, each with its own fixtures, and a few of them start a small server on loopback.";
    await begin("drop-at-stop", [{ say: LONG }, { say: "The next reply is heard." }], () => ({
      listen: [listenRoute([connected])],
      speak: [speakRoute({ synth: { bytes_per_char: 1920, frame_bytes: 3840, frame_gap_ms: 35, drop_on_interrupt: true } }), speakRoute()],
    }));
    await heard("the reply in the speaker", type("What do the tests cover?"));
    expect(await run.client!.call("stop_speaking", {})).toEqual({ ok: null });
    // The service is fine: past the 10 s after which synthesis left in trouble is given up, voice is on.
    await sleep(12_000);
    const later = await note("12 s after the stop");
    expect(later.banner).not.toContain(VOICE_OFF);
    expect(later.banner).not.toContain("isn't answering");
    await heard("the next reply in the speaker", type("And then?"));
  }, 300_000);

  it("the recognizer stalls mid-utterance: the turn is replayed on a new socket and reaches the agent once", async () => {
    const mic = new Mic(env.MRM_TEST_PULSE_MIC_FIFO!);
    try {
      const WHOLE = "please run the tests in the build folder";
      const turn = (event: string, transcript: string) => ({ op: "send", text: JSON.stringify({ type: "TurnInfo", sequence_id: 1, event, turn_index: 0, audio_window_start: 0, audio_window_end: 1, transcript, words: transcript.split(" ").map((word) => ({ word, confidence: 0.97 })), end_of_turn_confidence: 0.2 }) });
      await begin("stt-stall", [{ say: "Running them." }], (r) => ({
        listen: [
          // Hears the start, says so, then neither reads nor answers: the program must notice.
          listenRoute([connected, { op: "hear", after_file: join(r.dir, "speak-0"), max_ms: 700 }, turn("StartOfTurn", "please run"), { op: "stall", ms: 60_000 }, { op: "drop" }]),
          listenRoute([connected, { op: "hear" }, turn("StartOfTurn", WHOLE), turn("EndOfTurn", WHOLE)]),
        ],
        speak: [speakRoute()],
      }));
      await until("the recognizer's connection", () => marks(run, "/v2/listen", "sent Connected") >= 1, 60_000);
      await speak(mic, run.dir, 0, spoken("Please run the tests in the build folder.", run.dir));
      await said(WHOLE);
      await until("a new socket", () => marks(run, "/v2/listen", "sent Connected") >= 2, 60_000);
      const after = await shownUntil("the reply shown", (s) => s.transcript.includes("Running them."));
      seen.push(`after: ${JSON.stringify(after)}`);
      expect(fakeAgent.heard(run.dir).prompts.filter((p) => p.includes(WHOLE))).toHaveLength(1);
      expect(after.transcript.split(WHOLE)).toHaveLength(2);
    } finally {
      mic.close();
    }
  }, 300_000);
});
