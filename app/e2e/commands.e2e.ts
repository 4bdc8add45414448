// The commands called from a real page through the desktop shell (murmel-page-server: the C++
// server, hub, settings and session actors, the keyring and the voice rules), with the key test
// against a loopback stub of Deepgram's project list. Runs when MRM_PAGE_SERVER names the program;
// the key rows need a Secret Service (scripts/services with dbus keyring).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawn, type ChildProcessByStdio } from "node:child_process";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Readable, Writable } from "node:stream";
import { createInterface } from "node:readline";
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { launchChromium, type LaunchedBrowser } from "./harness";

const program = process.env.MRM_PAGE_SERVER;

interface Served {
  origin: string;
  main: string;
  widget: string;
  home: string;
}

let server: ChildProcessByStdio<Writable, Readable, null>;
let served: Served;
let chrome: LaunchedBrowser;
let stub: Server;
const seen: { url?: string; auth?: string }[] = [];

/** Deepgram's project list: "Token dg_http_<status>_…" answers with that status; "dg_slow_…" never answers. */
function startStub(): Promise<string> {
  stub = createServer((req, res) => {
    const auth = req.headers.authorization ?? "";
    // The region probe asks without a key: any answer is a measurement.
    if (auth === "") {
      res.writeHead(401, { "content-type": "application/json" });
      res.end("{}");
      return;
    }
    seen.push({ url: req.url, auth });
    const m = /^Token dg_http_(\d{3})_/.exec(auth);
    if (m) {
      res.writeHead(Number(m[1]), { "content-type": "application/json" });
      res.end("{}");
    }
    // Anything else is left hanging until the client gives up.
  });
  return new Promise((ok) =>
    stub.listen(0, "127.0.0.1", () => ok(`http://127.0.0.1:${(stub.address() as AddressInfo).port}`)),
  );
}

/** Opens a page of the shell and calls the commands from inside it, one after another. */
async function callFrom(page: Page, token: string, calls: [string, unknown][]): Promise<unknown[]> {
  return page.evaluate(
    ([origin, t, list]) =>
      new Promise<unknown[]>((done) => {
        const ws = new WebSocket(origin.replace("http", "ws") + "/ipc");
        const out: unknown[] = [];
        const send = () => {
          const [cmd, args] = list[out.length];
          ws.send(JSON.stringify({ id: out.length + 1, cmd, args }));
        };
        ws.onopen = () => {
          ws.send(JSON.stringify({ auth: t }));
          send();
        };
        ws.onmessage = (m) => {
          const msg = JSON.parse(String(m.data)) as { id?: number; ok?: unknown; err?: unknown };
          if (msg.id !== out.length + 1) return;
          out.push("ok" in msg ? { ok: msg.ok } : { err: msg.err });
          if (out.length === list.length) {
            ws.close();
            done(out);
          } else send();
        };
      }),
    [served.origin, token, calls] as [string, string, [string, unknown][]],
  );
}

async function open(path: string, token: string): Promise<Page> {
  const page = await chrome.browser.newPage();
  await page.addInitScript(
    ([origin, t]) => {
      (window as unknown as Record<string, unknown>).__MURMEL_SHELL__ = { origin, token: t };
    },
    [served.origin, token],
  );
  await page.goto(`${served.origin}${path}`);
  await page.locator('#root[data-bridge="shell"]').waitFor({ state: "attached" });
  return page;
}

const invalidArgs = (key: string, cmd: string, reason: string) =>
  `invalid args \`${key}\` for command \`${cmd}\`: ${reason}`;
const err = (kind: string, message: string) => ({ err: { kind, message } });
const keyResult = (outcome: string, status: number | null, message: string, last4: string | null) => ({
  ok: { outcome, status, latencyMs: expect.any(Number), message, last4 },
});

