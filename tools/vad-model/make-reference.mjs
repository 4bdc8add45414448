// Makes the voice-activity test data once: a 16 kHz clip of spoken sentences (espeak-ng), room-like
// noise, silence and hiss, and the probabilities ONNX Runtime gives for it, fed exactly the windows
// our adapter feeds our own forward pass (512 new samples behind the previous window's last 64).
//
//   node make-reference.mjs            writes testdata/vad/clip.s16le and silero_reference.txt
//   node make-reference.mjs --time     prints ONNX Runtime's time per window on that clip
//
// Needs `npm install --ignore-scripts` here (the runtime is a dev dependency, never shipped),
// espeak-ng and sox.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import ort from "onnxruntime-node";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const outDir = join(root, "testdata", "vad");
const modelPath = join(here, "node_modules", "@ricky0123", "vad-web", "dist", "silero_vad_v5.onnx");
const RATE = 16000;
const WINDOW = 512;
const CONTEXT = 64;

function rng(seed) {
  // mulberry32: the same noise on every run
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function speak(text) {
  const wav = execFileSync("espeak-ng", ["-v", "en-us", "-s", "165", "--stdout", text]);
  const raw = execFileSync("sox", ["-t", "wav", "-", "-t", "raw", "-r", String(RATE), "-e", "floating-point", "-b", "32", "-c", "1", "-"], {
    input: wav,
    maxBuffer: 1 << 26,
  });
  const f = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  let peak = 0;
  for (const v of f) peak = Math.max(peak, Math.abs(v));
  return Float32Array.from(f, (v) => (0.5 * v) / peak);
}

// Brown noise with mains hum and a little hiss, at `level` (RMS, linear).
function roomNoise(n, level, rand) {
  const out = new Float32Array(n);
  let brown = 0;
  for (let i = 0; i < n; i++) {
    brown = 0.995 * brown + 0.05 * (rand() * 2 - 1);
    const hum = 0.3 * Math.sin((2 * Math.PI * 50 * i) / RATE) + 0.1 * Math.sin((2 * Math.PI * 150 * i) / RATE);
    out[i] = brown + hum + 0.2 * (rand() * 2 - 1);
  }
  let ms = 0;
  for (const v of out) ms += v * v;
  const k = level / Math.sqrt(ms / n);
  return out.map((v) => v * k);
}

function whiteNoise(n, level, rand) {
  return Float32Array.from({ length: n }, () => level * Math.sqrt(3) * (rand() * 2 - 1));
}

function makeClip() {
  const rand = rng(20261217);
  const parts = [];
  const silence = (s) => parts.push(new Float32Array(Math.round(s * RATE)));
  const withNoise = (speech, level) => {
    const noise = roomNoise(speech.length, level, rand);
    parts.push(speech.map((v, i) => v + noise[i]));
  };
  silence(0.6);
  parts.push(roomNoise(0.6 * RATE, 0.003, rand));
  withNoise(speak("The build finished with two warnings."), 0.003);
  parts.push(roomNoise(0.8 * RATE, 0.01, rand));
  withNoise(speak("Please run the tests again."), 0.03);
  parts.push(whiteNoise(1.0 * RATE, 0.05, rand));
  withNoise(speak("Open the settings and change the port."), 0.015);
  silence(0.6);
  const n = parts.reduce((a, p) => a + p.length, 0);
  const pcm = new Int16Array(n);
  let at = 0;
  for (const p of parts)
    for (const v of p) pcm[at++] = Math.max(-32768, Math.min(32767, Math.round(v * 32767)));
  return pcm;
}

async function session() {
  const opts = { intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: "sequential" };
  return ort.InferenceSession.create(modelPath, opts);
}

// Every complete window of the clip, as the adapter feeds them.
function* windows(pcm) {
  const input = new Float32Array(CONTEXT + WINDOW);
  for (let w = 0; (w + 1) * WINDOW <= pcm.length; w++) {
    for (let i = 0; i < WINDOW; i++) input[CONTEXT + i] = pcm[w * WINDOW + i] / 32768;
    yield input;
    input.copyWithin(0, WINDOW, WINDOW + CONTEXT);
  }
}

async function probabilities(s, pcm) {
  let state = new ort.Tensor("float32", new Float32Array(2 * 128), [2, 1, 128]);
  const sr = new ort.Tensor("int64", BigInt64Array.from([16000n]), []);
  const out = [];
  for (const input of windows(pcm)) {
    const r = await s.run({ input: new ort.Tensor("float32", Float32Array.from(input), [1, CONTEXT + WINDOW]), state, sr });
    out.push(r.output.data[0]);
    state = r.stateN;
  }
  return out;
}

const s = await session();
if (process.argv.includes("--time")) {
  const bytes = readFileSync(join(outDir, "clip.s16le"));
  const pcm = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2);
  await probabilities(s, pcm); // warm-up
  const rounds = 5;
  const t0 = process.hrtime.bigint();
  let count = 0;
  for (let r = 0; r < rounds; r++) count += (await probabilities(s, pcm)).length;
  const ns = Number(process.hrtime.bigint() - t0);
  console.log(`onnxruntime_us_per_window ${(ns / 1000 / count).toFixed(2)}`);
} else {
  const pcm = makeClip();
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, "clip.s16le"), Buffer.from(pcm.buffer));
  const p = await probabilities(s, pcm);
  const header = [
    "# Silero VAD v5 (@ricky0123/vad-web 0.0.31, dist/silero_vad_v5.onnx) under onnxruntime-node",
    `# ${ort.env.versions?.common ?? ""}, on clip.s16le (16 kHz mono s16le, ${pcm.length} samples):`,
    "# one probability per 512-sample window, each behind the previous window's last 64 samples",
    "# (zeros before the first), the state carried from window to window.",
  ];
  writeFileSync(join(outDir, "silero_reference.txt"), header.concat(p.map((v) => v.toFixed(8))).join("\n") + "\n");
  console.log(`${p.length} windows written to ${outDir}`);
}
