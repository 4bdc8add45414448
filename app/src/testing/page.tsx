// A page under test: the shared stores reset, a recording bridge, and the tree inside its provider.
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { BridgeProvider } from "../bridge/context";
import type { Bridge } from "../bridge/types";
import { initialSession, sessionStore, type SessionState } from "../store/session";
import { initialView, viewStore, type ViewState } from "../store/view";

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export type Answer = (cmd: string, args: Record<string, unknown> | undefined) => unknown;

/** Answers every command with `answer` (undefined: null); a thrown or rejected value fails the command. */
export function recordingBridge(answer: Answer = () => null, kind = "real"): Bridge & { calls: Call[] } {
  const calls: Call[] = [];
  return {
    kind,
    calls,
    subscribe: async () => () => {},
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return (await answer(cmd, args)) as T;
    },
  };
}

export function resetStores(session: Partial<SessionState> = {}, view: Partial<ViewState> = {}): void {
  sessionStore.setState({ ...initialSession(), ...session }, true);
  viewStore.setState({ ...initialView(), ...view }, true);
}

export function renderPage(ui: ReactNode, bridge: Bridge) {
  return render(<BridgeProvider bridge={bridge}>{ui}</BridgeProvider>);
}

export const tick = () => new Promise((ok) => setTimeout(ok, 0));
