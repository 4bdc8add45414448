// The current window through the desktop shell's window commands. Outside the shell these do nothing.
import type { Bridge } from "../bridge/types";
import { isShell } from "../bridge/shell";

/** The attribute that marks where a press drags the frameless window. */
export const DRAG_REGION = "data-drag-region";

export interface WindowControls {
  minimize(): void;
  toggleMaximize(): void;
  close(): void;
  isMaximized(): Promise<boolean>;
  onResized(cb: () => void): () => void;
}

export function windowControls(bridge: Bridge, inShell: boolean = isShell()): WindowControls {
  const run = (cmd: string) => {
    if (inShell) bridge.invoke(`plugin:window|${cmd}`).catch(() => {});
  };
  return {
    minimize: () => run("minimize"),
    toggleMaximize: () => run("toggle_maximize"),
    close: () => run("close"),
    isMaximized: async () => {
      if (!inShell) return false;
      try {
        return (await bridge.invoke<boolean>("plugin:window|is_maximized")) === true;
      } catch {
        return false;
      }
    },
    onResized: (cb) => {
      if (!inShell) return () => {};
      window.addEventListener("resize", cb);
      return () => window.removeEventListener("resize", cb);
    },
  };
}

/** A primary press on a drag region (not on a control inside it) asks the shell to move the window. */
export function installDragRegions(bridge: Bridge, inShell: boolean = isShell()): () => void {
  if (!inShell) return () => {};
  const down = (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (e.target.closest("button, a, input, select, textarea, [role=button]")) return;
    if (!e.target.closest(`[${DRAG_REGION}]`)) return;
    if (e.detail === 2) bridge.invoke("plugin:window|toggle_maximize").catch(() => {});
    else bridge.invoke("plugin:window|start_dragging").catch(() => {});
  };
  window.addEventListener("mousedown", down);
  return () => window.removeEventListener("mousedown", down);
}
