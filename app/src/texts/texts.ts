// The one table of interface texts, by screen. Screens look texts up here by key; nothing writes to it.
// Texts that name operating-system things use this platform's words; keys stay as the records spell them.
import type { WorkEnd } from "../session/stage";
import type { ConnHow, InputMode, MicState, PermVia, ReachRemedy, StepStatus } from "../types/records";
import { plural } from "./format";

/** The beginning that the speech service's keys carry, shown in the key field's placeholder. Keys have none. */
export const SPEECH_KEY_PREFIX = "";

const workStateText: Record<WorkEnd, string> = {
  run: "running",
  done: "done",
  cancel: "cancelled",
  error: "error",
  cut: "interrupted",
};

const permVia: Record<PermVia, string> = {
  voice: "by voice",
  click: "by click",
  widget: "from the widget",
  keyboard: "from the keyboard",
  other: "in another window",
};

export interface BuildInfo {
  version: string;
  commit: string;
  /** Build time as text; empty or missing when unknown. */
  built?: string | null;
  /** Full path of the running program, when known. */
  path?: string | null;
}

const common = {
  appName: "murmel",
  theAgent: "the agent",
  defaultPttKey: "Right Alt",
  screens: {
    splash: "Starting",
    onboarding: "Setup",
    home: "Home",
    attach: "Attach to a running session",
    connecting: "Connecting",
    session: "Session",
    ended: "Session ended",
    settings: "Settings",
  },
  titlebar: {
    notConnected: "Not connected",
    connectingTo: "Connecting to",
    connectFailed: "Couldn’t connect to",
    popout: "Pop out floating widget",
    settings: "Settings",
    minimize: "Minimize",
    maximize: "Maximize",
    restore: "Restore",
    close: "Close",
    region: "Title bar",
    connection: "Connection",
    build: {
      label: (version: string, commit: string) => `v${version} · ${commit}`,
      /** In a narrow window: the version alone, the rest in the tooltip. */
      short: (version: string) => `v${version}`,
      debug: "debug",
      tooltip: (b: BuildInfo) =>
        `murmel ${b.version}\nBuild ${b.commit}` + (b.built ? `, ${b.built} UTC` : "") + (b.path ? `\n${b.path}` : ""),
    },
  },
  engine: {
    deepgram: (stt: string, tts: string) => `Deepgram · ${stt.replace(/^Deepgram /, "")} + ${tts}`,
    local: (stt: string, tts: string) => `Local · ${stt} + ${tts}`,
    // The engine kind keeps its key; on this platform it is the system's own speech.
    windows: (tts: string) => `System · ${tts}`,
    typingOnly: "Voice off · typing only",
  },
  how: {
    "native-acp": "Native · ACP",
    "mrm-wrapper": "mrm wrapper",
    "click-to-type": "Click-to-type",
    "server-api": "Server API",
    "ide-hook": "Kiro IDE · hook",
  } satisfies Record<ConnHow, string>,
  rail: {
    label: "Navigation",
    home: "Home",
    newConnection: "New connection",
    settings: "Settings",
    session: (agent: string, folder: string) => `${agent} · ${folder}`,
    live: "live",
    /** `title`: the session's title, else the relative time of last use, else "Untitled session" (the caller picks). */
    resumeRecent: (agent: string, folder: string, title: string) => `Resume ${agent} · ${folder} · ${title}`,
    recentLabel: "Recent sessions",
  },
  ticker: {
    connected: (agent: string) => `${agent} · connected`,
    disconnected: (agent: string) => `${agent} · disconnected`,
    reconnecting: (agent: string) => `${agent} · lost contact, trying again`,
    latency: (ms: number) => `deepgram flux · ${ms} ms`,
    deepgram: "deepgram flux",
    typingOnly: "voice off · typing only",
    local: "local voice · parakeet + kokoro",
    windows: "system voice",
    wisp: (label: string) => `wisp · ${label}`,
    steps: (count: number, state: WorkEnd) => `${plural(count, "step", "steps")} · ${workStateText[state]}`,
    agentIdle: "agent idle",
    mode: (mode: InputMode) => `mode · ${mode === "ptt" ? "push-to-talk" : "hands-free"}`,
    folder: (folder: string) => `folder · ${folder}`,
    voiceRule: (on: boolean) => `voice rule · ${on ? "on" : "off"}`,
    workState: workStateText,
  },
  status: {
    idle: "",
    listening: "Listening",
    hearing: "Hearing you",
    recording: "Recording",
    thinking: "Thinking",
    working: "Working",
    asking: "Needs your OK",
    speaking: "Speaking",
    done: "Done",
    approved: "Approved",
    interrupted: "Interrupted",
    cancelled: "Cancelled",
    offline: "Agent offline",
    paused: "Paused",
    ptt: "Push-to-talk",
    muted: "Muted",
    hello: "Hi",
    connecting: "Connecting",
    connectFailed: "Couldn’t connect",
    typingOnly: "Typing only",
    restarting: "Restarting",
    disconnected: "Disconnected",
    starting: "Starting",
    setup: "Setup",
  },
  statusSub: {
    liveTranscript: "live transcript",
    deepgramFlux: "Deepgram Flux",
    // Heard, but the speech service may not voice the replies (their banner says why).
    repliesTrouble: "replies may not be spoken",
    localParakeet: "local · Parakeet",
    agentWaiting: (agent: string) => `${agent} is waiting`,
    agentPlanning: (agent: string) => `${agent} is planning`,
    mutedHint: (key: string) => `${key} to unmute`,
    typing: "you’re typing",
    // The application's line while another app holds the microphone, also while the agent works.
    micHeld: "another app is using the microphone",
    holdKey: (key: string) => `hold ${key}`,
    sessionSaved: "session saved",
    youTalkedOver: "you talked over Wisp",
    agentStopped: (agent: string) => `${agent} stopped`,
    sayRestart: "say “restart”",
    clickRestart: "click Restart",
    /** Stopped with no Restart button (it kept stopping) and nothing listening: where to look. */
    seeLog: "the log has details",
    kokoroLocal: "Kokoro · local",
    windowsVoice: "System voice",
    // The connect steps the application names in the phase's sub, in words.
    connectStep: {
      spawn: (agent: string) => `starting ${agent}`,
      session: "opening the session",
      mcp: "starting the agent’s tools",
      voiceRule: "voice rule",
      stt: "speech recognition",
      tts: "voice",
      ready: "ready",
    } as Record<string, string | ((agent: string) => string)>,
  },
};

