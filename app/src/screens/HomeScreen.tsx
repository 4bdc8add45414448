// "Who do you want to talk to?": start a session, attach to a running one, or resume a recent one.
import { useId, useRef, useState, type FormEvent } from "react";
import { useBridge } from "../bridge/context";
import { AgentBadge, Icon } from "../icons/Icon";
import { agentLabels, pickFolder, recentLabel, resumeAgent, useAttachable, useConnect, useKiroChats, useRecentSessions, useSessionsKey } from "../home/connect";
import { rememberedForm } from "../home/remembered";
import { SessionPreviewDialog, type PreviewTarget } from "../home/SessionPreviewDialog";
import { PersonaView } from "../persona/PersonaView";
import { useSettings, useSettingsPatch } from "../settings/hooks";
import { modelSuggestions } from "../settings/view";
import { useStatus } from "../status/useStatus";
import { sessionStore, useSession } from "../store/session";
import { useView, viewActions } from "../store/view";
import { relativeTime } from "../texts/format";
import { Texts } from "../texts/texts";
import { Button } from "../theme/Button";
import type { AgentBrand, AttachableSession, ConnInfo, KiroChatRow, RecentSession } from "../types/records";
import { cn } from "../util/cn";
import { useFreeEnter } from "../util/freeEnter";
import { useMinuteClock } from "../util/minuteClock";
import { folderBaseName } from "../util/paths";
import { Badge, Callout, Keycap } from "../controls/controls";
import { attachBlockedReason, attachRow, ReachBadge } from "./AttachScreen";

const H = Texts.home;

export function greeting(hour: number): string {
  return H.greeting(hour);
}

/** The greeting of the hour; Home can stay up from the morning into the afternoon. */
function Greeting() {
  return <>{greeting(new Date(useMinuteClock()).getHours())}</>;
}

/** A full POSIX path; the application checks the folder again and has the last word. */
export function isAbsoluteFolder(text: string): boolean {
  return text.startsWith("/");
}

export interface RecentEntry {
  sessionId: string;
  agent: AgentBrand;
  folder: string;
  title: string;
  lastUsedMs: number;
  model: string | null;
  busy: boolean;
  blockedReason: string | null;
  isStoreChat: boolean;
  /** An agent of no brand: the name it gave for itself, and the agent that starts it again. */
  agentLabel?: string | null;
  startedAs?: AgentBrand | null;
}

const stripKiro = (id: string) => id.replace(/^kiro:/, "");

export function recentEntries(chats: KiroChatRow[], recents: RecentSession[], conn: ConnInfo | null): RecentEntry[] {
  const current = (agent: string, id: string) => !!conn?.sessionId && conn.agent === agent && stripKiro(conn.sessionId) === stripKiro(id);
  const map = new Map<string, RecentEntry>();
  for (const c of chats) {
    if (current("kiro", c.sessionId)) continue;
    const key = `kiro:${stripKiro(c.sessionId)}`;
    const entry: RecentEntry = {
      sessionId: c.sessionId,
      agent: "kiro",
      folder: c.folder,
      title: c.title ?? "",
      lastUsedMs: c.lastActiveMs || 0,
      model: c.model ?? null,
      busy: c.busy,
      blockedReason: c.busy ? H.chats.busy : c.ownedByCli ? H.chats.ownedByCli : null,
      isStoreChat: true,
    };
    if (map.has(key)) map.delete(key);
    map.set(key, entry);
  }
  for (const r of recents) {
    if (current(r.agent, r.sessionId)) continue;
    const key = r.agent === "kiro" ? `kiro:${stripKiro(r.sessionId)}` : `${r.agent}:${r.sessionId}`;
    const had = map.get(key);
    if (had) {
      map.set(key, {
        ...had,
        lastUsedMs: Math.max(had.lastUsedMs, r.lastUsedMs || 0),
        title: had.title || (r.title ?? ""),
        folder: had.folder || r.folder,
      });
    } else
      map.set(key, {
        sessionId: r.sessionId,
        agent: r.agent,
        folder: r.folder,
        title: r.title ?? "",
        lastUsedMs: r.lastUsedMs || 0,
        model: null,
        busy: false,
        blockedReason: null,
        isStoreChat: false,
        ...(r.agent === "other" ? { agentLabel: recentLabel(r), startedAs: r.startedAs ?? null } : {}),
      });
  }
  // Array.prototype.sort is stable, so equal times keep creation order.
  return [...map.values()].sort((a, b) => b.lastUsedMs - a.lastUsedMs).slice(0, 8);
}

