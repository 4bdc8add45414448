// The production page policy as the desktop shell sends it, on a loopback origin: the shell's
// command endpoint becomes the page's own origin over ws, and the style nonce is filled in.
import type { Page } from "playwright-core";
import { serveDist, type StaticServer } from "./harness";

export const STYLE_NONCE = "bXJtLXRlc3Qtbm9uY2U=";
export const NONCE_PLACEHOLDER = "__MRM_STYLE_NONCE__";

export function productionPolicy(origin: string): string {
  const ws = origin.replace(/^http/, "ws");
  return [
    "default-src 'self'",
    "script-src 'self'",
    `style-src 'self' 'unsafe-inline' 'nonce-${STYLE_NONCE}'`,
    "img-src 'self' data: blob:",
    "font-src 'self'",
    `connect-src 'self' ${ws}`,
    "worker-src 'self' blob:",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
}

export function servePages(): Promise<StaticServer> {
  return serveDist((origin) => ({ "content-security-policy": productionPolicy(origin) }), undefined, {
    rewriteHtml: (html) => html.replaceAll(NONCE_PLACEHOLDER, STYLE_NONCE),
  });
}

export interface Problems {
  pageErrors: string[];
  consoleErrors: string[];
  violations: string[];
}

/** Collects page errors, console errors and policy violations from the first script on. */
export async function watch(page: Page): Promise<Problems> {
  const p: Problems = { pageErrors: [], consoleErrors: [], violations: [] };
  // The browser asks for a tab icon the desktop shell never does; answer it with nothing.
  await page.route(/\/favicon\.ico$/, (route) => route.fulfill({ status: 204, body: "" }));
  page.on("pageerror", (e) => p.pageErrors.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error") p.consoleErrors.push(m.text());
  });
  await page.exposeFunction("__reportViolation", (v: string) => p.violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window as unknown as { __reportViolation(v: string): void }).__reportViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return p;
}

export function clear(p: Problems): void {
  p.pageErrors.length = 0;
  p.consoleErrors.length = 0;
  p.violations.length = 0;
}