const onboarding = {
  splash: {
    title: "murmel is starting",
    // No voice pack to load in this build: the third check looks for a microphone instead.
    checks: ["Checking Deepgram key", "Looking for agents (Kiro CLI, OpenCode)", "Looking for a microphone"],
    loading: "Loading…",
    ready: "Ready!",
    checkOk: "done",
    checkFail: "will retry later",
    checkRun: "in progress",
  },
  stepsLabel: (n: number, total: number) => `Step ${n} of ${total}`,
  back: "Back",
  skip: "Skip",
  continue: "Continue",
  finish: "Finish",
  saying: "Wisp says",
  welcome: {
    eyebrow: "Welcome",
    title: "Talk to your coding agents. Out loud.",
    say: "Hi! I’m Wisp. I carry your voice to Kiro, OpenCode and friends — and bring back the short version.",
    lead: "murmel turns any coding CLI into a voice conversation. Speak, and your words become the prompt. The agent works; you hear a two-sentence answer instead of an essay.",
    cta: "Get started",
    features: [
      {
        icon: "wave",
        title: "Hands-free or push-to-talk",
        text: "Keep listening always on, or hold a key when it’s noisy around you.",
      },
      {
        icon: "speaker",
        title: "Hear the gist, read the rest",
        text: "Wisp speaks a one–three sentence summary. The full reply is always in the transcript.",
      },
      {
        icon: "term",
        title: "Works with the agent you already run",
        text: "Start a fresh session, or attach to Kiro / OpenCode that’s already open in your terminal.",
      },
    ],
  },
  mic: {
    eyebrow: "Step 2 · Microphone",
    title: "Let’s hear you.",
    sayWaiting: "Say “hey Wisp” so I can check your mic.",
    sayHeard: "Got it — loud and clear!",
    lead: "Pick your mic and say something. Echo cancellation keeps Wisp from hearing itself through your speakers.",
    device: "Microphone",
    defaultDevice: (device: string) => `System default · ${device}`,
    followDefault: "System default",
    meter: "Microphone level",
    listening: "Listening…",
    heard: "Heard you",
    noMic: "No microphone",
    sayNoMic: "I can’t find a microphone. Plug one in, or go on: you can type to your agents.",
    echo: { title: "Echo cancellation", desc: "Needed for hands-free mode with speakers" },
    noise: { title: "Noise suppression", desc: "Good for cafés and open offices" },
    privacyNote: "Your desktop may show murmel among “apps using your microphone” while it listens.",
    noAccess: "The system is blocking microphone access for desktop apps.",
    openPrivacy: "Open microphone privacy settings",
  },
  engine: {
    eyebrow: "Step 3 · Voice engine",
    title: "Deepgram in front, small local models behind.",
    sayWaiting: "Paste your Deepgram key — I’ll test it.",
    sayVerified: "Deepgram’s connected. I’ll keep a tiny offline voice as backup.",
    sayLocal: "No problem. I’ll use the offline voice pack.",
    lead: "Deepgram Flux listens (it knows when you’ve finished a sentence) and Flux TTS speaks. If the network drops, Wisp switches to small on-device models — no LLMs, nothing big.",
    keyLabel: "Deepgram API key",
    keyPlaceholder: SPEECH_KEY_PREFIX ? `Paste your key (${SPEECH_KEY_PREFIX}…)` : "Paste your Deepgram key",
    keyHelp: "Stored in the system keyring. It never leaves this PC except to Deepgram.",
    keyKept: "Your key is still in the field: press Test to save it again.",
    test: "Test",
    replace: "Replace",
    testing: "Testing…",
    verified: (ms: number | null | undefined) => `Verified · Flux · ${ms == null ? "—" : ms} ms`,
    outcome: {
      ok: "Verified",
      invalid: "Deepgram didn’t accept this key.",
      forbidden: "This key is missing the permissions murmel needs.",
      payment: "Your Deepgram account has no credit left.",
      rateLimited: "Deepgram is rate-limiting this key. Try again in a minute.",
      server: "Deepgram had a problem. Try again.",
      badRequest: "Deepgram rejected the test request.",
      network: "Couldn’t reach Deepgram. Check your connection.",
      noKey: "Paste a key first.",
    },
    region: "Region",
    regionAuto: (region: string, ms?: number | null) => `Auto · ${region}` + (ms == null ? "" : ` · ${ms} ms`),
    regionProbing: "Measuring…",
    regionUnreached: "Auto · Deepgram not reached",
    withoutDeepgram: "Continue without Deepgram",
    withoutDeepgramNote: "Local voice only: the offline pack is required, or you can type.",
    // This build has no on-device voice: nothing here promises one.
    noPack: {
      title: "Deepgram listens, and speaks for Wisp.",
      sayVerified: "Deepgram’s connected. You’re ready to talk.",
      lead: "Deepgram Flux listens (it knows when you’ve finished a sentence) and Flux TTS speaks. Without Deepgram you can still type to your agents.",
      withoutDeepgramNote: "Without a key you can type; add one later in Settings → Voice & engines and voice comes back.",
    },
    pack: {
      title: "Offline voice pack",
      fallback: "fallback",
      items: [
        { name: "Moonshine v2 tiny + Parakeet TDT 110M", role: "speech → text", sizeMb: 132 },
        { name: "Supertonic 3", role: "voice", sizeMb: 123 },
        { name: "Silero VAD + Smart Turn", role: "turn detection, built in", sizeMb: 9 },
      ],
      defaultId: "starter",
      defaultSizeMb: 255,
      download: (size: number) => `Download · ${size} MB`,
      consent: "Downloads only after you click. Pinned sizes and hashes; resumes if interrupted.",
      installed: "Installed",
      corrupt: "Damaged · Repair",
      retry: "Retry",
      percent: (n: number) => `${n}%`,
      progress: "Download progress",
      lastResort: "Last resort, always available: the system’s built-in voices.",
      none: "Not in this build",
      noneText: "This build has no on-device voice: voice needs a Deepgram key. Without one you can type.",
      freeSpace: (freeMb: number) => `${Math.round(freeMb / 1024)} GB free`,
    },
  },
  agents: {
    eyebrow: "Step 4 · Agents",
    title: "Pick your agents.",
    /** The heading once the programs were looked for: how many of the two were found. */
    titleFound: (found: number, of: number) =>
      found === 0 ? "I found none of your agents yet." : found === of ? (of === 2 ? "I found both of your agents." : "I found your agent.") : `I found ${found} of your ${of} agents.`,
    foundAt: (path: string) => `Found at ${path}`,
    notFound: "Not found — install it or set its program in Settings → Agents",
    notFoundAt: (path: string) => `Not found at ${path} — install it or set its program in Settings → Agents`,
    say: "Turn on the agents you use. More are coming!",
    sayNone: "I can’t find Kiro CLI or OpenCode here yet. Install one, or name its program in Settings → Agents.",
    lead: "murmel starts these agents itself, or attaches to ones already running in a terminal. Each needs its program: on PATH, or named in Settings → Agents.",
    kiro: { name: "Kiro CLI", sub: "ACP · needs kiro-cli · attach via mrm kiro or click-to-type" },
    opencode: { name: "OpenCode", sub: "ACP · needs opencode (npm i -g opencode-ai) · attach via its background service" },
    claude: { name: "Claude Code", sub: "Hooks + ACP adapter" },
    cursor: { name: "Cursor CLI", sub: "agent acp" },
    enabled: "Enabled",
    disabled: "Off",
    soon: "Coming soon",
    toggleAgent: (agent: string) => `Use ${agent}`,
    voiceRule: {
      title: "Install the voice rule",
      desc: "Replies to [voice] prompts end with a short <say>…</say> line that Wisp reads aloud. Nothing is written until you press Continue.",
      kiroPath: "~/.kiro/steering/murmel-voice.md",
      opencodePath: "~/.config/opencode/AGENTS.md (marker block, diff shown first)",
      failed: "Couldn’t write the voice rule. Wisp will summarise replies itself; see Settings → Agents.",
      skipped: (agent: string) => `${agent}: not found, so nothing is written for it`,
    },
  },
  voice: {
    eyebrow: "Step 5 · Style",
    title: "How should Wisp sound?",
    say: (voice: string) => `This is ${voice}. Short, friendly and to the point.`,
    lead: "Pick a voice and how chatty Wisp is while the agent works. You can change all of this later.",
    voices: "Voice",
    preview: (voice: string) => `Preview ${voice}`,
    previewFailed: (why: string) => `The preview can’t play: ${why}`,
    startIn: "Start in",
    handsfree: { title: "Hands-free", desc: "Always listening" },
    ptt: { title: "Push-to-talk", desc: (key: string) => `Hold ${key}` },
    whileWorking: "While the agent works",
    quiet: { title: "Show progress, stay quiet", desc: "Speak only for questions & results" },
    milestones: { title: "Also say milestones", desc: "“Tests are running…”" },
  },
};

