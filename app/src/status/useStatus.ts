import { useEffect, useMemo, useState } from "react";
import { sessionStore, useSessionShallow, type SessionStore } from "../store/session";
import { lastPermItem, thisTurnsWork } from "../session/stage";
import { StatusTable, type PersonaStatus } from "./statusTable";

/** How long after a reaction's end the status is recomputed, so the reaction leaves the screen by itself. */
export const REACTION_END_SLACK_MS = 5;

const pageClock = () => performance.now();

/** The persona status of the mirrored session, recomputed when one of its inputs or its clock changes. */
export function useStatus(store: SessionStore = sessionStore, clock: () => number = pageClock): PersonaStatus {
  const input = useSessionShallow(
    (s) => ({
      phase: s.phase,
      sub: s.sub,
      mic: s.mic,
      mode: s.mode,
      engine: s.engine,
      conn: s.conn,
      permission: s.permission,
      reaction: s.reaction,
      // Only these two of the transcript decide the status: the page draws again when they change,
      // not on every chunk of a reply. A card over before a later prompt is not what was stopped now.
      work: thisTurnsWork(s.transcript),
      perm: lastPermItem(s.transcript),
      settings: s.settings,
      banner: s.banner,
    }),
    store,
  );
  const [now, setNow] = useState(clock);
  const reaction = input.reaction;

  useEffect(() => {
    if (!reaction) return;
    const wait = Math.max(0, reaction.until - clock()) + REACTION_END_SLACK_MS;
    const timer = setTimeout(() => setNow(clock()), wait);
    return () => clearTimeout(timer);
  }, [reaction, clock]);

  return useMemo(() => {
    const { work, perm, ...rest } = input;
    const transcript = [...(work ? [work] : []), ...(perm ? [perm] : [])];
    return StatusTable({ ...rest, transcript }, now);
  }, [input, now]);
}