describe.runIf(program)("the commands from a page in the desktop shell", () => {
  beforeAll(async () => {
    const base = await startStub();
    server = spawn(program!, ["--deepgram-base", base, "--key-test-limit-ms", "1500", "--probe-base", base], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    const lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
    served = JSON.parse((await lines.next()).value as string) as Served;
    chrome = await launchChromium();
  });
  afterAll(async () => {
    await chrome?.close();
    server?.stdin.end("quit\n");
    stub?.close();
  });

  it("answers each command with its result, its error record or the frame's refusal", async () => {
    const main = await open("/index.html", served.main);
    const rows: [string, unknown, unknown][] = [
      // The frame: unreadable arguments are one string.
      ["deepgram_key_set", {}, { err: invalidArgs("key", "deepgram_key_set", "command deepgram_key_set missing required key key") }],
      ["set_mode", { mode: 1 }, { err: invalidArgs("mode", "set_mode", "invalid type: integer `1`, expected string or map") }],
      ["attach", { request: { id: "x" } }, { err: invalidArgs("request", "attach", "missing field `how`") }],
      // The checks: invalid, notConnected.
      ["send_text", { text: " \n " }, err("invalid", "text is empty")],
      ["connect", { request: { agent: "kiro", folder: "rel/p" } }, err("invalid", "folder must be an absolute path")],
      ["set_agent_config", { configId: "m\tx", value: "v" }, err("invalid", "bad config id")],
      ["set_agent_config", { configId: "model", value: "fast" }, err("notConnected", "no agent session")],
      ["deepgram_key_set", { key: "abc1234" }, err("invalid", "shorter than 8 bytes")],
      ["deepgram_key_test", { key: "dg has space" }, err("invalid", "contains spaces or non-ASCII characters")],
      ["settings_set", { patch: [1] }, err("invalid", "settings patch must be an object")],
      ["voice_rule_install", { agent: "claude" }, err("invalid", "this agent voice rule is not implemented")],
      // Results.
      ["stop_speaking", {}, { ok: null }],
      ["send_text", { text: "  hello  " }, { ok: null }],
      ["deepgram_key_clear", {}, { ok: { present: false, last4: null } }],
      [
        "deepgram_key_test",
        {},
        { ok: { outcome: "noKey", status: null, latencyMs: null, message: "No Deepgram key saved", last4: null } },
      ],
      ["deepgram_key_set", { key: "  dg_http_401_4242 " }, { ok: { present: true, last4: "4242" } }],
      ["deepgram_key_status", {}, { ok: { present: true, last4: "4242" } }],
      ["deepgram_key_test", {}, keyResult("invalid", 401, "Deepgram rejected this key", "4242")],
      ["deepgram_key_test", { key: "dg_http_200_0001" }, keyResult("ok", 200, "Key works", "0001")],
      ["deepgram_key_test", { key: "dg_http_402_0002" }, keyResult("payment", 402, "The Deepgram account needs credit", "0002")],
      ["deepgram_key_test", { key: "dg_http_404_0003" }, keyResult("badRequest", 404, "Unexpected response from Deepgram", "0003")],
      ["deepgram_key_test", { key: "dg_slow_00000004" }, keyResult("network", null, "Could not reach Deepgram: no answer in time", "0004")],
      // A tested key is never stored.
      ["deepgram_key_status", {}, { ok: { present: true, last4: "4242" } }],
      ["deepgram_key_clear", {}, { ok: { present: false, last4: null } }],
      [
        "voice_rule_install",
        { agent: "kiro" },
        { ok: { path: `${served.home}/.kiro/steering/murmel-voice.md`, changed: true, diff: null } },
      ],
      ["voice_rule_uninstall", { agent: "kiro" }, { ok: { path: `${served.home}/.kiro/steering/murmel-voice.md`, changed: true, diff: null } }],
      ["settings_get", {}, { ok: expect.objectContaining({ schemaVersion: 1 }) }],
      ["get_snapshot", {}, { ok: expect.objectContaining({ type: "snapshot" }) }],
    ];
    const answers = await callFrom(main, served.main, rows.map(([cmd, args]) => [cmd, args]));
    rows.forEach(([cmd, args, want], i) => expect({ cmd, args, answer: answers[i] }).toEqual({ cmd, args, answer: want }));
    expect(seen.every((s) => s.url === "/v1/projects")).toBe(true);
    expect(seen.map((s) => s.auth)).toContain("Token dg_http_401_4242");

    // The widget: its answers are checked against the shown request; other commands are refused.
    const widget = await open("/widget.html", served.widget);
    const fromWidget = await callFrom(widget, served.widget, [
      ["answer_permission", { key: "p1", choice: { kind: "allow_once" } }],
      ["deepgram_key_status", {}],
      ["set_mute", { muted: true }],
    ]);
    expect(fromWidget).toEqual([
      err("forbidden", "no such pending permission"),
      { err: "Command deepgram_key_status not allowed by ACL" },
      { ok: null },
    ]);
    await main.close();
    await widget.close();
  });
  it("serves every command of the bindings from a page", async () => {
    const main = await open("/index.html", served.main);
    const pulse = Boolean(process.env.MRM_TEST_PULSE_SERVER);
    const stopped = err("internal", "voice supervisor stopped");
    const rows: [string, unknown, unknown][] = [
      ["ui_subscribe", { events: 1, hot: 2 }, { ok: null }],
      ["ui_visibility", { visible: true }, { ok: null }],
      ["get_snapshot", {}, { ok: expect.objectContaining({ type: "snapshot" }) }],
      ["ui_ready", {}, { ok: null }],
      ["send_text", { text: "hello" }, { ok: null }],
      ["composer_focus", { focused: true }, { ok: null }],
      ["set_mode", { mode: "ptt" }, { ok: null }],
      ["set_mute", { muted: false }, { ok: null }],
      ["stop_speaking", {}, { ok: null }],
      ["cancel_turn", {}, { ok: null }],
      ["answer_permission", { key: "p1", choice: { kind: "allow_once" } }, { ok: null }],
      ["connect", { request: { agent: "claude", folder: "/tmp" } }, err("invalid", "this agent connector is not implemented")],
      [
        "attach",
        { request: { id: "x", how: "native-acp" } },
        err("invalid", "This is a past conversation — use Connect to start a native session."),
      ],
      ["list_attachable", { folder: null }, { ok: [] }],
      ["list_attachable", { folder: "rel" }, err("invalid", "folder must be an absolute path")],
      ["list_recent_sessions", { includeAttachable: true }, { ok: [] }],
      ["set_agent_config", { configId: "model", value: "fast" }, err("notConnected", "no agent session")],
      ["disconnect", {}, { ok: null }],
      ["restart_agent", {}, { ok: null }],
      ["set_widget_mode", { mode: "card" }, err("window", "widget window missing")],
      ["show_main", {}, { ok: null }],
      ["settings_get", {}, { ok: expect.objectContaining({ schemaVersion: 1 }) }],
      ["settings_set", { patch: { tts: { speed: 1.25 } } }, { ok: expect.objectContaining({ tts: expect.objectContaining({ speed: 1.25 }) }) }],
      ["deepgram_key_status", {}, { ok: { present: false, last4: null } }],
      ["deepgram_key_set", { key: "" }, err("invalid", "empty")],
      ["deepgram_key_test", { key: null }, { ok: expect.objectContaining({ outcome: "noKey", message: "No Deepgram key saved" }) }],
      ["deepgram_key_clear", {}, { ok: { present: false, last4: null } }],
      [
        "region_probe",
        {},
        { ok: { best: expect.stringMatching(/^(us|eu|in|au)$/), samples: ["us", "eu", "in", "au"].map((region) => ({ region, connectMs: expect.any(Number) })) } },
      ],
      [
        "audio_devices",
        {},
        pulse
          ? { ok: { inputs: expect.arrayContaining([expect.objectContaining({ name: "Test-Microphone" })]), outputs: expect.arrayContaining([expect.objectContaining({ name: "Test-Speaker" })]) } }
          : { err: expect.objectContaining({ kind: "io" }) },
      ],
      ["audio_select", { direction: "input", id: "mrm_test_mic" }, { ok: null }],
      ["audio_select", { direction: "output", id: "" }, err("invalid", "bad device id")],
      ["audio_test_mic", { on: true }, stopped],
      ["pack_status", {}, { ok: { packs: [], freeMb: null } }],
      ["pack_install", { id: "whisper-small" }, err("invalid", "local voice packs are not installed in this build")],
      ["pack_remove", { id: "" }, err("invalid", "bad pack id")],
      ["voice_preview", { request: { engine: "aura2", voice: "aura-2-thalia-en" } }, stopped],
      ["voice_preview", { request: { engine: "aura2", voice: "v", speed: 2 } }, err("invalid", "speed must be between 0.5 and 1.5")],
      ["voice_rule_install", { agent: "cursor" }, err("invalid", "this agent voice rule is not implemented")],
      ["voice_rule_uninstall", { agent: "kiro" }, { ok: { path: `${served.home}/.kiro/steering/murmel-voice.md`, changed: false, diff: null } }],
      ["path_register", {}, { ok: { link: `${served.home}/.local/bin/mrm`, onPath: expect.any(Boolean), hint: expect.toBeOneOf([null, expect.stringContaining('export PATH="$HOME/.local/bin:$PATH"')]) } }],
      ["path_unregister", {}, { ok: null }],
      ["path_status", {}, { ok: { link: `${served.home}/.local/bin/mrm`, state: "none", onPath: expect.any(Boolean), note: null } }],
      [
        "agent_programs",
        {},
        {
          ok: {
            kiro: { program: "kiro-cli", configured: false, path: expect.toBeOneOf([null, expect.stringMatching(/^\/.*\/kiro-cli$/)]) },
            opencode: { program: "opencode", configured: false, path: expect.toBeOneOf([null, expect.stringMatching(/^\/.*\/opencode$/)]) },
          },
        },
      ],
      ["autostart_set", { enabled: true }, { ok: null }],
      ["autostart_set", { enabled: false }, { ok: null }],
      ["open_log", {}, err("notWired", "opening folders is not available yet")],
      ["export_diagnostics", {}, { ok: { path: expect.stringContaining("/murmel-diagnostics-"), files: ["settings.json", "about.json", "README.txt"] } }],
      ["ptt_record_key", {}, stopped],
      ["app_info", {}, { ok: expect.objectContaining({ version: "0.1.0", profile: expect.any(String) }) }],
      ["list_kiro_chats", {}, { ok: [] }],
      ["get_session_preview", { agent: "claude", sessionId: "s", folder: null }, err("internal", "Session preview not supported for Claude")],
      ["get_session_preview", { agent: "kiro", sessionId: "" }, err("invalid", "bad session id")],
    ];
    const answers = await callFrom(main, served.main, rows.map(([cmd, args]) => [cmd, args]));
    rows.forEach(([cmd, args, want], i) => expect({ cmd, args, answer: answers[i] }).toEqual({ cmd, args, answer: want }));
    // Every command reached its handler: none is unknown to the shell.
    answers.forEach((a, i) => expect([rows[i][0], a]).not.toEqual([rows[i][0], { err: expect.stringContaining("unknown command") }]));

    // The table covers every command of the generated bindings.
    const bindings = readFileSync(new URL("../src/bindings.ts", import.meta.url), "utf8");
    const block = bindings.slice(bindings.indexOf("export type Commands = {"));
    const names = [...block.matchAll(/^\t(\w+): \{ args:/gm)].map((m) => m[1]);
    expect(names).toHaveLength(47);
    expect(new Set(rows.map(([cmd]) => cmd))).toEqual(new Set(names));
    await main.close();
  });
});