const home = {
  title: "Who do you want to talk to?",
  greeting: (hour: number) =>
    hour < 5 ? "Hi there, night owl" : hour < 12 ? "Good morning" : hour < 18 ? "Good afternoon" : "Good evening",
  attachTitle: "Attach to a running session",
  connecting: (agent: string) => `Connecting to ${agent}`,
  connectFailed: (agent: string) => `Couldn’t connect to ${agent}`,
  start: {
    title: "Start a new session",
    text: "murmel launches the agent for you (over ACP) — the cleanest two-way connection. Transcript lives here.",
    agent: "Agent",
    folder: "Project folder",
    folderPlaceholder: "/path/to/your/project",
    browse: "Browse…",
    browseTitle: "Choose the project folder",
    cta: "Start talking",
    enter: "Enter",
    needFolder: "Pick a project folder first.",
    folderInvalid: "Use a full path like /home/you/project.",
    disabledAgent: (agent: string) => `${agent} is turned off in Settings → Agents.`,
  },
  attachCard: {
    title: "Attach to a running session",
    text: "Already have Kiro or OpenCode open in a terminal? Talk to it right where it is — you keep watching the TUI.",
    choose: (n: number) => `Choose a session (${n} found)`,
    none: "No running sessions found",
    live: "live",
  },
  chats: {
    title: "Your Kiro chats",
    hint: "Pick up a chat you started in Kiro IDE or Kiro CLI, with everything it already knows. Talk here keeps the conversation going by voice in murmel; leave that chat alone in Kiro while you do.",
    talk: "Talk here",
    talkLabel: (chat: string) => `Talk here in ${chat}`,
    busy: "Kiro is still working in this chat. Try again when it finishes.",
    ownedByCli: "This chat is open in a Kiro CLI terminal. Close it there first.",
    ide: "Voice in Kiro IDE",
    ideLabel: (chat: string) => `Use voice in Kiro IDE for ${chat}`,
    ideOn: "Kiro IDE voice on",
    ideOnLabel: (chat: string) => `Stop Kiro IDE voice for ${chat}`,
    ideHint:
      "Kiro IDE voice: I read the reply to you when this chat finishes a message you typed, and send one spoken answer back. Kiro IDE allows one voice reply per typed message; for nonstop voice use Talk here.",
  },
  recent: {
    title: "Recent conversations",
    resume: "Resume",
    resumeLabel: (title: string) => `Resume ${title}`,
    empty: "Your conversations will show up here.",
  },
  tip: {
    before: "Press ",
    keys: "Ctrl+Alt+Space",
    after:
      " anywhere to show Wisp. It works while murmel is running: closing this window keeps it in the tray. Turn on Launch at sign-in to have it ready after every restart.",
  },
  attach: {
    sub: "I found these agents running on your machine. Pick one and just start talking.",
    subNone: "Sessions of Kiro or OpenCode running on your machine show up here.",
    list: "Running sessions",
    attach: "Attach",
    attachLabel: (session: string) => `Attach to ${session}`,
    busy: "working",
    empty: "No running Kiro or OpenCode sessions right now.",
    emptyHint: "Start one in a terminal (for Kiro, run mrm kiro), then refresh.",
    copyCmd: "Copy mrm kiro",
    copied: "Copied",
    refresh: "Refresh",
    loading: "Looking for running sessions…",
    failed: "Couldn’t list running sessions.",
    untitled: "Untitled session",
    method: {
      "mrm-wrapper": { label: "mrm wrapper", hint: "I type straight into it — no focus needed." },
      "click-to-type": { label: "Click-to-type", hint: "You click its input box once; I type there." },
      "server-api": { label: "Server API", hint: "Official server API — the prompt appears in your terminal." },
      "native-acp": { label: "Native", hint: "murmel reopens this session itself." },
      "ide-hook": { label: "Kiro IDE", hint: "When Kiro finishes a reply, I read it to you and send what you say next." },
    } satisfies Record<ConnHow, { label: string; hint: string }>,
    remedy: {
      restartWithMrm: {
        label: "Needs mrm",
        hint: "Started without the wrapper. Restart it as mrm kiro and I'll pick it up.",
      },
      busyElsewhere: {
        label: "Another session",
        hint: "I'm already connected to a different session. Disconnect first.",
      },
      openCodeServiceDown: { label: "Service down", hint: "OpenCode's background service isn't answering." },
    } satisfies Record<ReachRemedy, { label: string; hint: string }>,
    attached: { label: "Connected", hint: "I'm driving this one right now." },
    active: (when: string) => `active ${when}`,
    tipBefore: "Best experience with Kiro: start it as ",
    tipCmd: "mrm kiro",
    tipMid: " instead of ",
    tipCmd2: "kiro-cli",
    tipAfter:
      ". It looks exactly the same, but I can type into it even when it isn’t the focused window. Your replies are read from Kiro’s live session file.",
    unhealthy: {
      title: "OpenCode’s background service isn’t healthy",
      text: "OpenCode sessions can’t be attached until the service is restarted.",
      restart: "Restart service",
      consent: "Runs “opencode service restart”.",
    },
    v1: "Attach needs OpenCode v2.",
  },
  connect: {
    checklist: "Connection progress",
    notInstalled: "Install it, or name its program in Settings → Agents, then Retry.",
    agentSettings: "Agent settings",
    steps: {
      /** Three pieces: the text before the command, the command (shown as code), the text after it. */
      spawn: (command: string) => ["Starting ", command, " in murmel"] as const,
      session: "Session ready · default agent",
      sessionSlow: "Starting the agent’s tools (MCP)…",
      voiceRule: { before: "Voice rule active (", code: "murmel-voice.md", after: ")" },
      voiceRulePerTurn: "Voice rule sent per turn",
      stt: (ms?: number | null) => "Deepgram Flux listening" + (ms == null ? "" : ` · ${ms} ms`),
      tts: (voice: string) => `${voice} ready`,
    },
    state: { todo: "waiting", run: "in progress", ok: "done", fail: "failed" },
    failed: "Couldn’t connect",
    retry: "Retry",
    openLog: "Open log",
    cancel: "Cancel",
  },
};

