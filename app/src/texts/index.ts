export { Texts, textAt, dockMicLabel, dockHint, SPEECH_KEY_PREFIX, type TextsTable, type BuildInfo } from "./texts";
export { plural, relativeTime, clockTime, elapsedClock } from "./format";
