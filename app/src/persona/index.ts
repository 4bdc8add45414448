export { PersonaCanvas, type PersonaOptions, type PersonaStats } from "./PersonaCanvas";
export { PersonaView, levelsFor, effectiveMotion, usePrefersReducedMotion, LEVEL_STALE_MS, type PersonaViewProps, type AudioSource } from "./PersonaView";
export { FrameScheduler, pageScheduler, type SchedulerClient, type SchedulerEnv } from "./scheduler";
export { DEFAULT_PALETTE, STYLES, type Motion, type Palette } from "./style";
export { backingScale, fpsPolicy, computeLook } from "./look";
