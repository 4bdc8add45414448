// The shell's window client, loaded only when the page must ask for its own window.
import type { Bridge } from "./types";

export function showCurrentWindow(bridge: Bridge): Promise<unknown> {
  // The shell picks the window from the connection's token, never from the arguments.
  return bridge.invoke("plugin:window|show");
}