/** What to say to answer a permission, the same in the main window and the widget: "always" only
 *  when the request offers a lasting allow. */
const sayToAnswer = (always: boolean) => (always ? "Say “yes”, “no” or “always”" : "Say “yes” or “no”");

const widget = {
  label: "murmel widget",
  expand: "Expand",
  collapse: "Collapse",
  openApp: "Open murmel",
  drag: "Drag to move",
  mini: (status: string) => `murmel: ${status ? status.toLowerCase() : "idle"}. Expand`,
  idleStatus: "idle",
  mic: { mute: "Mute microphone", unmute: "Unmute microphone", live: "Microphone live" },
  mode: { handsfree: "Hands-free", ptt: "Push-to-talk" },
  stop: { speaking: "Stop speaking", cancel: "Cancel the agent", idle: "Nothing to stop" },
  lines: {
    listening: "Go ahead — I’m listening",
    // Still heard; the replies are shown, and may not be spoken.
    listeningUnspoken: "Listening · replies may not be spoken",
    ptt: (key: string) => `Hold ${key} to talk`,
    muted: "Mic muted",
    thinking: (agent: string) => `Sent to ${agent}`,
    offline: "Say “restart” or open murmel",
    offlineClick: "Open murmel to restart it",
    paused: "Voice paused while you type",
    // Connected with nothing listening (no key, typing only): the typing happens in the main window.
    voiceOff: "Voice off: type in murmel",
    // The same with why, as the application's notice said: the card's line, the pill's tooltip.
    voiceOffWhy: {
      noKey: "Voice is off: add a Deepgram key in murmel’s Settings",
      noMic: "Voice is off: no microphone works. Type in murmel",
      keyring: "Voice waits for the keyring: unlock it and voice starts",
      error: (why: string) => `Voice could not start (${why}). Type in murmel`,
    },
    notConnected: "Not connected",
  },
  perm: {
    wantsToRun: (agent: string) => `${agent} wants to run`,
    sayToAnswer,
    clickOnly: "Voice is off: click to answer",
    allow: "Allow",
    deny: "Deny",
    // When the request offers only the lasting kind, the button says what it will do.
    alwaysAllow: "Always allow",
    alwaysDeny: "Always deny",
    risky: "Risky: answer in the app",
    region: (agent: string) => `${agent} needs your OK`,
  },
  work: { running: (title: string) => title, elapsed: "Elapsed" },
  hint: {
    region: "Click-to-type target",
    countdown: (seconds: number) => `${seconds}`,
    title: "Where should I type?",
    text: "Click the terminal Kiro is running in.",
    done: "Got it",
    doneText: "I’ll type there from now on.",
  },
};

