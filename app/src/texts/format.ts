// Formatting of counts and times for the interface texts. All English.

const pluralRules = new Intl.PluralRules("en");
const relative = new Intl.RelativeTimeFormat("en", { numeric: "auto" });
const clock = new Intl.DateTimeFormat("en", { hour: "numeric", minute: "2-digit" });

/** "1 step", "0 steps", "2 steps". */
export function plural(count: number, singular: string, pluralWord: string): string {
  return `${count} ${pluralRules.select(count) === "one" ? singular : pluralWord}`;
}

/** "now", "1 minute ago", "in 3 hours", "yesterday", "5 days ago". Math.round rounds halves upwards. */
export function relativeTime(time: number, now: number = Date.now()): string {
  const s = Math.round((time - now) / 1000);
  const a = Math.abs(s);
  if (a < 45) return relative.format(0, "second");
  if (a < 3600) return relative.format(Math.round(s / 60), "minute");
  if (a < 86400) return relative.format(Math.round(s / 3600), "hour");
  return relative.format(Math.round(s / 86400), "day");
}

/** Hour and two-digit minute of a time in milliseconds since the epoch, as in "3:07 PM". */
export function clockTime(time: number | Date): string {
  return clock.format(time);
}

/** "m:ss" from whole seconds; minutes are not capped. */
export function elapsedClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000)) || 0;
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${m}:${s < 10 ? "0" : ""}${s}`;
}
