// Draws the page's Wisps on the canvases it hands over: the same renderer on the worker's own animation
// loop, so a frame reaches the compositor without a frame of the page (style, layout and paint of the
// whole document) behind it.
import { FrameScheduler } from "./frames";
import { levelsFor, type AudioSource } from "./levels";
import { PersonaCanvas } from "./PersonaCanvas";
import { addPageFaces, workerCanDraw } from "./worker-fonts";
import type { FaceSource, FromWorker, ToWorker, WispSetup } from "./wisp-protocol";

interface Scope {
  onmessage: ((e: MessageEvent<ToWorker>) => void) | null;
  postMessage(message: FromWorker, transfer?: Transferable[]): void;
}
const scope = globalThis as unknown as Scope;

interface Live {
  r: PersonaCanvas;
  audio: AudioSource;
  remove: () => void;
}

const scheduler = new FrameScheduler();
const hot = { micLevel: 0, ttsLevel: 0, lastFrameAt: 0 };
const live = new Map<number, Live>();

async function init(faces: FaceSource[]): Promise<FromWorker> {
  if (!workerCanDraw()) return { type: "ready", ok: false };
  try {
    await addPageFaces(faces);
  } catch (e) {
    return { type: "ready", ok: false, fault: `refused a font face (${String(e)})` };
  }
  return { type: "ready", ok: true };
}

function add(id: number, canvas: OffscreenCanvas, setup: WispSetup): void {
  const r = new PersonaCanvas(canvas, { ...setup, onWake: scheduler.kick });
  const entry: Live = { r, audio: setup.audio, remove: () => {} };
  entry.remove = scheduler.add({
    fps: (now) => r.desiredFps(now / 1000),
    dirty: () => r.isDirty(),
    tick: (now) => {
      const [tts, mic] = levelsFor(entry.audio, r.emotion, hot, now);
      r.frame(now / 1000, tts, mic);
    },
  });
  live.set(id, entry);
}

scope.onmessage = (e) => {
  const m = e.data;
  switch (m.type) {
    case "init":
      void init(m.faces).then((answer) => scope.postMessage(answer));
      return;
    case "add":
      add(m.id, m.canvas, m.setup);
      return;
    case "pause":
      scheduler.setPaused(m.reason, m.flag);
      return;
    case "hot":
      hot.micLevel = m.mic;
      hot.ttsLevel = m.tts;
      hot.lastFrameAt = performance.now();
      return;
  }
  const w = live.get(m.id);
  switch (m.type) {
    case "emotion":
      return w?.r.setEmotion(m.emotion, m.tone);
    case "resize":
      return w?.r.resize(m.size, m.quality, m.dpr);
    case "palette":
      return w?.r.setPalette(m.palette);
    case "motion":
      return w?.r.setMotion(m.motion);
    case "audio":
      if (w) w.audio = m.audio;
      return;
    case "offscreen":
      return w?.r.setOffscreen(m.flag);
    case "remove":
      if (!w) return;
      w.remove();
      w.r.dispose();
      live.delete(m.id);
      return;
    case "pixels": {
      const g = w?.r.g;
      const c = w?.r.canvas;
      const data = g && c ? g.getImageData(0, 0, c.width, c.height).data : null;
      scope.postMessage(
        { type: "pixels", ask: m.ask, width: c?.width ?? 0, height: c?.height ?? 0, data },
        data ? [data.buffer] : [],
      );
      return;
    }
  }
};
