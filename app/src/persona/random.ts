// Deterministic randomness for the hand-drawn look: the same frame index always jitters the same way.

const frac = (x: number) => x - Math.floor(x);

export function noise(x: number): number {
  return frac(Math.sin(x * 127.1 + 311.7) * 43758.5453);
}

/** 32-bit FNV-1a of a text (UTF-16 code units). */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

/** Mulberry32: numbers in [0, 1). */
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** A generator seeded by a purpose word, the frame index and the renderer number. */
export function seeded(purpose: string, frame?: number, id?: number): () => number {
  return mulberry32(fnv1a(frame === undefined ? purpose : `${purpose}${frame}:${id ?? 0}`));
}

/** Speech-bubble dot height: bursts of syllables with short pauses. */
export function chatter(x: number, z: number): number {
  const y = 4.6 * x + z;
  const j = Math.floor(y);
  const f = y - j;
  if (noise(3.1 * Math.floor(1.35 * x + 0.37 * z) + z) < 0.16) return 0.03;
  return Math.pow(Math.sin(Math.PI * f), 0.7) * (0.45 + 0.55 * noise(1.7 * j + z));
}

export { frac };