function SessionRow({ agent, title, meta, right, onInspect }: { agent: AgentBrand; title: string; meta: string; right: React.ReactNode; onInspect?: () => void }) {
  const body = (
    <>
      <AgentBadge agent={agent} size={32} />
      <span className="min-w-0 flex-1">
        <span className="block truncate font-medium">{title}</span>
        {/* The folder, the time and how it runs: two lines before anything is cut. */}
        <span className="line-clamp-2 text-[12px] text-muted-foreground [overflow-wrap:anywhere]">{meta}</span>
      </span>
    </>
  );
  return (
    <li className="flex items-center gap-3 border border-line-2 bg-panel pr-3 text-[13.5px] hover:border-foreground/40">
      {onInspect ? (
        <button type="button" title="Inspect session history without starting" onClick={onInspect} className="flex min-w-0 flex-1 items-center gap-3 p-2.5 text-left">
          {body}
        </button>
      ) : (
        <span className="flex min-w-0 flex-1 items-center gap-3 p-2.5">{body}</span>
      )}
      {right}
    </li>
  );
}

function CardFrame({ icon, title, text, selected, children }: { icon: "link" | "plus"; title: string; text: string; selected?: boolean; children: React.ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className={cn("flex min-h-[250px] flex-col gap-3 border bg-panel p-[22px] [@media(max-height:700px)]:py-4", selected ? "border-line-2 border-t-2 border-t-blue" : "border-line-2")}>
      <span className={cn("grid size-[46px] place-items-center hairline [@media(max-height:700px)]:hidden", icon === "link" ? "text-mint" : "text-blue-text")}>
        <Icon name={icon} size="l" />
      </span>
      <h2 id={id} className="text-[22px]">
        {title}
      </h2>
      <p className="text-[13.5px] leading-[1.5] text-muted-foreground">{text}</p>
      {children}
    </section>
  );
}

function ModelRow({ agent }: { agent: AgentBrand }) {
  const s = useSettings();
  const { patch } = useSettingsPatch();
  const a = agent === "opencode" ? "opencode" : "kiro";
  const saved = s.agents[a].model;
  const [text, setText] = useState(saved ?? "");
  const [seen, setSeen] = useState(saved);
  if (seen !== saved) {
    setSeen(saved);
    setText(saved ?? "");
  }
  const listId = useId();
  const commit = () => {
    const t = text.trim();
    const v = t === "" ? null : t;
    if (v !== (saved ?? null)) void patch({ agents: { [a]: { model: v } } });
  };
  const first = modelSuggestions[a][0]?.value ?? "claude-3-7-sonnet";
  return (
    <div className="flex items-center gap-2">
      <span className="font-mono text-[10.5px] tracking-[0.08em] text-faint uppercase">Model:</span>
      <input
        aria-label="Default Model"
        list={listId}
        value={text}
        placeholder={`Default model (e.g. ${first})`}
        onChange={(e) => setText(e.currentTarget.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && commit()}
        className="h-8 min-w-0 flex-1 border border-input bg-ink-2 px-2 font-mono text-[12px] text-ellipsis placeholder:text-faint"
      />
      <datalist id={listId}>
        {modelSuggestions[a].map((m) => (
          <option key={m.value} value={m.value}>
            {m.name}
          </option>
        ))}
      </datalist>
      {text !== "" && (
        <Button
          variant="ink-ghost"
          size="ink-sm"
          title="Clear default model (use agent default)"
          onClick={() => {
            setText("");
            void patch({ agents: { [a]: { model: null } } });
          }}
        >
          Reset
        </Button>
      )}
    </div>
  );
}

function StartCard({ attachable }: { attachable: AttachableSession[] }) {
  const bridge = useBridge();
  const s = useSettings();
  const { connect, busy } = useConnect();
  // Nothing remembered yet (a first run): not an agent the user just switched off in the setup.
  const [form, setForm] = useState(() => rememberedForm(!s.agents.kiro.native && s.agents.opencode.native ? "opencode" : "kiro"));
  const [error, setError] = useState<string | null>(null);
  const errId = useId();
  const S = H.start;
  const matching = attachable.filter((a) => a.folder === form.folder && a.reach.kind !== "dormant").length;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const folder = form.folder.trim();
    if (folder === "") return setError(S.needFolder);
    if (!isAbsoluteFolder(folder)) return setError(S.folderInvalid);
    const on = form.agent === "opencode" ? s.agents.opencode.native : s.agents.kiro.native;
    if (!on) return setError(S.disabledAgent(agentLabels[form.agent]));
    setError(null);
    void connect(form.agent, folder);
  };
  return (
    <form noValidate onSubmit={submit} className="flex flex-1 flex-col gap-3">
      <label className="flex h-10 items-center gap-2 border border-input bg-ink-2 px-2">
        <AgentBadge agent={form.agent} size={24} />
        <span className="sr-only">{S.agent}</span>
        <select
          value={form.agent}
          onChange={(e) => setForm({ ...form, agent: e.currentTarget.value as AgentBrand })}
          className="h-full flex-1 appearance-none bg-transparent text-[13.5px] text-foreground"
        >
          <option value="kiro">{agentLabels.kiro}</option>
          <option value="opencode">{agentLabels.opencode}</option>
        </select>
        <Icon name="chev" size="s" className="text-faint" />
      </label>
      <div className="flex h-10 items-center gap-2 border border-input bg-ink-2 px-2 focus-within:border-blue">
        <Icon name="folder" size="s" className="text-faint" />
        <input
          aria-label={S.folder}
          spellCheck={false}
          value={form.folder}
          placeholder={S.folderPlaceholder}
          aria-invalid={error !== null}
          aria-describedby={error !== null ? errId : undefined}
          onChange={(e) => setForm({ ...form, folder: e.currentTarget.value })}
          className="h-full min-w-0 flex-1 bg-transparent font-mono text-[12.5px] text-foreground outline-none placeholder:text-faint"
        />
        <Button
          variant="ink-ghost"
          size="ink-sm"
          onClick={() =>
            void pickFolder(bridge, S.browseTitle, form.folder).then(
              (p) => p && setForm((f) => ({ ...f, folder: p })),
              () => {},
            )
          }
        >
          {S.browse}
        </Button>
      </div>
      <ModelRow agent={form.agent} />
      {matching > 0 && (
        <div className="flex items-center gap-2 text-[12.5px]">
          <Icon name="link" size="s" className="text-mint" />
          <span className="flex-1">
            {matching} existing session{matching === 1 ? "" : "s"} in this project
          </span>
          <Button variant="ink" size="ink-sm" onClick={() => viewActions.open("attach", sessionStore.getState().navCount)}>
            Choose Session
          </Button>
        </div>
      )}
      {error !== null && (
        <p id={errId} role="alert" className="font-mono text-[11.5px] text-red-text">
          {error}
        </p>
      )}
      <span className="flex-1" />
      <Button type="submit" variant="primary" size="ink-lg" className="w-full" disabled={busy}>
        <Icon name="mic" size="s" />
        {S.cta}
        <Keycap className="border-ink/40 bg-transparent text-ink">{S.enter}</Keycap>
      </Button>
    </form>
  );
}

