// The agent sessions running on the machine now, and which of them Wisp can drive.
import { useRef, useState, type KeyboardEvent } from "react";
import { useBridge } from "../bridge/context";
import { AgentBadge, Icon } from "../icons/Icon";
import type { IconName } from "../icons/glyphs";
import { agentLabel, useAttachable, useSessionsKey } from "../home/connect";
import { rememberAttach } from "../home/remembered";
import { SessionPreviewDialog, type PreviewTarget } from "../home/SessionPreviewDialog";
import { errorText } from "../settings/view";
import { useSession } from "../store/session";
import { viewActions } from "../store/view";
import { relativeTime } from "../texts/format";
import { useMinuteClock } from "../util/minuteClock";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { AttachableSession, AttachRequest, ConnHow, ReachRemedy } from "../types/records";
import { cn } from "../util/cn";
import { folderBaseName } from "../util/paths";
import { Badge, Callout, type BadgeTone } from "../controls/controls";

const A = Texts.home.attach;

export const howBadges: Record<ConnHow, { tone: BadgeTone; icon: IconName }> = {
  "mrm-wrapper": { tone: "mint", icon: "term" },
  "click-to-type": { tone: "amber", icon: "eye" },
  "server-api": { tone: "mint", icon: "link" },
  "native-acp": { tone: "brand", icon: "link" },
  "ide-hook": { tone: "brand", icon: "link" },
};
export const remedyBadges: Record<ReachRemedy, { tone: BadgeTone; icon: IconName }> = {
  restartWithMrm: { tone: "amber", icon: "term" },
  busyElsewhere: { tone: "default", icon: "link" },
  openCodeServiceDown: { tone: "red", icon: "alert" },
};

/** The badge, label and hint of a row's reachability; none for a dormant row. */
export function reachInfo(s: AttachableSession): { tone: BadgeTone; icon: IconName; label: string; hint: string } | null {
  const r = s.reach;
  if (r.kind === "ready") return { ...howBadges[r.via], ...A.method[r.via] };
  if (r.kind === "attached") return { tone: "mint", icon: "check", ...A.attached };
  if (r.kind === "needsSetup") return { ...remedyBadges[r.remedy], ...A.remedy[r.remedy] };
  return null;
}

/** The request that drives a row, only when its reach is ready. */
export function attachRequestOf(s: AttachableSession): AttachRequest | null {
  if (s.reach.kind !== "ready") return null;
  return { id: s.id, how: s.reach.via, folder: s.folder === "" ? null : s.folder };
}

/** Why a row cannot be attached now: its hint; none when it can. */
export function attachBlockedReason(s: AttachableSession): string | null {
  return s.reach.kind === "ready" ? null : (reachInfo(s)?.hint ?? A.remedy.busyElsewhere.hint);
}

export function ReachBadge({ session }: { session: AttachableSession }) {
  const info = reachInfo(session);
  if (!info) return null;
  return (
    <span className="flex max-w-[260px] flex-col items-end gap-1 text-right">
      <Badge tone={info.tone} icon={info.icon}>
        {info.label}
      </Badge>
      <span className="text-[11.5px] text-muted-foreground">{info.hint}</span>
    </span>
  );
}

export async function attachRow(bridge: ReturnType<typeof useBridge>, s: AttachableSession): Promise<string | null> {
  const request = attachRequestOf(s);
  if (!request) return null;
  rememberAttach(request);
  try {
    await bridge.invoke("attach", { request });
    viewActions.close();
    return null;
  } catch (e) {
    return errorText(e);
  }
}

