// The keyboard-driven list of actions (Ctrl+K): a search field over grouped entries.
import { useEffect, useId, useMemo, useState, type KeyboardEvent } from "react";
import { useBridge } from "../bridge/context";
import { Icon } from "../icons/Icon";
import { useSessionShallow } from "../store/session";
import { useView, viewActions } from "../store/view";
import { Texts } from "../texts/texts";
import { cn } from "../util/cn";
import { ModalDialog, ModalDialogContent, ModalDialogDescription, ModalDialogTitle } from "../util/ModalDialog";
import { Keycap } from "../controls/controls";
import { filterEntries, paletteEntries, type PaletteEntry } from "./entries";
import { fuzzyScore } from "./score";
import { sessionStore } from "../store/session";

const P = Texts.settings.palette;

export function CommandPalette() {
  const open = useView((v) => v.paletteOpen);
  return (
    <ModalDialog open={open} onOpenChange={(o) => viewActions.setPalette(o)}>
      <ModalDialogContent showCloseButton={false} className="mrm-palette edge-t-blue w-[560px] max-w-[calc(100vw-2rem)] gap-0 border-line-2 bg-panel p-0">
        {open && <PaletteBody />}
      </ModalDialogContent>
    </ModalDialog>
  );
}

function PaletteBody() {
  const bridge = useBridge();
  // Re-rendered on every change of what the entries read, so an open palette follows the session.
  useSessionShallow((s) => [s.conn, s.phase, s.mode, s.mic, s.settings, s.navCount]);
  const entries = paletteEntries(bridge, sessionStore.getState());
  const [search, setSearch] = useState("");
  const groups = useMemo(() => filterEntries(entries, search, fuzzyScore), [entries, search]);
  const flat = groups.flatMap((g) => g.entries);
  const [selected, setSelected] = useState(0);
  const [lastSearch, setLastSearch] = useState(search);
  if (lastSearch !== search) {
    setLastSearch(search);
    setSelected(0);
  }
  const at = flat.length === 0 ? -1 : Math.min(selected, flat.length - 1);
  const listId = useId();
  const optionId = (i: number) => `${listId}-o${i}`;

  useEffect(() => {
    if (at < 0) return;
    const el = document.getElementById(optionId(at));
    if (!el) return;
    const first = el.dataset.first === "";
    (first ? (el.previousElementSibling as HTMLElement | null) ?? el : el).scrollIntoView?.({ block: "nearest" });
    if (first) el.scrollIntoView?.({ block: "nearest" });
  }, [at]);

  const run = (e: PaletteEntry) => {
    viewActions.setPalette(false);
    e.run();
  };

  const groupStarts: number[] = [];
  {
    let n = 0;
    for (const g of groups) {
      groupStarts.push(n);
      n += g.entries.length;
    }
  }
  const move = (to: number) => {
    if (flat.length === 0) return;
    setSelected(((to % flat.length) + flat.length) % flat.length);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    const ctrl = e.ctrlKey && !e.altKey && !e.shiftKey;
    const k = e.key.toLowerCase();
    let handled = true;
    if (e.key === "ArrowDown" && e.altKey) {
      const gi = groupStarts.findIndex((s, i) => at >= s && (i === groupStarts.length - 1 || at < groupStarts[i + 1]));
      move(groupStarts[(gi + 1) % groupStarts.length] ?? 0);
    } else if (e.key === "ArrowUp" && e.altKey) {
      const gi = groupStarts.findIndex((s, i) => at >= s && (i === groupStarts.length - 1 || at < groupStarts[i + 1]));
      move(groupStarts[(gi - 1 + groupStarts.length) % groupStarts.length] ?? 0);
    } else if (e.key === "ArrowDown" || (ctrl && (k === "n" || k === "j"))) move(at + 1);
    else if (e.key === "ArrowUp" || (ctrl && (k === "p" || k === "k"))) move(at - 1);
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(flat.length - 1);
    else if (e.key === "Enter") {
      if (at >= 0) run(flat[at]);
    } else handled = false;
    if (handled) e.preventDefault();
  };

  let index = 0;
  return (
    <>
      <ModalDialogTitle className="sr-only">{P.title}</ModalDialogTitle>
      <ModalDialogDescription className="sr-only">{P.description}</ModalDialogDescription>
      <div className="flex items-center gap-3 border-b border-line-2 px-4">
        <Icon name="search" size="m" className="text-faint" />
        <input
          autoFocus
          role="combobox"
          aria-expanded
          aria-controls={listId}
          aria-activedescendant={at >= 0 ? optionId(at) : undefined}
          aria-label={P.title}
          placeholder={P.placeholder}
          value={search}
          spellCheck={false}
          onChange={(e) => setSearch(e.currentTarget.value)}
          onKeyDown={onKey}
          className="h-12 min-w-0 flex-1 bg-transparent font-mono text-[13.5px] text-foreground outline-none placeholder:text-faint"
        />
        <Keycap>Esc</Keycap>
      </div>
      <div id={listId} role="listbox" aria-label={P.title} className="max-h-[360px] overflow-y-auto py-1">
        {flat.length === 0 && <p className="px-4 py-6 text-center font-mono text-[12.5px] text-faint">{P.empty}</p>}
        {groups.map((g) => (
          <div key={g.group} role="group" aria-labelledby={`${listId}-${g.group}`}>
            <div id={`${listId}-${g.group}`} className="eyebrow px-4 pt-3 pb-1">
              {P.groups[g.group]}
            </div>
            {g.entries.map((e, k) => {
              const i = index++;
              const on = i === at;
              return (
                <div
                  key={e.id}
                  id={optionId(i)}
                  role="option"
                  aria-selected={on}
                  data-entry={e.id}
                  data-first={k === 0 ? "" : undefined}
                  onPointerMove={() => setSelected(i)}
                  onClick={() => run(e)}
                  className={cn(
                    "flex h-9 cursor-pointer items-center gap-3 px-4 text-[13.5px]",
                    on ? "edge-l-red bg-panel-3 text-foreground" : "text-muted-foreground",
                  )}
                >
                  <Icon name={e.icon} size="s" />
                  <span className="flex-1 truncate">{e.label}</span>
                  {e.checked && <Icon name="check" size="s" label={P.current} className="text-mint" />}
                  {e.shortcut && <span className="font-mono text-[11px] text-faint">{e.shortcut}</span>}
                </div>
              );
            })}
          </div>
        ))}
      </div>
    </>
  );
}
