// The front end's own line icons, drawn on a 24 by 24 grid.
export type GlyphElement =
  | { kind: "path"; d: string }
  | { kind: "rect"; x: number; y: number; width: number; height: number; rx?: number }
  | { kind: "circle"; cx: number; cy: number; r: number };

const p = (d: string): GlyphElement => ({ kind: "path", d });
const rect = (x: number, y: number, width: number, height: number, rx?: number): GlyphElement => ({
  kind: "rect",
  x,
  y,
  width,
  height,
  rx,
});
const circle = (cx: number, cy: number, r: number): GlyphElement => ({ kind: "circle", cx, cy, r });

const MIC = "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3z";

export const glyphs = {
  mic: [p(MIC), p("M19 11a7 7 0 0 1-14 0M12 18v3")],
  micoff: [p(MIC), p("M19 11a7 7 0 0 1-14 0M12 18v3M4 4l16 16")],
  stop: [rect(7, 7, 10, 10, 2)],
  x: [p("M6 6l12 12M18 6L6 18")],
  end: [p("M3.5 14.5c4.7-4.7 12.3-4.7 17 0l-2.3 2.3-3.2-1.4v-2.6a10 10 0 0 0-6 0v2.6l-3.2 1.4z")],
  kbd: [rect(3, 6, 18, 12, 2), p("M7 10h.01M11 10h.01M15 10h.01M7 14h10")],
  send: [p("M5 12h13M13 6l6 6-6 6")],
  gear: [
    p(
      "M12.22 2h-.44a2 2 0 0 0-2 2v.18a2 2 0 0 1-1 1.73l-.43.25a2 2 0 0 1-2 0l-.15-.08a2 2 0 0 0-2.73.73l-.22.38a2 2 0 0 0 .73 2.73l.15.1a2 2 0 0 1 1 1.72v.51a2 2 0 0 1-1 1.74l-.15.09a2 2 0 0 0-.73 2.73l.22.38a2 2 0 0 0 2.73.73l.15-.08a2 2 0 0 1 2 0l.43.25a2 2 0 0 1 1 1.73V20a2 2 0 0 0 2 2h.44a2 2 0 0 0 2-2v-.18a2 2 0 0 1 1-1.73l.43-.25a2 2 0 0 1 2 0l.15.08a2 2 0 0 0 2.73-.73l.22-.39a2 2 0 0 0-.73-2.73l-.15-.08a2 2 0 0 1-1-1.74v-.5a2 2 0 0 1 1-1.74l.15-.09a2 2 0 0 0 .73-2.73l-.22-.38a2 2 0 0 0-2.73-.73l-.15.08a2 2 0 0 1-2 0l-.43-.25a2 2 0 0 1-1-1.73V4a2 2 0 0 0-2-2z",
    ),
    circle(12, 12, 3),
  ],
  plus: [p("M12 5v14M5 12h14")],
  folder: [p("M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z")],
  term: [rect(3, 4, 18, 16, 2), p("M7 9l3 3-3 3M13 15h4")],
  file: [p("M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"), p("M14 3v5h5")],
  search: [circle(11, 11, 6), p("M20 20l-4.5-4.5")],
  play: [p("M8 5l11 7-11 7z")],
  edit: [p("M4 20h4L19 9l-4-4L4 16z")],
  check: [p("M5 12l5 5 9-10")],
  alert: [p("M12 3l10 18H2z"), p("M12 10v4M12 17.5v.01")],
  chev: [p("M6 9l6 6 6-6")],
  speaker: [p("M4 9h4l5-4v14l-5-4H4z"), p("M17 9a4 4 0 0 1 0 6M19.5 6.5a8 8 0 0 1 0 11")],
  popout: [p("M14 4h6v6M20 4l-8 8"), p("M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4")],
  min: [p("M5 12h14")],
  max: [rect(5, 5, 14, 14, 1)],
  cloud: [p("M7 18a5 5 0 1 1 1-9.9A6 6 0 0 1 19.5 10 4 4 0 0 1 18 18z")],
  cpu: [rect(6, 6, 12, 12, 2), p("M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4")],
  clock: [circle(12, 12, 9), p("M12 7v5l3 2")],
  link: [
    p("M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"),
    p("M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"),
  ],
  home: [p("M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z")],
  hand: [
    p(
      "M8 13V5a1.5 1.5 0 0 1 3 0v6M11 11V4a1.5 1.5 0 0 1 3 0v7M14 11V5.5a1.5 1.5 0 0 1 3 0V14a7 7 0 0 1-7 7h-.5A6.5 6.5 0 0 1 4 16.5L3.5 12a1.5 1.5 0 0 1 3-.5L8 14",
    ),
  ],
  wave: [p("M3 12h2M7 8v8M11 5v14M15 9v6M19 11v2")],
  shield: [p("M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"), p("M9 12l2 2 4-4")],
  download: [p("M12 4v11M7 10l5 5 5-5M5 20h14")],
  key: [circle(8, 15, 4), p("M11 12l9-9M17 6l3 3")],
  sparkle: [p("M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z")],
  list: [p("M8 6h13M8 12h13M8 18h13M3 6h.01M3 12h.01M3 18h.01")],
  refresh: [p("M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7")],
  moon: [p("M20 14A8 8 0 0 1 10 4a8 8 0 1 0 10 10z")],
  sun: [
    circle(12, 12, 4),
    p("M12 2v2M12 20v2M2 12h2M20 12h2M5 5l1.5 1.5M17.5 17.5L19 19M5 19l1.5-1.5M17.5 6.5L19 5"),
  ],
  eye: [p("M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"), circle(12, 12, 3)],
  chat: [p("M4 5h16v11H9l-5 4z")],
  bolt: [p("M13 2L4 14h7l-1 8 9-12h-7z")],
  grid: [rect(4, 4, 7, 7, 1), rect(13, 4, 7, 7, 1), rect(4, 13, 7, 7, 1), rect(13, 13, 7, 7, 1)],
} satisfies Record<string, GlyphElement[]>;

export type IconName = keyof typeof glyphs;

export const iconNames = Object.keys(glyphs) as IconName[];

export function isIconName(name: unknown): name is IconName {
  return typeof name === "string" && Object.prototype.hasOwnProperty.call(glyphs, name);
}
