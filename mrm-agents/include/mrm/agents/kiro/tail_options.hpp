#pragma once
// How the session tailer follows a messages.jsonl (the tailer itself: src/kiro/tailer.hpp).
#include <chrono>

namespace mrm::agents::kiro {

struct TailOptions {
    std::chrono::milliseconds poll{1000};    // period of the re-read timer
    std::chrono::milliseconds debounce{30};  // wait after a change notice before reading
    bool from_start = false;                 // deliver what the file already holds
};

}  // namespace mrm::agents::kiro
