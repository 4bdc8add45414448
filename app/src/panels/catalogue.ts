// Voice catalogues and key labels shared by the settings screen and the onboarding.

export interface Voice {
  id: string;
  name: string;
  description: string;
}

export const voiceCatalogue: Record<"flux" | "aura2", Voice[]> = {
  flux: [
    { id: "flux-kit-en", name: "Kit", description: "Warm · clear" },
    { id: "flux-hannah-en", name: "Hannah", description: "Bright · friendly" },
    { id: "flux-cliff-en", name: "Cliff", description: "Calm · low" },
    { id: "flux-alexis-en", name: "Alexis", description: "Steady · neutral" },
    { id: "flux-sienna-en", name: "Sienna", description: "Soft · caring" },
    { id: "flux-cole-en", name: "Cole", description: "Crisp · fast" },
  ],
  aura2: [
    { id: "aura-2-thalia-en", name: "Thalia", description: "Warm · clear" },
    { id: "aura-2-apollo-en", name: "Apollo", description: "Calm · low" },
    { id: "aura-2-luna-en", name: "Luna", description: "Bright · friendly" },
    { id: "aura-2-orion-en", name: "Orion", description: "Steady · neutral" },
    { id: "aura-2-helena-en", name: "Helena", description: "Soft · caring" },
    { id: "aura-2-arcas-en", name: "Arcas", description: "Crisp · fast" },
  ],
};

/** The empty id is the engine's default voice, stored as null. */
export const offlineVoiceCatalogue: Record<"supertonic" | "kokoro" | "windows", Voice[]> = {
  supertonic: [
    { id: "", name: "Default", description: "Supertonic 3 · F1" },
    { id: "M1", name: "M1", description: "Supertonic 3 · male" },
  ],
  kokoro: [
    { id: "", name: "Default", description: "Kokoro · af_heart" },
    { id: "am_michael", name: "Michael", description: "Kokoro · am_michael" },
    { id: "bm_george", name: "George", description: "Kokoro · bm_george" },
  ],
  // The key stays as the settings spell it; on this platform it is the system's own speech.
  windows: [{ id: "", name: "Default", description: "System voice" }],
};

export function voicesOf(engine: string): Voice[] {
  return engine === "aura2" ? voiceCatalogue.aura2 : voiceCatalogue.flux;
}

export function offlineVoicesOf(engine: string): Voice[] {
  return engine === "kokoro"
    ? offlineVoiceCatalogue.kokoro
    : engine === "windows"
      ? offlineVoiceCatalogue.windows
      : offlineVoiceCatalogue.supertonic;
}

export function voiceDisplayName(engine: string, id: string): string {
  const hit = voicesOf(engine).find((v) => v.id === id);
  return hit ? hit.name : id.replace(/^(flux-|aura-2-)/, "").replace(/-en$/, "");
}

const KEY_LABELS: Record<string, string> = {
  RightAlt: "Right Alt",
  LeftAlt: "Left Alt",
  RightCtrl: "Right Ctrl",
  LeftCtrl: "Left Ctrl",
  RightShift: "Right Shift",
  LeftShift: "Left Shift",
  CapsLock: "Caps Lock",
  ScrollLock: "Scroll Lock",
  MouseX1: "Mouse 4",
  MouseX2: "Mouse 5",
  MouseMiddle: "Middle click",
  // The names the application stores for these, with the labels its recorder and the tray give them.
  Mouse3: "Middle mouse button",
  Mouse4: "Mouse 4 (Back)",
  Mouse5: "Mouse 5 (Forward)",
  LeftWin: "Left Windows",
  RightWin: "Right Windows",
};

/** The label of a push-to-talk key name; other names get a blank before each capital or digit after a lower-case letter. */
export function pttKeyLabel(name: string | null | undefined, fallback: string): string {
  if (name === null || name === undefined || name === "") return fallback;
  return KEY_LABELS[name] ?? name.replace(/([a-z])(?=[A-Z0-9])/g, "$1 ");
}