const session = {
  hint: {
    listening: "Go ahead, I’m listening",
    ptt: (key: string) => `Hold ${key} and talk`,
    pttBefore: "Hold",
    pttAfter: "and talk",
    thinking: (agent: string) => `Sent to ${agent}. Keep talking if you want, it’ll queue.`,
    thinkingTyped: (agent: string) => `Sent to ${agent}. Type more if you want, it’ll queue.`,
    muted: "Wisp can’t hear you. Replies are still spoken.",
    typing: "Voice is paused while you type. Enter sends.",
    micHeld: "Another app is using the microphone. Listening resumes when it’s done; you can type meanwhile.",
    permission: sayToAnswer,
    permissionClick: "Voice is off: click a button to answer",
    typingOnly: "Voice is off. Type your message below.",
    // The same, with why voice is off as the application's notice said it (its toast has faded).
    typingOnlyWhy: {
      noKey: "Voice is off: add a Deepgram key in Settings. Type your message below.",
      noMic: "Voice is off: no microphone works. Listening comes back by itself once one does; type your message below.",
      keyring: "Voice waits for the keyring: unlock it in its prompt and voice starts. Type your message below.",
      error: (why: string) => `Voice is off: it could not start (${why}). Type your message below.`,
    },
    permissionRisky: "Risky command: click a button to answer",
    offline: (agent: string) => `Say “restart” or click Restart ${agent}`,
    offlineClick: (agent: string) => `Voice is off: click Restart ${agent}`,
    /** Stopped with no Restart button (it kept stopping): only the spoken word restarts it. */
    offlineSay: (agent: string) => `Say “restart” to start ${agent} again`,
    ended: (key: string) => `Press ${key} to call me back.`,
    working: (activity: string) => `${activity}…`,
  },
  caption: {
    you: "You / live",
    wisp: "Wisp / say",
    endOfTurn: "end of turn",
    interrupted: "— interrupted",
    wispSays: (text: string) => `Wisp says: ${text}`,
    youSaid: (text: string) => `You: ${text}`,
    readMore: "Read more",
    showLess: "Show less",
  },
  work: {
    title: (agent: string) => `${agent} is working`,
    done: "Done",
    cancelled: "Cancelled",
    failed: "Failed",
    needsOk: "Needs your OK",
    /** A turn cut off before its end (murmel ended under it). */
    interrupted: "Interrupted",
    planning: "Planning",
    summary: (steps: number, files: number) =>
      plural(steps, "step", "steps") + (files > 0 ? ` · ${plural(files, "file", "files")} changed` : ""),
    stop: "Stop",
    stopLabel: (agent: string) => `Stop ${agent} (Esc Esc)`,
    region: "Agent progress",
    elapsedLabel: (time: string) => `elapsed ${time}`,
    /** Before the chip's dots when it shows only the latest steps. */
    earlierSteps: (n: number) => `+${n}`,
  },
  perm: {
    title: (agent: string) => `${agent} wants to run a command`,
    titleEdit: (agent: string) => `${agent} wants to change a file`,
    approvedTitle: (agent: string) => `Approved — ${agent} is running it`,
    alwaysTitle: (agent: string) => `Always allowed — ${agent} is running it`,
    deniedTitle: (agent: string) => `Denied — ${agent} won’t run it`,
    sayHint: { before: "Say", yes: "“yes”", no: "“no”", or: "or", always: "“always”" },
    riskyPill: "Risky",
    riskyHint: "Risky command · voice approval is off, click to answer",
    riskyConfirmHint: "Risky command · say “confirm” to approve",
    clickHint: "Voice is off · click to answer",
    deny: "Deny",
    always: "Always allow",
    allowOnce: "Allow once",
    confirmAlways: "Click again to always allow",
    via: permVia,
    approvedVia: (via: PermVia | null | undefined) => `Approved ${permVia[via ?? "click"]}`,
    deniedVia: (via: PermVia | null | undefined) => `Denied ${permVia[via ?? "click"]}`,
    alwaysVia: (via: PermVia | null | undefined) => `Always allowed ${permVia[via ?? "click"]}`,
    folder: (folder: string) => `Runs in ${folder}`,
  },
  dock: {
    label: "Voice controls",
    handsfree: "Hands-free",
    ptt: "Push-to-talk",
    modeLabel: "Input mode",
    mute: (key: string) => `Mute · ${key}`,
    unmute: (key: string) => `Unmute · ${key}`,
    muteName: "Mute microphone",
    stopSpeaking: "Stop Wisp talking · Esc",
    stopAgent: (agent: string) => `Stop ${agent} · Esc Esc`,
    nothingToStop: "Nothing to stop",
    end: "Disconnect",
    mic: {
      live: "Microphone on, listening. Click to mute",
      hearing: "Microphone on, hearing you. Click to mute",
      paused: "Microphone paused while typing. Click to resume",
      // Paused for another app: a click cannot resume it, so the label offers none.
      pausedFor: (why: string) => `Microphone paused · ${why}`,
      muted: "Microphone muted. Click to unmute",
      "ptt-idle": (key: string) => `Hold ${key} to talk`,
      "ptt-hold": "Recording. Release to send",
      off: "Microphone off. Click to turn on",
      // Off for a reason a click does not mend: the label says what does.
      offWhy: (why: string) => `Microphone off · ${why}`,
    },
    // Why voice is off, short, for the microphone's line and label.
    offWhy: {
      noKey: "add a Deepgram key in Settings",
      noMic: "no microphone works",
      keyring: "waiting for the keyring",
      error: "voice could not start",
    },
    hint: {
      live: (stt: string) => `Listening · ${stt}`,
      // Live, but the speech service does not answer (its banner's title): nothing hears the user.
      trouble: (why: string) => `Typing only · ${why}`,
      hearing: "Hearing you…",
      paused: "Paused while you type",
      pausedFor: (why: string) => `Paused · ${why}`,
      muted: (key: string) => `Muted · ${key}`,
      "ptt-idle": (key: string) => `Hold ${key} to talk`,
      "ptt-hold": "Recording · release to send",
      off: "Mic off",
      offWhy: (why: string) => `Mic off · ${why}`,
    },
  },
  keycap: { up: "Hold to talk", down: "Holding… release to send" },
  toast: { region: "Notifications", dismiss: "Dismiss" },
  transcript: {
    title: "Conversation",
    everything: "Everything",
    spoken: "Spoken",
    filterLabel: "Show",
    log: "Conversation transcript",
    newMessages: "New messages",
    empty: "Nothing said yet.",
  },
  you: { spoken: "Spoken", typed: "Typed" },
  agent: {
    wisp: "Wisp",
    summaryOf: (agent: string) => `summary of ${agent}’s reply`,
    local: "murmel",
    fullReply: (words: number) => `Full reply · ${plural(words, "word", "words")}`,
    files: (n: number) => plural(n, "file", "files"),
    interrupted: "interrupted",
    streaming: "writing…",
    loading: "Loading the full reply…",
    sayTag: (text: string) => `<say>${text}</say>`,
    /** Under a full reply too long to draw at once. */
    notShown: (n: number) => `${plural(n, "more line", "more lines")} not shown`,
    showMore: (n: number) => `Show ${plural(n, "more line", "more lines")}`,
    /** Under a table too wide to draw at once. */
    colsNotShown: (n: number) => `${plural(n, "more column", "more columns")} not shown`,
    showMoreCols: (n: number) => `Show ${plural(n, "more column", "more columns")}`,
  },
  workCard: {
    working: (title: string) => title,
    steps: (n: number) => plural(n, "step", "steps"),
    workedFor: (time: string) => `Worked for ${time}`,
    /** A card without its times (replayed history, or no end recorded): how long it took is not known. */
    worked: "Worked",
    cancelled: "Cancelled by you",
    /** A turn cut off before its end, not by the user: not done, not cancelled. */
    interrupted: "Interrupted",
    failed: "Something went wrong",
    toggle: "Show or hide the steps",
    details: "Details",
    status: {
      waiting_permission: "waiting for you",
      cancelled: "cancelled",
      failed: "failed",
    } satisfies Partial<Record<StepStatus, string>>,
    plan: "Plan",
  },
  tool: {
    running: "Running",
    failed: "failed",
    edited: "Edited",
    created: "Created",
    added: "added: ",
    removed: "removed: ",
    expand: (lines: number) => `Show all ${plural(lines, "line", "lines")}`,
    collapse: "Show less",
  },
  permRow: {
    run: "Run",
    ask: (command: string) => `Run ${command}?`,
    waiting: "Waiting for you…",
    approved: "Approved",
    always: "Always allowed",
    denied: "Denied",
    withdrawn: "No longer asked",
  },
  composer: {
    label: (agent: string) => `Message to ${agent}`,
    placeholder: (agent: string) => `Type to ${agent}… voice pauses while you type`,
    // With nothing listening there is no voice to pause.
    placeholderVoiceOff: (agent: string) => `Type to ${agent}…`,
    // The voice-on placeholder after its agent part, which a long agent name cuts on its own line.
    placeholderTail: " voice pauses while you type",
    idleHint: "Enter to send · Shift+Enter for a new line",
    focusHint: "Voice paused while you type",
    waiting: (agent: string) => `${agent} isn't connected yet · your text stays here until it is`,
    stopped: (agent: string) => `${agent} stopped · your text stays here until it is back`,
    send: "Send",
    tooLong: "That message is too long (2 MB max).",
  },
  summary: {
    talking: (agent: string) => `talking with ${agent}`,
    turns: "turns",
    files: "files changed",
    reconnect: "Reconnect",
    // Why a session reached outside murmel cannot be asked back when it left no id.
    noSession: {
      "mrm-wrapper": "Start Kiro with `mrm kiro` and murmel will pick it up automatically.",
      "server-api": "OpenCode was following no session here · pick one under Attach.",
      "ide-hook": "Kiro IDE connects by itself: turn on Kiro IDE voice in Settings, then send a message in Kiro.",
      "click-to-type": "Click-to-type connects by clicking Kiro's input box, not from this list.",
    },
    newSession: "New session",
    openTranscript: "Open transcript",
    region: "Session summary",
  },
  banner: { region: "Problem" },
  agentConfig: {
    chipLabel: (model: string) => `Model: ${model}. Change model and options`,
    title: "Model and options",
    search: "Search models",
    empty: "No model matches",
    other: "Other",
    current: ", current",
    effort: "Effort",
    mode: "Mode",
    useDefault: (agent: string) => `Use as default for ${agent}`,
    isDefault: (agent: string) => `Default for ${agent}`,
    pending: "Switching…",
  },
  endedTitle: "Session ended",
};

