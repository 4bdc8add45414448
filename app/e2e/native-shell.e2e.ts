// The embedded pages served by the real desktop shell (murmel-page-server: the C++ server, hub and
// command handlers) in Debian's chromium. Runs when MRM_PAGE_SERVER names the program (CTest sets it).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawn, type ChildProcessByStdio } from "node:child_process";
import type { Readable, Writable } from "node:stream";
import { request } from "node:http";
import { createInterface } from "node:readline";
import type { Page } from "playwright-core";
import { WebSocket as NodeSocket } from "ws";
import { launchChromium, type LaunchedBrowser } from "./harness";
import { watch, type Problems } from "./policy";

const program = process.env.MRM_PAGE_SERVER;

interface Served {
  origin: string;
  main: string;
  widget: string;
}

// Its stderr goes to the test's own.
let server: ChildProcessByStdio<Writable, Readable, null>;
let served: Served;
let lines: AsyncIterator<string>;
let chrome: LaunchedBrowser;

async function nextLine(): Promise<string> {
  const r = await lines.next();
  if (r.done) throw new Error("murmel-page-server ended");
  return r.value;
}

/** Publishes an event on the hub; resolves with how many windows took it. */
async function publish(event: Record<string, unknown>): Promise<number> {
  server.stdin.write(JSON.stringify({ seq: 0, ...event }) + "\n");
  return (JSON.parse(await nextLine()) as { published: number }).published;
}

interface Opened {
  page: Page;
  problems: Problems;
  frames: unknown[];
}

async function open(path: string, token: string): Promise<Opened> {
  const page = await chrome.browser.newPage();
  const problems = await watch(page);
  const frames: unknown[] = [];
  page.on("websocket", (ws) => ws.on("framereceived", (f) => frames.push(JSON.parse(String(f.payload)))));
  // What the desktop shell injects at document start; the token never appears in an address.
  await page.addInitScript(
    ([origin, t]) => {
      (window as unknown as Record<string, unknown>).__MURMEL_SHELL__ = { origin, token: t };
    },
    [served.origin, token],
  );
  await page.goto(`${served.origin}${path}`);
  return { page, problems, frames };
}

const until = async (fn: () => boolean, what: string) => {
  const end = Date.now() + 10_000;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
};

/** Opens a raw socket from node with the given headers; resolves with what happened. */
function rawSocket(headers: Record<string, string>, first: unknown, then: unknown): Promise<{ status?: number; messages: string[] }> {
  return new Promise((done) => {
    const ws = new NodeSocket(`${served.origin.replace("http", "ws")}/ipc`, { headers });
    const messages: string[] = [];
    const finish = (status?: number) => done({ status, messages });
    ws.on("unexpected-response", (_req, res) => finish(res.statusCode));
    ws.on("open", () => {
      ws.send(JSON.stringify(first));
      ws.send(JSON.stringify(then));
    });
    ws.on("message", (m) => messages.push(String(m)));
    ws.on("close", () => finish());
    ws.on("error", () => {});
    setTimeout(() => {
      ws.terminate();
      finish();
    }, 2000);
  });
}

function httpStatus(path: string, headers: Record<string, string>): Promise<number> {
  const url = new URL(served.origin);
  return new Promise((done, fail) => {
    const req = request({ host: url.hostname, port: url.port, path, headers, setHost: false }, (res) => {
      res.resume();
      done(res.statusCode ?? 0);
    });
    req.on("error", fail);
    req.end();
  });
}

