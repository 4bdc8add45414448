import { cleanup, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { recordingBridge, renderPage, resetStores } from "../testing/page";
import { PREVIEW_TEXT, SessionPreviewDialog, type PreviewTarget } from "./SessionPreviewDialog";

const target: PreviewTarget = { sessionId: "ses_1", agent: "opencode", folder: "/w", title: "Fix the build", busy: false };
const note = "This session ran with OpenCode directly, which keeps its messages to itself.";

afterEach(cleanup);

describe("session preview", () => {
  // What the application answers, and what the dialog shows in the place of the turns.
  it.each([
    ["a note for a history the agent keeps to itself", { turns: [], note }, note, PREVIEW_TEXT.emptyA],
    ["the empty text without a note", { turns: [], note: null }, PREVIEW_TEXT.emptyA, note],
    ["the turns, never the note, when there are some", { turns: [{ role: "user", text: "hello", timestampMs: null }], note }, "hello", note],
  ])("shows %s", async (_, answer, shown, absent) => {
    resetStores();
    renderPage(<SessionPreviewDialog target={target} onClose={() => {}} onTalk={() => {}} />, recordingBridge((cmd) => (cmd === "get_session_preview" ? answer : null)));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(screen.queryByText(absent)).toBeNull();
    expect(screen.queryByText(PREVIEW_TEXT.failed)).toBeNull();
  });
});