const row = (title: string, desc: string) => ({ title, desc });
/** Said of a setting a running voice cannot take: the speech service's connections and the audio
 *  processing are set up when voice starts (turning the microphone back on, or connecting). */
export const NEXT_VOICE_START = "applies the next time voice starts";
const later = (desc: string) => `${desc} · ${NEXT_VOICE_START}`;

const settings = {
  title: "Settings",
  nav: "Settings sections",
  close: "Close settings",
  saveFailed: "Couldn’t save that setting.",
  notWired: "Not available yet in this build.",
  tabs: {
    voice: "Voice & engines",
    listen: "Listening",
    work: "While working",
    agents: "Agents",
    look: "Appearance",
    keys: "Shortcuts",
    privacy: "Privacy & data",
    startup: "Startup & advanced",
  },
  voice: {
    // This build has no on-device voice: without Deepgram murmel is typed to, and the lead says so.
    lead: "Deepgram does the heavy lifting — no LLMs involved anywhere. This build has no on-device voice: without Deepgram you type.",
    engineGroup: "Engine order",
    engineMode: {
      ...row("Engine", later("Auto uses Deepgram and falls back on its own")),
      options: { auto: "Auto", deepgram: "Deepgram", onDevice: "On-device" },
      // Without on-device voice the third choice still sends nothing, and leaves typing only.
      noPackDesc: later("Auto falls back to typing while Deepgram fails. No on-device voice in this build: On-device is typing only"),
    },
    order: {
      label: "Engine order",
      deepgram: { name: "Deepgram", detail: "Flux (listen) + Flux TTS (speak)" },
      localPack: { name: "Local voice pack", detail: "Moonshine + Parakeet 110M + Supertonic 3", noPackDetail: "not available in this build" },
      windows: { name: "System voices", detail: "not available on this system" },
      connected: (ms?: number | null) => (ms == null ? "Connected" : `Connected · ${ms} ms`),
      noKey: "No key",
      keyringWaits: "Waiting for the keyring",
      installed: (size: number) => `Installed · ${size} MB`,
      notInstalled: "Not installed",
      downloading: (n: number) => `Downloading · ${n}%`,
      lastResort: "Last resort",
      unavailable: "Not available",
      moveUp: (engine: string) => `Move ${engine} up`,
      moveDown: (engine: string) => `Move ${engine} down`,
    },
    autoSwitch: {
      ...row("Switch automatically", later("Fall back when Deepgram fails for 3 s, switch back when it recovers")),
      // Nothing on this computer takes over in this build: the fallback is typing.
      noPackDesc: later("When Deepgram fails for 3 s, voice is off and you type; it comes back when Deepgram recovers"),
    },
    keyGroup: "Deepgram key",
    key: {
      ...row("API key", "Stored in the system keyring"),
      none: "No key saved",
      test: "Test",
      replace: "Replace",
      clear: "Remove",
      save: "Save",
      cancel: "Cancel",
      placeholder: "Paste a new key",
    },
    region: {
      ...row("Region", later("Auto picks the fastest by connect time")),
      options: { auto: "Auto (fastest)", us: "US", eu: "EU", in: "India", au: "Australia" },
      probe: "Measure",
    },
    keyterms: row("Improve recognition of project names", "Sends folder and agent names to Flux as keyterms"),
    mip: row("Don’t let Deepgram use my audio for training", later("Model Improvement Program opt-out (may change the price)")),
    wispGroup: "Wisp’s voice",
    ttsEngine: {
      ...row("Speech engine", "Flux TTS is the default; Aura-2 has other voices"),
      options: { flux: "Flux TTS", aura2: "Aura-2" },
    },
    voiceSel: row("Voice", "English voices · preview with ▶"),
    preview: "Preview voice",
    previewFailed: (why: string) => `The preview can’t play: ${why}`,
    speed: row("Speed", "How fast Wisp talks"),
    offlineEngine: {
      ...row("Offline voice", "Used with the local pack"),
      noPackDesc: "Not available in this build: it has no on-device voice",
      // The value keeps its key; on this platform it is the system's own voices.
      options: { supertonic: "Supertonic 3", kokoro: "Kokoro", windows: "System voices" },
    },
    spokenGroup: "What gets spoken",
    sayOnly: row("Speak only the <say> line", "Never reads the full reply, code, paths or lists"),
    readPerms: row("Read permission requests aloud", "“Kiro wants to run npm install. Okay?”"),
    floor: {
      ...row("Max spoken length", "If the <say> line is missing, speak the first sentences up to"),
      value: (n: number) => `${n} ${n === 1 ? "sentence" : "sentences"}`,
    },
    replyLength: {
      ...row("Reply length", "How long the spoken line may be"),
      options: { short: "Short", normal: "Normal", long: "Long" },
    },
    sayStart: {
      ...row("Start speaking", "When Wisp starts reading the <say> line"),
      options: { eager: "Each sentence right away", wholeLine: "After the whole line", turnEnd: "At the end of the turn" },
    },
    typedWantsSay: row("Spoken line for typed prompts", "Ask the agent for a <say> line when you type"),
    packGroup: "Offline voice pack",
  },
  listen: {
    lead: "How Wisp hears you — always-on, or only while you hold a key.",
    modeGroup: "Mode",
    mode: { ...row("Input mode", "Switch any time with Ctrl+Shift+Space"), handsfree: "Hands-free", ptt: "Push-to-talk" },
    pttKey: row("Push-to-talk key", "Works in every app, even when murmel is hidden"),
    pttToggle: row("Tap to toggle instead of hold", "Tap once to start, again to send"),
    pttRelease: row("Release the mic between presses", "The system mic indicator turns off while idle"),
    turnGroup: "Turn-taking",
    detection: {
      ...row("End-of-turn detection", "When to send what you said"),
      options: { smart: "Smart (Flux EndOfTurn)", manual: "Manual (press to send)" },
      /** Manual: only the press sends; a turn the service ends by itself waits in the composer. */
      manualDesc: (key: string) => `Press ${key} to send what you said; after a long pause it waits in the message box`,
    },
    patience: { ...row("Patience", "How sure Flux must be that you’re done"), value: (v: number) => v.toFixed(2) },
    bargeIn: row("Interrupt by talking", "Talk over Wisp to stop it mid-sentence"),
    stopWords: row("Say “stop” to cancel the agent", "Also “cancel that”, “never mind”"),
    micGroup: "Microphone",
    device: { ...row("Device", ""), default: "System default" },
    output: { ...row("Speaker", "Where Wisp talks"), default: "System default" },
    noise: row("Noise suppression", later("Recommended in noisy places")),
    echo: row("Echo cancellation", later("Required for hands-free with speakers")),
    headphones: row("I’m using headphones", "Lets you interrupt Wisp more easily"),
    autoPause: row("Pause when another app uses the mic", "Calls and meetings pause Wisp"),
  },
  work: {
    lead: "You always see progress. Choose how much Wisp says out loud.",
    speakingGroup: "Speaking",
    verbosity: {
      label: "How much Wisp says while the agent works",
      quiet: row("Show progress, stay quiet", "Speak only for questions, permission requests, errors and the final answer"),
      milestones: row("Also say milestones", "Tests, builds, installs, long waits: “Still on it — tests are running.”"),
      silent: row("Silent until done", "Only the final answer — permission requests and errors are still spoken"),
    },
    showingGroup: "Showing",
    activityFeed: row("Activity feed in transcript", "Every read, search, edit and command"),
    widgetProgress: row("Progress in the floating widget", "Current step + elapsed time"),
    chime: row("Soft chime when a turn finishes", ""),
    followGroup: "Follow-ups",
    whileBusy: {
      ...row("When you talk while the agent is busy", "Hold your words until it’s idle, or steer it mid-turn (Kiro attach)"),
      options: { hold: "Hold until idle", steer: "Steer" },
    },
    riskyClick: row("Risky commands need a click", "Voice can’t approve deletes, force pushes or installs outside the folder"),
  },
  agents: {
    lead: "How murmel connects to each agent.",
    kiroGroup: "Kiro CLI",
    kiroNative: row("Native sessions (ACP)", "kiro-cli acp — murmel starts Kiro for you"),
    kiroPath: { ...row("Kiro CLI program", "Where kiro-cli is, if it is not on PATH. Empty = found on PATH"), placeholder: "kiro-cli (on PATH)" },
    kiroEngine: {
      ...row("Kiro engine", "Auto uses v3 and falls back to v2"),
      options: { auto: "Auto (v3 → v2)", v3: "v3", v2: "v2" },
    },
    kiroWrapper: row("Attach wrapper", "Run mrm kiro in any terminal"),
    mrmPath: row("Make mrm available in terminals", "Links mrm into ~/.local/bin, on your user PATH"),
    kiroClick: row("Click-to-type fallback", "Type into a focused Kiro window you clicked (experimental)"),
    kiroIde: row(
      "Kiro IDE voice",
      "Adds ~/.kiro/hooks/murmel.json. Pick the one chat it follows on Home: open the chat under Recent conversations and choose “Voice in Kiro IDE”; other chats and projects are left alone. When that chat replies to a message you typed, I read it to you and send back one spoken answer (Kiro IDE allows one per typed message). Turning this off removes the file.",
    ),
    kiroRule: row("Voice rule", "~/.kiro/steering/murmel-voice.md — adds the <say> line to [voice] prompts"),
    kiroEdit: row("Let Kiro edit this folder without asking", "Kiro’s edit-workspace preset. Off by default."),
    opencodeGroup: "OpenCode",
    ocNative: row("Native sessions (ACP)", "opencode acp"),
    ocPath: { ...row("OpenCode program", "Where opencode is, if it is not on PATH. Empty = found on PATH"), placeholder: "opencode (on PATH)" },
    ocAttach: row("Attach via server API", "Uses the background service · /api/session · /api/event"),
    ocRule: row("Voice rule", "Marker block in ~/.config/opencode/AGENTS.md (diff shown first)"),
    ocPlugin: row("Companion TUI plugin", "Follows the exact session you see; shows toasts in the TUI"),
    kiroModel: {
      ...row("Default Kiro model", "Used for new and resumed Kiro sessions. Empty = Kiro’s own default"),
      placeholder: "e.g. claude-sonnet-4",
    },
    ocModel: {
      ...row("Default OpenCode model", "Empty = OpenCode’s own default (opencode.json)"),
      placeholder: "e.g. anthropic/claude-sonnet-4",
    },
    clear: "Clear",
    clearLabel: (field: string) => `Clear: ${field}`,
    laterGroup: "Coming later",
    later: { ...row("Claude Code · Cursor CLI", "Adapters planned after v1"), pill: "Soon" },
    ruleFailed: "Couldn’t update the voice rule file.",
  },
  look: {
    lead: "Make Wisp yours.",
    themeGroup: "Theme",
    theme: { ...row("Theme", "Follows the system by default"), light: "Light", dark: "Dark", system: "System" },
    style: { ...row("Style", ""), options: { ink: "Ink", soft: "Soft" } },
    scanlines: row("CRT scanlines", "Off automatically with reduced motion"),
    widgetGroup: "Floating widget",
    widgetPos: {
      ...row("Floating widget", "Where it lives"),
      options: {
        bottomRight: "Bottom-right · pill",
        bottomLeft: "Bottom-left · pill",
        topRight: "Top-right · pill",
        topLeft: "Top-left · pill",
        mini: "Mini (edge)",
      },
    },
    alwaysOnTop: row("Always on top", ""),
    autoExpand: row("Auto-expand for questions", "The pill grows into a card when Kiro needs you"),
    showOnConnect: row("Show the widget when a session starts", ""),
    wispGroup: "Wisp",
    motion: {
      ...row("Motion", "Reduced motion keeps Wisp still except for its mouth"),
      options: { full: "Full", reduced: "Reduced", off: "Off" },
    },
    inTranscript: row("Show Wisp in transcript", ""),
    keycap: row("Show the push-to-talk keycap hint", ""),
    screenReader: row("Let my screen reader speak instead of Wisp", "For Orca and other screen reader users"),
  },
  keys: {
    lead: "Global shortcuts work even when murmel is hidden.",
    group: "Shortcuts",
    globalNote: "Global",
    localNote: "In murmel",
    rows: {
      ptt: "Push-to-talk (hold)",
      widget: "Show / hide widget",
      mode: "Toggle hands-free / PTT",
      mute: "Mute microphone",
      stop: "Stop Wisp talking",
      cancel: "Cancel agent turn",
      focus: "Focus text box",
      palette: "Command palette",
      allow: "Allow once / always / deny",
    },
    escEsc: "Esc Esc",
    change: "Change",
  },
  recorder: {
    change: "Change",
    press: "Press a key…",
    cancel: "Cancel",
    auto: "Auto",
    current: (key: string) => `Push-to-talk key: ${key}`,
    recorded: (key: string) => `Push-to-talk key set to ${key}`,
    failed: "Couldn’t record a key. Try again.",
    resetAuto: "Use default",
  },
  privacy: {
    lead: "What murmel keeps on this PC, and what it sends.",
    group: "Conversations",
    retention: {
      ...row("Keep transcripts", "Older conversations are deleted automatically"),
      options: { forever: "Forever", days90: "90 days", days30: "30 days", dontKeep: "Don’t keep" },
    },
    diagAudio: row(
      "Keep the last 30 s of mic audio for bug reports",
      "Stays on this PC; included only when you export diagnostics",
    ),
    openFolder: "Open data folder",
    sendGroup: "Sent to Deepgram",
    sendText:
      "Your voice (while the mic is live) goes to Deepgram Flux; Wisp’s spoken lines go to Flux TTS. The full agent reply, code and files never leave this PC. Choose On-device in Voice & engines to send nothing.",
    onDevice: row("Use on-device voice only", "Nothing is sent to Deepgram (needs the offline pack)"),
    // This build has no on-device voice: the switch still sends nothing, and leaves typing only.
    noPack: {
      sendText:
        "Your voice (while the mic is live) goes to Deepgram Flux; Wisp’s spoken lines go to Flux TTS. The full agent reply, code and files never leave this PC. To send nothing, choose On-device in Voice & engines: this build has no on-device voice, so you then type.",
      onDeviceDesc: "Nothing is sent to Deepgram. No on-device voice in this build: you type, and replies are shown, not spoken",
    },
  },
  startup: {
    lead: "How murmel starts, and tools for when something goes wrong.",
    group: "Startup",
    launch: row("Launch at sign-in", "Starts in the tray, ready for Ctrl+Alt+Space"),
    minimized: row("Start in the tray", "Don’t open the main window at launch"),
    warm: row("Start Kiro in the background at launch", "Faster connect; uses a little memory"),
    advancedGroup: "Advanced",
    logLevel: {
      ...row("Log level", "Debug logs are bigger but help with bug reports"),
      options: { info: "Info", debug: "Debug" },
    },
    openLog: "Open log folder",
    exportDiag: "Export diagnostics",
    exported: (path: string) => `Diagnostics saved to ${path}`,
    rerun: "Run setup again",
    rerunDesc: "Walk through microphone, voice engine, agents and voice again",
  },
  palette: {
    title: "Command palette",
    description: "Search for an action to run",
    placeholder: "Type a command…",
    empty: "No matching commands.",
    current: "current",
    groups: { session: "Session", voice: "Voice", navigate: "Go to", verbosity: "While the agent works" },
    items: {
      home: "Home",
      newSession: "New session",
      attach: "Attach to a running session",
      settings: (tab: string) => `Settings: ${tab}`,
      handsfree: "Switch to hands-free",
      ptt: "Switch to push-to-talk",
      mute: "Mute microphone",
      unmute: "Unmute microphone",
      stop: "Stop Wisp talking",
      cancel: "Cancel the agent turn",
      disconnect: "Disconnect",
      widget: "Pop out the floating widget",
      quiet: "Show progress, stay quiet",
      milestones: "Also say milestones",
      silent: "Silent until done",
    },
  },
};

export const Texts = { common, onboarding, home, session, settings, widget } as const;

/** The dock's microphone button name for a microphone state; `key` is the push-to-talk key's label. */
export function dockMicLabel(mic: MicState, key: string): string {
  const t = session.dock.mic[mic];
  return typeof t === "function" ? t(key) : t;
}

/** The dock's hint line; `key` is the push-to-talk key's label, `stt` the recognition engine's name. */
export function dockHint(mic: MicState, key: string, stt: string): string {
  if (mic === "live") return session.dock.hint.live(stt);
  const t = session.dock.hint[mic];
  return typeof t === "function" ? t(key) : t;
}
export type TextsTable = typeof Texts;

/** Looks a leaf up by its dot-separated key ("common.status.listening"); list elements by index. */
export function textAt(key: string): unknown {
  let node: unknown = Texts;
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object") return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return node;
}