describe.runIf(program)("the pages in the desktop shell", () => {
  beforeAll(async () => {
    server = spawn(program!, [], { stdio: ["pipe", "pipe", "inherit"] });
    lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
    served = JSON.parse(await nextLine()) as Served;
    chrome = await launchChromium();
  });
  afterAll(async () => {
    await chrome?.close();
    server?.stdin.end("quit\n");
  });

  it("serves both pages under the production policy; the snapshot comes first, then numbered events", async () => {
    const main = await open("/index.html", served.main);
    await main.page.locator('#root[data-bridge="shell"]').waitFor({ state: "attached" });
    await until(() => main.frames.some((f) => (f as { msg?: { type?: string } }).msg?.type === "snapshot"), "the snapshot");

    await publish({ type: "navigate", screen: "session" });
    await publish({ type: "phase", phase: "thinking", sub: null });
    await main.page.locator('main[data-phase="thinking"]').waitFor();
    await publish({ type: "phase", phase: "speaking", sub: null });
    await main.page.locator('main[data-phase="speaking"]').waitFor();

    const events = main.frames
      .map((f) => (f as { ch?: number; msg?: { type: string; seq: number } }).msg)
      .filter((m): m is { type: string; seq: number } => m !== undefined && typeof m.seq === "number");
    expect(events[0].type).toBe("snapshot");
    const seqs = events.map((e) => e.seq);
    for (let i = 1; i < seqs.length; i++) expect(seqs[i]).toBe(seqs[i - 1] + 1);
    expect(events.slice(-3).map((e) => e.type)).toEqual(["navigate", "phase", "phase"]);
    expect(main.problems).toEqual({ pageErrors: [], consoleErrors: [], violations: [] });

    const widget = await open("/widget.html", served.widget);
    await widget.page.locator('#root[data-bridge="shell"] [data-widget-mode]').waitFor();
    // The widget may not signal ready nor show itself; its start-up reports the second refusal.
    await until(() => widget.problems.consoleErrors.length > 0, "the widget's refused show");
    expect(widget.problems.consoleErrors).toEqual([
      expect.stringContaining("Command plugin:window|show not allowed by ACL"),
    ]);
    expect(widget.problems.pageErrors).toEqual([]);
    expect(widget.problems.violations).toEqual([]);
    expect(await publish({ type: "phase", phase: "listening", sub: null })).toBe(2);

    // From the widget's own page: settings_set is refused by the command table.
    const answer = await widget.page.evaluate(
      ([origin, token]) =>
        new Promise<string>((done) => {
          const ws = new WebSocket(origin.replace("http", "ws") + "/ipc");
          ws.onopen = () => {
            ws.send(JSON.stringify({ auth: token }));
            ws.send(JSON.stringify({ id: 1, cmd: "settings_set", args: { patch: { ui: {} } } }));
          };
          ws.onmessage = (m) => {
            ws.close();
            done(String(m.data));
          };
        }),
      [served.origin, served.widget],
    );
    expect(JSON.parse(answer)).toEqual({ id: 1, err: "Command settings_set not allowed by ACL" });
    await main.page.close();
    await widget.page.close();
  });

  it("gives nothing to a wrong token, a wrong Origin or a wrong Host", async () => {
    const call = { id: 1, cmd: "get_snapshot", args: {} };
    const port = new URL(served.origin).port;
    const wrongToken = await rawSocket({ Origin: served.origin }, { auth: "0".repeat(64) }, call);
    expect(wrongToken.messages).toEqual([]);
    const wrongOrigin = await rawSocket({ Origin: "http://evil.test" }, { auth: served.main }, call);
    expect(wrongOrigin).toEqual({ status: 403, messages: [] });
    const wrongHost = await rawSocket({ Origin: served.origin, Host: `localhost:${port}` }, { auth: served.main }, call);
    expect(wrongHost).toEqual({ status: 403, messages: [] });
    expect(await httpStatus("/index.html", { Host: `localhost:${port}` })).toBe(403);
    expect(await httpStatus("/index.html", { Host: `127.0.0.1:${port}` })).toBe(200);

    // A page on another origin cannot reach the socket either.
    const page = await chrome.browser.newPage();
    await page.goto("about:blank");
    const result = await page.evaluate(
      ([origin, token]) =>
        new Promise<string>((done) => {
          const ws = new WebSocket(origin.replace("http", "ws") + "/ipc");
          ws.onopen = () => ws.send(JSON.stringify({ auth: token }));
          ws.onmessage = () => done("message");
          ws.onclose = () => done("closed");
          ws.onerror = () => done("error");
        }),
      [served.origin, served.main],
    );
    expect(result).not.toBe("message");
    await page.close();
  });
});
