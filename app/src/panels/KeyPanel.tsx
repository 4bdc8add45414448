// The speech-service key panel. The key typed lives only in this field's own state: it is never
// logged, never put in an error text and never stored in a page store.
import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from "react";
import { useBridge } from "../bridge/context";
import { isCmdError } from "../bridge/types";
import { Icon } from "../icons/Icon";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { KeyStatus, KeyTestResult } from "../types/records";
import { cn } from "../util/cn";
import { Spinner } from "../controls/controls";
import { useSession } from "../store/session";

const T = Texts.onboarding.engine;

export type KeyPanelState = "testing" | "loading" | "verified" | "error" | "stored" | "empty";

export interface KeyPanelProps {
  autoTest?: boolean;
  allowClear?: boolean;
  onChange?: (state: KeyPanelState, result: KeyTestResult | null) => void;
}

/** Removes every occurrence of the key from a text that came back from the application or the shell. */
export function scrubKey(text: string, key: string | null): string {
  const k = key?.trim() ?? "";
  return k.length >= 4 ? text.split(k).join("••••") : text;
}

/** The application's notice of how a save or removal the keyring held ended. */
export const KEY_CHANGE_TOAST = "toast.keySave";

/** The application's notice that the running voice was refused the key just saved, though its test passed. */
export const KEY_REFUSED_TOAST = "toast.keyRefused";

/** A call the keyring's unlock prompt holds (a save, a removal, a read, a test, the diagnostics
 *  export): the application answers so, goes on, and tells the end in a notice. */
export function keyringWaits(e: unknown): string | null {
  if (!isCmdError(e) || e.kind !== "keyring" || !e.message.startsWith("waiting for the keyring")) return null;
  return e.message.charAt(0).toUpperCase() + e.message.slice(1) + ".";
}

/** The keyring's refusal of a save, said beside the field that still holds the key: the notice's
 *  pointer to Settings is dropped, the user being at the field already. */
export function refusedHere(notice: string): string {
  return `${notice.replace(/\s*Save it again in Settings\.$/, "")} ${T.keyKept}`;
}

function failureText(e: unknown, key: string | null): string {
  const raw = isCmdError(e)
    ? e.kind === "notWired"
      ? Texts.settings.notWired
      : e.message
    : e instanceof Error
      ? e.message
      : String(e);
  return scrubKey(raw, key);
}

export function displayState(
  testing: boolean,
  status: KeyStatus | null,
  result: KeyTestResult | null,
  error: string | null,
  entering: boolean,
): KeyPanelState {
  if (testing) return "testing";
  if (status === null) return "loading";
  if (result?.outcome === "ok") return "verified";
  if (result !== null || error !== null) return "error";
  if (status.present && !entering) return "stored";
  return "empty";
}

