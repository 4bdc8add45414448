// A canvas's clip edges: Chromium clips an element's 2D canvas with anti-aliasing but an OffscreenCanvas
// without, so Wisp's mouth (a clipped fill) would come out of a worker a little different.

export const CLIP_PROBE_SIDE = 16;

/** A clipped fill under a transform, as the mouth's; its pixels. */
export function clipProbe(g: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D): Uint8ClampedArray {
  const n = CLIP_PROBE_SIDE;
  g.setTransform(1.1, 0.07, -0.05, 0.93, 0.4, 0.3);
  g.beginPath();
  g.ellipse(7.3, 7.1, 5.2, 4.1, 0.3, 0, Math.PI * 2);
  g.save();
  g.clip();
  g.fillStyle = "#ff8fb1";
  g.fillRect(0, 0, n, n);
  g.restore();
  g.setTransform(1, 0, 0, 1, 0, 0);
  return g.getImageData(0, 0, n, n).data;
}

export function samePixels(a: ArrayLike<number>, b: ArrayLike<number>): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
