#pragma once
// The durations of an agent session with their defaults, and the client version we announce: part
// of the runner's configuration, read by the session driver.
#include <chrono>

namespace mrm::agents::acp {

inline constexpr std::chrono::seconds kInitializeLimit{30};
inline constexpr std::chrono::seconds kNewSessionLimit{60};
inline constexpr std::chrono::seconds kLoadSessionLimit{60};
inline constexpr std::chrono::seconds kCloseWait{2};
/// How long a warm agent process may wait unused.
inline constexpr std::chrono::seconds kWarmIdle{300};
/// How often the driver looks at the agent process and the phase time limit.
inline constexpr std::chrono::milliseconds kTickPeriod{200};
inline constexpr std::chrono::milliseconds kLoadRetryPause{500};
inline constexpr std::chrono::milliseconds kExitPollInterval{50};
/// A cancelled turn whose agent never answers session/prompt still ends after this long.
inline constexpr std::chrono::seconds kCancelGrace{30};
/// When the program quits, the whole close of an agent (its session's close, the end of its input,
/// its group's SIGTERM) ends within this, then it is killed. Every agent closes at the same time,
/// so this and the teardown's kill fit the desktop program's shutdown budget however many there are.
inline constexpr std::chrono::milliseconds kQuitGrace{1000};
inline constexpr const char* kClientVersion = "0.1.0";

/// The durations of one agent session, declared once: the runner's configuration carries them and
/// the session driver reads them. Tests shorten them.
struct SessionTimes {
    std::chrono::milliseconds initialize = kInitializeLimit;
    std::chrono::milliseconds new_session = kNewSessionLimit;
    std::chrono::milliseconds load_session = kLoadSessionLimit;
    std::chrono::milliseconds tick = kTickPeriod;
    std::chrono::milliseconds close_wait = kCloseWait;
    std::chrono::milliseconds warm_idle = kWarmIdle;
    std::chrono::milliseconds load_retry_pause = kLoadRetryPause;
    std::chrono::milliseconds exit_poll_interval = kExitPollInterval;
    std::chrono::milliseconds cancel_grace = kCancelGrace;
    std::chrono::milliseconds quit_grace = kQuitGrace;
};

}  // namespace mrm::agents::acp