export function AttachScreen() {
  const bridge = useBridge();
  const { list, error, refresh } = useAttachable(undefined, useSessionsKey());
  const banner = useSession((s) => s.banner);
  // The rows' "active 5 min ago" moves on while the screen stays up.
  const now = useMinuteClock((list ?? []).some((r) => r.lastActiveMs != null));
  const [selected, setSelected] = useState(0);
  const [folder, setFolder] = useState<string | null>(null);
  const [preview, setPreview] = useState<PreviewTarget | null>(null);
  const [attachError, setAttachError] = useState<string | null>(null);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const rows = (list ?? []).filter((r) => r.reach.kind !== "dormant");
  const folders: string[] = [];
  for (const r of rows) if (r.folder !== "" && !folders.includes(r.folder)) folders.push(r.folder);
  const shown = folder === null ? rows : rows.filter((r) => r.folder === folder);
  const at = shown.length === 0 ? 0 : Math.min(selected, shown.length - 1);

  const attach = async (s: AttachableSession) => {
    if (s.reach.kind !== "ready") return;
    setAttachError(null);
    const err = await attachRow(bridge, s);
    if (err !== null) setAttachError(err);
  };
  const onKey = (i: number) => (e: KeyboardEvent) => {
    let to: number | null = null;
    if (e.key === "ArrowDown") to = Math.min(shown.length - 1, i + 1);
    else if (e.key === "ArrowUp") to = Math.max(0, i - 1);
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = shown.length - 1;
    else if (e.key === "Enter" && i === at) {
      e.preventDefault();
      void attach(shown[i]);
      return;
    }
    if (to === null) return;
    e.preventDefault();
    setSelected(to);
    buttons.current[to]?.focus();
  };

  return (
    <section className="h-full overflow-y-auto px-14 pt-11 pb-10">
      <h1 tabIndex={-1} className="text-[52px] outline-none">
        {Texts.home.attachTitle}
      </h1>
      <p className="mt-3 text-[15px] text-muted-foreground">{shown.length > 0 ? A.sub : A.subNone}</p>
      {banner?.key === "opencode.serviceUnhealthy" && (
        <div role="alert" className="edge-l-red mt-6 flex items-center gap-4 border border-line-2 bg-panel p-4">
          <Icon name="alert" size="xl" className="text-red" />
          <div className="min-w-0 flex-1">
            <div className="font-semibold">{A.unhealthy.title}</div>
            <div className="text-[13px] text-muted-foreground">{banner.text || A.unhealthy.text}</div>
          </div>
          <div className="flex flex-col items-end gap-1">
            <span title={Texts.settings.notWired}>
              <Button variant="ink" size="ink-sm" disabled>
                <Icon name="refresh" size="s" />
                {A.unhealthy.restart}
              </Button>
            </span>
            <span className="text-[11px] text-faint">{A.unhealthy.consent}</span>
          </div>
        </div>
      )}
      <div className="mt-6">
        {list === null ? (
          <p role="status" className="font-mono text-[12.5px] text-muted-foreground">
            {A.loading}
          </p>
        ) : rows.length === 0 ? (
          <div className="flex flex-col items-start gap-2 border border-line-2 bg-panel p-6">
            <b>{error ? A.failed : A.empty}</b>
            <span className="text-[13px] text-muted-foreground">{error ?? A.emptyHint}</span>
            <Button variant="ink" size="ink-sm" onClick={refresh}>
              <Icon name="refresh" size="s" />
              {A.refresh}
            </Button>
          </div>
        ) : (
          <>
            {folders.length > 1 && (
              <div className="mb-3 flex flex-wrap items-center gap-2 font-mono text-[12px]">
                <span className="text-faint">Projects:</span>
                {[null, ...folders].map((f) => {
                  const members = f === null ? rows : rows.filter((r) => r.folder === f);
                  const on = f === folder;
                  return (
                    <button
                      key={f ?? "*"}
                      type="button"
                      title={f ?? undefined}
                      aria-pressed={on}
                      onClick={() => {
                        setFolder(f);
                        setSelected(0);
                      }}
                      className={cn("flex h-7 items-center gap-1.5 border px-2.5", on ? "border-blue font-bold text-foreground" : "border-line-2 text-muted-foreground")}
                    >
                      {f === null ? `All (${rows.length})` : folderBaseName(f)}
                      {f !== null && <span className="text-faint">{members.length}</span>}
                      {f !== null && members.some((m) => m.busy) && <span aria-hidden className="size-1.5 animate-pulse rounded-full bg-violet" />}
                    </button>
                  );
                })}
              </div>
            )}
            <ul aria-label={A.list} className="flex flex-col gap-2">
              {shown.map((s, i) => {
                const on = i === at;
                const title = s.title || A.untitled;
                return (
                  <li key={s.id} data-row={s.id} data-reach={s.reach.kind} className={cn("flex items-center gap-3 border bg-panel pr-3", on ? "edge-t-blue border-blue" : "border-line-2")}>
                    <button
                      ref={(el) => void (buttons.current[i] = el)}
                      type="button"
                      tabIndex={on ? 0 : -1}
                      aria-pressed={on}
                      onClick={() => setSelected(i)}
                      onDoubleClick={() => void attach(s)}
                      onKeyDown={onKey(i)}
                      className="flex min-w-0 flex-1 items-center gap-3 p-3 text-left"
                    >
                      <AgentBadge agent={s.agent} size={44} />
                      <span className="min-w-0 flex-1">
                        <span className="block truncate text-[14.5px] font-bold">
                          {title}
                          {s.busy && <span className="ml-2 font-mono text-[10.5px] tracking-[0.08em] text-violet uppercase">· {A.busy}</span>}
                        </span>
                        <span className="line-clamp-2 text-[12.5px] text-muted-foreground [overflow-wrap:anywhere]">
                          {agentLabel(s.agent)} · {s.folder}
                          {s.lastActiveMs != null && ` · ${A.active(relativeTime(s.lastActiveMs, now))}`}
                        </span>
                      </span>
                      <ReachBadge session={s} />
                    </button>
                    {on && (
                      <>
                        <Button
                          variant="ghost"
                          size="sm"
                          title="Inspect session history without attaching"
                          onClick={() =>
                            setPreview({ sessionId: s.id, agent: s.agent, title: s.title, folder: s.folder, busy: s.busy, blockedReason: attachBlockedReason(s) })
                          }
                        >
                          <Icon name="eye" size="s" /> Inspect
                        </Button>
                        {s.reach.kind === "ready" && (
                          <Button variant="primary" size="ink-sm" aria-label={A.attachLabel(title)} onClick={() => void attach(s)}>
                            {A.attach} <Icon name="send" size="s" />
                          </Button>
                        )}
                      </>
                    )}
                  </li>
                );
              })}
            </ul>
          </>
        )}
      </div>
      {attachError && (
        <p role="alert" className="mt-3 font-mono text-[12px] text-red-text">
          {attachError}
        </p>
      )}
      <SessionPreviewDialog
        target={preview}
        onClose={() => setPreview(null)}
        onTalk={(t) => {
          const row = rows.find((r) => r.id === t.sessionId);
          if (row) void attach(row);
        }}
      />
      <Callout icon="term" className="mt-8">
        {A.tipBefore}
        <code>{A.tipCmd}</code>
        {A.tipMid}
        <code>{A.tipCmd2}</code>
        {A.tipAfter}
      </Callout>
    </section>
  );
}
