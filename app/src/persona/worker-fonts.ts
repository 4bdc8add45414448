// What a worker needs before it draws Wisp: a 2D OffscreenCanvas and a font set of its own, filled with
// the page's faces (a worker sees none of the page's style sheets).
import { loadEmoteFonts } from "./PersonaCanvas";
import type { FaceSource } from "./wisp-protocol";

const fonts = () => (globalThis as { fonts?: FontFaceSet }).fonts;

/** Whether this worker can draw Wisp; a browser without it keeps Wisp on the page. */
export function workerCanDraw(): boolean {
  if (typeof OffscreenCanvas !== "function" || typeof FontFace !== "function" || !fonts()?.add) return false;
  try {
    return new OffscreenCanvas(1, 1).getContext("2d") !== null;
  } catch {
    return false;
  }
}

/** Adds the page's faces and waits for the emotes' fonts, as a page whose text has loaded them has them. */
export async function addPageFaces(faces: FaceSource[]): Promise<void> {
  for (const f of faces) fonts()!.add(new FontFace(f.family, f.source, f.descriptors));
  await loadEmoteFonts();
}