export function HomeScreen() {
  const bridge = useBridge();
  const status = useStatus();
  const conn = useSession((s) => s.conn);
  const connectError = useView((v) => v.connectError);
  const { connect } = useConnect();
  // Read again whenever the sessions may have changed: the screen can stay up, or come back, long after.
  const sessionsKey = useSessionsKey();
  const { list } = useAttachable(undefined, sessionsKey);
  const chats = useKiroChats(sessionsKey);
  const recents = useRecentSessions({ includeAttachable: true, refreshKey: sessionsKey });
  const [preview, setPreview] = useState<PreviewTarget | null>(null);
  const startRef = useRef<HTMLDivElement>(null);
  const attachable = list ?? [];
  const live = attachable.filter((a) => a.live);
  // A server that offers no session is shown with why, and is not a session found.
  const serviceDown = (a: AttachableSession) => a.reach.kind === "needsSetup" && a.reach.remedy === "openCodeServiceDown";
  const found = live.filter((a) => !serviceDown(a)).length;
  const entries = recentEntries(chats, recents, conn);

  useFreeEnter(() => startRef.current?.querySelector<HTMLButtonElement>("button[type=submit]")?.click());

  const resume = (e: { agent: AgentBrand; startedAs?: AgentBrand | null; folder: string; sessionId: string; isStoreChat?: boolean }) =>
    void connect(resumeAgent(e), e.folder, e.sessionId, e.isStoreChat ? { continueChat: true } : undefined);
  const talk = (t: PreviewTarget) => {
    // A session that runs right now is driven where it runs; resuming it would start a second agent on it.
    const running = attachable.find((a) => a.id === t.sessionId && a.live);
    if (running) void attachRow(bridge, running).then((err) => err !== null && viewActions.setConnectError(err));
    else resume(t);
  };
  const C = H.attachCard;
  return (
    // In a short window the heading and the cards close up, so that Start talking is in view.
    <section className="h-full overflow-y-auto px-14 pt-11 pb-10 [@media(max-height:700px)]:pt-6">
      <div className="flex items-start">
        <h1 tabIndex={-1} className="outline-none">
          <span className="block text-[52px] leading-[0.96] [@media(max-height:700px)]:text-[40px]"><Greeting /></span>
          <span className="mt-3 block text-[17px] font-semibold text-muted-foreground">{H.title}</span>
        </h1>
        <span className="flex-1" />
        <PersonaView emotion={status.emotion} tone={status.tone} size={120} />
      </div>
      <div className="mt-8 grid grid-cols-2 gap-3 [@media(max-height:700px)]:mt-4">
        <div data-home-start="" ref={startRef} className="contents">
          <CardFrame icon="plus" title={H.start.title} text={H.start.text} selected>
            <StartCard attachable={attachable} />
          </CardFrame>
        </div>
        <CardFrame icon="link" title={C.title} text={C.text}>
          <LiveRows rows={live.slice(0, 2)} serviceDown={serviceDown} onInspect={setPreview} />
          <span className="flex-1" />
          <Button variant="ink" size="ink-md" className="w-full" onClick={() => viewActions.open("attach", sessionStore.getState().navCount)}>
            <Icon name="link" size="s" />
            {found > 0 ? C.choose(found) : C.none}
          </Button>
        </CardFrame>
      </div>
      {connectError && (
        <p role="alert" className="mt-4 font-mono text-[12px] text-red-text">
          {connectError}
        </p>
      )}
      <RecentList entries={entries} onResume={resume} onInspect={(e) => setPreview({ ...e, title: e.title || null })} />
      <SessionPreviewDialog target={preview} onClose={() => setPreview(null)} onTalk={talk} />
      <Callout className="mt-8">
        {H.tip.before}
        <code>{H.tip.keys}</code>
        {H.tip.after}
      </Callout>
    </section>
  );
}

