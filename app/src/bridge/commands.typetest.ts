// Compile-time checks of the typed command calls (`npx tsc --noEmit`): each call below an
// expect-error directive must fail to type-check, so a binding that stops catching a wrong
// argument shape fails the build. Nothing here runs.
import type { AttachableSession, RecordedKey, SessionPreview } from "../bindings";
import { command } from "./commands";
import type { Bridge } from "./types";

declare const bridge: Bridge;

export async function wellTyped(): Promise<void> {
  await command(bridge, "send_text", { text: "hi" });
  await command(bridge, "open_log");
  await command(bridge, "list_attachable", { folder: null });
  await command(bridge, "audio_select", { direction: "input", id: null });
  await command(bridge, "connect", { request: { agent: "kiro", folder: "/p", resumeSessionId: null, continueChat: false } });
  const rows: AttachableSession[] = await command(bridge, "list_attachable", { folder: "/p" });
  const key: RecordedKey = await command(bridge, "ptt_record_key");
  const preview: SessionPreview = await command(bridge, "get_session_preview", { agent: "opencode", sessionId: "s", folder: null });
  void rows;
  void key;
  void preview;
}

export async function wrongShapes(): Promise<void> {
  // @ts-expect-error the text is a string
  await command(bridge, "send_text", { text: 5 });
  // @ts-expect-error the argument is missing
  await command(bridge, "send_text");
  // @ts-expect-error the key is `includeAttachable`, not the recorded snake_case name
  await command(bridge, "list_recent_sessions", { include_attachable: true });
  // @ts-expect-error a command without parameters takes no argument
  await command(bridge, "open_log", { folder: "/p" });
  // @ts-expect-error "microphone" is not an audio direction
  await command(bridge, "audio_select", { direction: "microphone", id: null });
  // @ts-expect-error an optional text keeps its place: null, not left out
  await command(bridge, "get_session_preview", { agent: "kiro", sessionId: "s" });
  // @ts-expect-error "vim" is not an agent
  await command(bridge, "voice_rule_install", { agent: "vim" });
  // @ts-expect-error the request needs a folder
  await command(bridge, "connect", { request: { agent: "kiro" } });
  // @ts-expect-error no such command
  await command(bridge, "delete_everything");
  // @ts-expect-error the answer of pack_status is no list
  const packs: string[] = await command(bridge, "pack_status");
  void packs;
}
