// Serves app/dist on 127.0.0.1 and launches Debian's chromium headless; never a downloaded browser.
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, normalize, resolve, sep } from "node:path";
import { chromium, type Browser } from "playwright-core";

const DIST = resolve(import.meta.dirname, "..", "dist");
const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

export interface StaticServer {
  origin: string;
  /** The HTTP server itself, e.g. to attach a WebSocket endpoint on the same origin. */
  server: Server;
  close(): Promise<void>;
}

export interface ServeOptions {
  /** Applied to every HTML answer before it is sent (e.g. to fill in a nonce placeholder). */
  rewriteHtml?: (html: string) => string;
}

/**
 * Serves `root` (default app/dist); `headers` are added to every HTML answer (a CSP, say). A function
 * receives the server's origin, for policies that name it.
 */
export async function serveDist(
  headers: Record<string, string> | ((origin: string) => Record<string, string>) = {},
  root = DIST,
  opts: ServeOptions = {},
): Promise<StaticServer> {
  let origin = "";
  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, "");
    const file = resolve(root, rel === "" ? "index.html" : rel);
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      let body: Buffer | string = await readFile(file);
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      const html = type.startsWith("text/html");
      if (html && opts.rewriteHtml) body = opts.rewriteHtml(body.toString("utf8"));
      const extra = typeof headers === "function" ? headers(origin) : headers;
      res.writeHead(200, { "content-type": type, ...(html ? extra : {}) });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address();
  if (addr === null || typeof addr === "string") throw new Error("no address");
  origin = `http://127.0.0.1:${addr.port}`;
  return {
    origin,
    server,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

export interface LaunchedBrowser {
  browser: Browser;
  close(): Promise<void>;
}

/** Playwright gives every launch a fresh, empty profile of its own; `env` adds to the browser's environment. */
export async function launchChromium(env: Record<string, string> = {}): Promise<LaunchedBrowser> {
  const browser = await chromium.launch({
    executablePath: process.env.MRM_CHROMIUM ?? "/usr/bin/chromium",
    env: { ...process.env, ...env },
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  return {
    browser,
    // A browser that does not close within 10 s is left to its end: the test's own program is
    // stopped after this whatever happens here.
    close: () => Promise.race([browser.close().catch(() => undefined), new Promise<void>((ok) => setTimeout(ok, 10_000))]),
  };
}