/** The first running sessions; their "active 5 min ago" moves on with the clock. */
function LiveRows({ rows, serviceDown, onInspect }: { rows: AttachableSession[]; serviceDown: (a: AttachableSession) => boolean; onInspect: (t: PreviewTarget) => void }) {
  const now = useMinuteClock(rows.some((a) => a.lastActiveMs != null));
  const C = H.attachCard;
  return (
    <ul className="flex flex-col gap-2">
      {rows.map((a) => (
        <SessionRow
          key={a.id}
          agent={a.agent}
          title={a.title || H.attach.untitled}
          meta={[folderBaseName(a.folder), a.lastActiveMs != null ? H.attach.active(relativeTime(a.lastActiveMs, now)) : "", `via ${H.attach.method[a.how].label}`]
            .filter((x) => x !== "")
            .join(" · ")}
          right={serviceDown(a) ? <ReachBadge session={a} /> : <Badge tone="mint">{C.live}</Badge>}
          onInspect={() => onInspect({ sessionId: a.id, agent: a.agent, folder: a.folder, title: a.title, busy: a.busy, blockedReason: attachBlockedReason(a) })}
        />
      ))}
    </ul>
  );
}

function RecentList({ entries, onResume, onInspect }: { entries: RecentEntry[]; onResume: (e: RecentEntry) => void; onInspect: (e: RecentEntry) => void }) {
  const id = useId();
  const now = useMinuteClock(entries.some((e) => !e.blockedReason && !!e.lastUsedMs));
  const R = H.recent;
  return (
    <section aria-labelledby={id} className="mt-[26px]">
      <h2 id={id} className="eyebrow mb-2">
        {R.title}
      </h2>
      {entries.length === 0 ? (
        <p className="text-[13px] text-muted-foreground">{R.empty}</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {entries.map((e) => {
            const title = e.title || H.attach.untitled;
            const meta =
              e.blockedReason ??
              [e.agentLabel ?? "", folderBaseName(e.folder), e.lastUsedMs ? relativeTime(e.lastUsedMs, now) : "", e.model ?? ""].filter((x) => x !== "").join(" · ");
            return (
              <SessionRow
                key={`${e.agent}:${e.sessionId}`}
                agent={e.agent}
                title={title}
                meta={meta}
                onInspect={() => onInspect(e)}
                right={
                  <span title={e.blockedReason ?? undefined}>
                    <Button variant="ink" size="ink-sm" aria-label={R.resumeLabel(title)} disabled={e.blockedReason !== null} onClick={() => onResume(e)}>
                      {R.resume}
                    </Button>
                  </span>
                }
              />
            );
          })}
        </ul>
      )}
    </section>
  );
}