export function KeyPanel({ autoTest = false, allowClear = false, onChange }: KeyPanelProps) {
  const bridge = useBridge();
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [entering, setEntering] = useState(false);
  const [text, setText] = useState("");
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<KeyTestResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A change that waits on the keyring's prompt: said as such (not as a failure) until it ends.
  const [waiting, setWaiting] = useState<string | null>(null);
  const keyToast = useSession((st) => st.toasts.find((t) => t.key === KEY_CHANGE_TOAST) ?? null);
  // The notice on screen when the wait began (an earlier change's) is not this change's end.
  const toastAtWait = useRef<object | null>(null);
  const toastNow = useRef(keyToast);
  toastNow.current = keyToast;
  // The key whose save waits on the keyring, with its test: it stays in the field until the keyring
  // takes it, and is shown as verified once it does.
  const held = useRef<{ key: string; tested: KeyTestResult | null } | null>(null);
  const textNow = useRef(text);
  textNow.current = text;
  // A key this panel saved that the running voice is then refused: the test's "Verified" no longer holds.
  const refusedToast = useSession((st) => st.toasts.find((t) => t.key === KEY_REFUSED_TOAST) ?? null);
  const refusedNow = useRef(refusedToast);
  refusedNow.current = refusedToast;
  const savedHere = useRef<{ toast: object | null } | null>(null);
  const [focusField, setFocusField] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  const labelId = useId();
  const helpId = useId();

  const test = useCallback(
    async (key: string | null) => {
      setTesting(true);
      setError(null);
      let tested: KeyTestResult | null = null;
      try {
        const r = await bridge.invoke<KeyTestResult>("deepgram_key_test", { key });
        if (!alive.current) return;
        tested = r;
        setResult(r);
        if (r.outcome === "ok" && key !== null) {
          const s = await bridge.invoke<KeyStatus>("deepgram_key_set", { key });
          if (!alive.current) return;
          savedHere.current = { toast: refusedNow.current };
          setStatus(s);
          setText("");
          setEntering(false);
        }
      } catch (e) {
        if (!alive.current) return;
        const waits = keyringWaits(e);
        if (waits !== null) {
          toastAtWait.current = toastNow.current;
          setResult(null);
          setWaiting(waits);
          held.current = key === null ? null : { key, tested };
          return;
        }
        setResult(null);
        setError(failureText(e, key));
      } finally {
        if (alive.current) setTesting(false);
      }
    },
    [bridge],
  );

  useEffect(() => {
    alive.current = true;
    bridge
      .invoke<KeyStatus>("deepgram_key_status")
      .then((s) => {
        if (!alive.current) return;
        setStatus(s);
        if (!s.present) setEntering(true);
        else if (autoTest) void test(null);
      })
      .catch((e) => {
        if (!alive.current) return;
        // A keyring that holds the read is not "no key": its notice ends the wait.
        const waits = keyringWaits(e);
        if (waits !== null) {
          toastAtWait.current = toastNow.current;
          setWaiting(waits);
          return;
        }
        setStatus({ present: false, last4: null });
        setEntering(true);
      });
    return () => {
      alive.current = false;
    };
    // Queried once per mount; a stored key is tested then when asked to.
  }, [bridge]);

  // The keyring answered a call that waited: the key's status is read again, a refusal said. A read
  // it refused is not asked again at once: that would raise the prompt the user just dismissed.
  const known = status !== null;
  useEffect(() => {
    if (waiting === null || keyToast === null || keyToast === toastAtWait.current || keyToast.tone === "amber") return;
    setWaiting(null);
    const kept = held.current;
    held.current = null;
    const refused = keyToast.tone === "red";
    if (refused) {
      setResult(null);
      setError(kept !== null ? refusedHere(keyToast.text) : keyToast.text);
      if (!known) return;
    }
    void bridge.invoke<KeyStatus>("deepgram_key_status").then(
      (st) => {
        if (!alive.current) return;
        setStatus(st);
        if (!st.present) setEntering(true);
        // Taken: the field gives way to the stored key, unless the user typed another meanwhile.
        else if (kept !== null && !refused && textNow.current.trim() === kept.key) {
          setText("");
          setEntering(false);
          setResult(kept.tested);
        }
      },
      () => {},
    );
  }, [bridge, waiting, keyToast, known]);

  useEffect(() => {
    const saved = savedHere.current;
    if (saved === null || refusedToast === null || refusedToast === saved.toast) return;
    savedHere.current = null;
    setResult((r) => ({ outcome: "invalid", status: null, latencyMs: null, message: refusedToast.text, last4: r?.last4 ?? null }));
  }, [refusedToast]);

  useEffect(() => {
    if (focusField && entering) {
      field.current?.focus();
      setFocusField(false);
    }
  }, [focusField, entering]);

  const state = displayState(testing, status, result, error, entering);
  const notify = useRef(onChange);
  notify.current = onChange;
  useEffect(() => {
    notify.current?.(state, result);
  }, [state, result]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (testing) return;
    if (entering) {
      const k = text.trim();
      if (k === "") {
        setResult(null);
        setError(T.outcome.noKey);
        return;
      }
      void test(k);
    } else {
      void test(null);
    }
  };

  const replace = () => {
    setEntering(true);
    setResult(null);
    setFocusField(true);
  };
  const cancel = () => {
    setEntering(false);
    setText("");
    setError(null);
  };
  const remove = async () => {
    try {
      const s = await bridge.invoke<KeyStatus>("deepgram_key_clear");
      if (!alive.current) return;
      setStatus(s);
      setResult(null);
      setEntering(true);
    } catch (e) {
      if (!alive.current) return;
      const waits = keyringWaits(e);
      if (waits !== null) {
        toastAtWait.current = toastNow.current;
        setResult(null);
        setWaiting(waits);
      } else setError(failureText(e, null));
    }
  };

  const help =
    error ?? (result && result.outcome !== "ok" ? scrubKey(result.message ?? T.outcome[result.outcome], text) : null);
  const note = help ?? waiting;
  const stored = status?.present === true;
  const border =
    testing || entering ? "border-blue" : state === "error" ? "border-red" : "border-input";

  return (
    <form noValidate onSubmit={submit} className="mrm-key flex flex-col gap-1.5" data-state={state}>
      <label id={labelId} htmlFor={entering ? `${labelId}-f` : undefined} className="eyebrow">
        {T.keyLabel}
      </label>
      <div className={cn("flex h-[42px] items-center gap-2 border bg-ink-2 pr-1.5 pl-3", border)}>
        <Icon name="key" size="s" className="text-faint" />
        {entering ? (
          <input
            ref={field}
            id={`${labelId}-f`}
            type="password"
            autoComplete="off"
            spellCheck={false}
            value={text}
            placeholder={T.keyPlaceholder}
            aria-describedby={helpId}
            onChange={(e) => {
              setText(e.currentTarget.value);
              setResult(null);
              setError(null);
            }}
            className="h-full min-w-0 flex-1 bg-transparent font-mono text-[13px] text-foreground outline-none placeholder:text-faint"
          />
        ) : (
          // Short of room the dots give way, never the last four characters that tell the keys apart.
          <span data-masked-key className="flex min-w-0 flex-1 font-mono text-[13px] text-foreground" aria-labelledby={labelId}>
            <span className="min-w-0 overflow-hidden whitespace-nowrap">{"•".repeat(16)}</span>
            <span className="shrink-0">{status?.last4 ?? ""}</span>
          </span>
        )}
        <span role="status" className="flex items-center gap-1.5 font-mono text-[11.5px]">
          {state === "testing" && (
            <>
              <Spinner size={13} />
              <span className="text-muted-foreground">{T.testing}</span>
            </>
          )}
          {state === "verified" && (
            <>
              <Icon name="check" size="s" className="text-mint" />
              <span className="text-mint">{T.verified(result?.latencyMs)}</span>
            </>
          )}
        </span>
        {entering ? (
          <>
            <Button type="submit" variant="primary" size="ink-sm" disabled={testing}>
              {T.test}
            </Button>
            {stored && (
              <Button variant="ink-ghost" size="ink-sm" onClick={cancel}>
                {Texts.settings.voice.key.cancel}
              </Button>
            )}
          </>
        ) : (
          <>
            {state !== "verified" && state !== "testing" && (
              <Button type="submit" variant="primary" size="ink-sm">
                {T.test}
              </Button>
            )}
            <Button variant="ink-ghost" size="ink-sm" onClick={replace}>
              {T.replace}
            </Button>
            {allowClear && (
              <Button variant="danger" size="ink-sm" onClick={() => void remove()}>
                {Texts.settings.voice.key.clear}
              </Button>
            )}
          </>
        )}
      </div>
      <p id={helpId} className={cn("font-mono text-[11.5px]", help ? "text-red-text" : waiting ? "text-amber" : "text-faint")}>
        {note ?? T.keyHelp}
      </p>
    </form>
  );
}
