// Shown while the application starts: the word mark, Wisp waking up and three start-up checks
// (the key, the agents, a microphone).
import { useEffect, useState } from "react";
import { useBridge } from "../bridge/context";
import { Icon } from "../icons/Icon";
import { keyringWaits } from "../panels/KeyPanel";
import { PersonaView } from "../persona/PersonaView";
import { useStatus } from "../status/useStatus";
import { Texts } from "../texts/texts";
import type { AudioDevices, WispEmotion } from "../types/records";
import { cn } from "../util/cn";
import { Spinner } from "../controls/controls";

const T = Texts.onboarding.splash;
export const SPLASH_TICK_MS = 550;
export type CheckState = "run" | "ok" | "fail";

export function splashEmotion(status: WispEmotion, finished: number): WispEmotion {
  if (status !== "sleepy") return status;
  return (["sleepy", "surprised", "idle", "happy"] as const)[Math.min(3, finished)];
}

export function SplashScreen() {
  const bridge = useBridge();
  const status = useStatus();
  const [checks, setChecks] = useState<CheckState[]>(["run", "run", "run"]);
  useEffect(() => {
    let alive = true;
    const start = performance.now();
    const calls: [string, Record<string, unknown> | undefined][] = [
      ["deepgram_key_status", undefined],
      ["list_attachable", { folder: null }],
      ["audio_devices", undefined],
    ];
    // The microphone check passes only when there is one to listen with.
    const passed = (cmd: string, r: unknown) => cmd !== "audio_devices" || ((r as AudioDevices | null)?.inputs?.length ?? 0) > 0;
    const timers: ReturnType<typeof setTimeout>[] = [];
    calls.forEach(([cmd, args], i) => {
      const settle = (state: CheckState) => {
        const wait = Math.max(0, start + (i + 1) * SPLASH_TICK_MS - performance.now());
        timers.push(
          setTimeout(() => {
            if (alive) setChecks((c) => c.map((s, k) => (k === i ? state : s)));
          }, wait),
        );
      };
      // A key read the keyring's unlock prompt holds has not failed: its check goes on running.
      bridge.invoke(cmd, args).then(
        (r) => settle(passed(cmd, r) ? "ok" : "fail"),
        (e) => keyringWaits(e) === null && settle("fail"),
      );
    });
    return () => {
      alive = false;
      timers.forEach(clearTimeout);
    };
  }, [bridge]);
  const finished = checks.filter((c) => c !== "run").length;
  return (
    <div className="ink-field flex h-full flex-col items-center justify-center gap-6">
      <PersonaView emotion={splashEmotion(status.emotion, finished)} tone="brand" size={230} />
      <h1 tabIndex={-1} aria-label={T.title} className="outline-none">
        <span aria-hidden className="font-display text-[84px] leading-[0.95] font-bold tracking-[-0.045em] text-ink">
          murm<span className="text-[#f4f2ec]">e</span>l
        </span>
      </h1>
      <ul aria-label={T.title} aria-live="polite" className="flex flex-col gap-2">
        {T.checks.map((text, i) => (
          <li
            key={text}
            data-check={checks[i]}
            className={cn("flex items-center gap-2.5 font-mono text-[11.5px] tracking-[0.08em] text-ink uppercase", checks[i] === "run" && "opacity-60")}
          >
            {checks[i] === "run" ? <Spinner size={13} /> : <Icon name={checks[i] === "ok" ? "check" : "clock"} size="s" />}
            <span>{text}</span>
            <span className="sr-only">
              {" · "}
              {checks[i] === "run" ? T.checkRun : checks[i] === "ok" ? T.checkOk : T.checkFail}
            </span>
          </li>
        ))}
      </ul>
      <p role="status" className="sr-only">
        {finished === 3 ? T.ready : T.loading}
      </p>
    </div>
  );
}
