#pragma once
// Which other program records from a microphone, and the debounce that turns a poll every
// 250 ms into a few stable reports: "in use" once a holder has been seen without a gap for
// 1.25 s, "free" once nobody has been seen for 2 s (also as the first report, with no hold told
// before, so that a watcher started afresh says where the hold stands).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mrm::voice::audio {

struct MicInUseReport {
    std::optional<std::string> holder;
    bool in_use = false;
    friend bool operator==(const MicInUseReport&, const MicInUseReport&) = default;
};

class MicInUseTracker {
  public:
    // One poll: `holder` is none when nobody records, else the first holder's name (itself
    // optional). `now_ms` is the watcher's clock; a clock that went back counts as no time.
    std::optional<MicInUseReport> observe(std::uint64_t now_ms,
                                          std::optional<std::optional<std::string>> holder);
    // The next settled state is told again, as a first report is: a hold still under way at once
    // (its run counts from when it began), the microphone free once nobody was seen for 2 s.
    void retell() {
        told_ = false;
        reported_ = false;
    }

  private:
    bool busy_ = false;
    std::uint64_t busy_since_ms_ = 0;
    bool free_ = false;
    std::uint64_t free_since_ms_ = 0;
    std::optional<std::string> last_holder_;
    bool reported_ = false;
    bool told_ = false;  // a first report (busy or free) was made
};

// One record stream of the sound server as the watcher reads it.
struct RecordStream {
    std::uint32_t pid = 0;                // 0 when the client did not say
    std::optional<std::string> binary{};  // the program's file name, when known
    std::optional<std::string> app_name{};
    bool from_monitor = false;  // records what a speaker plays: not a microphone
    bool corked = false;        // paused
    bool peak_meter = false;    // a level meter (volume controls), not a recording
};

struct MicHolder {
    std::optional<std::string> name;
    std::uint32_t pid = 0;
    friend bool operator==(const MicHolder&, const MicHolder&) = default;
};

// The programs holding a microphone, in the server's order, each once: active streams from a
// real source whose process is known and not ignored.
std::vector<MicHolder> mic_holders(const std::vector<RecordStream>& streams,
                                   const std::set<std::uint32_t>& ignored);

}  // namespace mrm::voice::audio
