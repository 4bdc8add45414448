// Typed prompts to the agent. Focus pauses the voice; sending releases it before the answer comes.
import { useEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { useBridge } from "../bridge/context";
import { isCmdError } from "../bridge/types";
import { Icon } from "../icons/Icon";
import { editComposer, EMPTY_COMPOSER, joinComposer } from "../store/composer";
import { AGENT_AWAY, changeComposer, useSession, voiceOff } from "../store/session";
import { viewActions } from "../store/view";
import { Texts } from "../texts/texts";
import { cn } from "../util/cn";
import { COMPOSER_MAX_BYTES, utf8Length } from "./transcript";

const C = Texts.session.composer;
export const FOCUS_COMPOSER_EVENT = "mrm:focus-composer";

export function sendFailureText(e: unknown): string {
  if (isCmdError(e)) return e.message || "Failed to send message";
  const text = e instanceof Error ? e.message : String(e ?? "");
  return text || "Failed to send message";
}

/**
 * `releaseTo` takes the focus when a key lets go of the text area (Enter's send, Esc), so voice resumes
 * and a keyboard user is left on something shown, not on the page's body.
 */
export function Composer({ agent, releaseTo }: { agent: string; releaseTo?: RefObject<HTMLElement | null> }) {
  const bridge = useBridge();
  const area = useRef<HTMLTextAreaElement>(null);
  // The text with the spans spoken turns put in it, which their late finals may still revise. It
  // lives in the mirror, so a screen built anew for the same conversation shows it still; words of
  // a turn cut short or lost come there after what is typed, so neither is lost.
  const text = useSession((s) => s.composer.text);
  const [focused, setFocused] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A prompt sent while the agent is away would be dropped, so the text stays here.
  const phase = useSession((s) => s.phase);
  const waiting = AGENT_AWAY.has(phase);
  const off = useSession(voiceOff);
  useEffect(() => {
    const focus = () => area.current?.focus();
    window.addEventListener(FOCUS_COMPOSER_EVENT, focus);
    return () => {
      window.removeEventListener(FOCUS_COMPOSER_EVENT, focus);
      viewActions.setComposerFocused(false);
    };
  }, []);

  const report = (on: boolean) => {
    setFocused(on);
    viewActions.setComposerFocused(on);
    void bridge.invoke("composer_focus", { focused: on }).catch(() => {});
  };

  const release = (byKey: boolean) => {
    const to = byKey ? releaseTo?.current : null;
    if (to?.isConnected) to.focus({ preventScroll: true });
    if (document.activeElement === area.current) area.current?.blur();
  };

  const send = (byKey: boolean) => {
    const trimmed = text.trim();
    if (trimmed === "" || waiting) return;
    if (utf8Length(trimmed) > COMPOSER_MAX_BYTES) {
      setError(C.tooLong);
      return;
    }
    setError(null);
    changeComposer(() => EMPTY_COMPOSER);
    release(byKey);
    // A send that failed gives the text back, before whatever was typed since: nothing typed is lost.
    bridge.invoke("send_text", { text: trimmed }).catch((e: unknown) => {
      changeComposer((since) => joinComposer({ text: trimmed, spans: [] }, since));
      setError(sendFailureText(e));
    });
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      release(true);
    }
  };

  const empty = text.trim() === "";
  // A stopped agent was connected: "not connected yet" is only for one being started.
  const status = error ?? (waiting ? (phase === "offline" ? C.stopped(agent) : C.waiting(agent)) : focused && !off ? C.focusHint : C.idleHint);
  return (
    <div className={cn("mrm-composer @container flex-none border-t border-line px-4 py-3", focused && "mrm-composer-on")}>
      <label htmlFor="mrm-composer-text" className="sr-only">
        {C.label(agent)}
      </label>
      {/* The native placeholder (read out whole) is drawn by the page instead: "Type to {agent}…"
          keeps to one line, a long name cut with an ellipsis, so what follows it is never cut mid-word. */}
      <div className="relative">
        <textarea
          id="mrm-composer-text"
          ref={area}
          rows={2}
          value={text}
          placeholder={off ? C.placeholderVoiceOff(agent) : C.placeholder(agent)}
          aria-invalid={error ? true : undefined}
          onChange={(e) => {
            const next = e.target.value;
            changeComposer((was) => editComposer(was, next));
            setError(null);
          }}
          onFocus={() => report(true)}
          onBlur={() => report(false)}
          onKeyDown={onKey}
          className="mrm-composer-text block h-11 w-full resize-none bg-transparent text-[14px] text-foreground outline-none placeholder:text-transparent placeholder:opacity-0"
        />
        {text === "" && (
          <div data-placeholder aria-hidden="true" className="pointer-events-none absolute inset-0 line-clamp-2 text-[14px] text-faint">
            <span className="inline-block max-w-full truncate align-top">{C.placeholderVoiceOff(agent)}</span>
            {!off && C.placeholderTail}
          </div>
        )}
      </div>
      <div className="mt-2 flex items-center gap-2">
        <p aria-live="polite" className={cn("flex min-w-0 flex-1 items-center gap-1.5 font-mono text-meta", error ? "text-red-text" : "text-faint")}>
          <Icon name={focused ? "micoff" : "kbd"} size="s" />
          {/* A hint naming a long agent keeps to two lines (whole in its tooltip); an error shows whole. */}
          <span title={error ? undefined : status} className={cn("min-w-0 break-words", !error && "line-clamp-2")}>
            {status}
          </span>
        </p>
        <button
          type="button"
          aria-disabled={empty || waiting}
          className={cn("mrm-send flex items-center gap-1.5", !empty && !waiting && "mrm-send-on")}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => send(false)}
        >
          <Icon name="send" size="s" />
          {/* In a narrow panel (900 px windows) the button shows its icon alone, so the hint beside
              it keeps its words whole. */}
          <span className="@max-[360px]:sr-only">{C.send}</span>
        </button>
      </div>
    </div>
  );
}
