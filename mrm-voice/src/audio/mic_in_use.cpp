/*
 * Debounces polls by timing two opposite runs, busy and free, where a poll of one kind ends the
 * run of the other. A separate filter reduces record streams to one holder per process.
 */
#include "audio/mic_in_use.hpp"

#include <algorithm>
#include <utility>

namespace mrm::voice::audio {

namespace {
constexpr std::uint64_t kBusyAfterMs = 1250;
constexpr std::uint64_t kFreeAfterMs = 2000;

// A clock that stepped back must not wrap to a huge unsigned span, which would settle a run at
// once.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}
}  // namespace

std::optional<MicInUseReport> MicInUseTracker::observe(std::uint64_t now_ms,
                                                       std::optional<std::optional<std::string>> holder) {
    // An empty outer optional means nobody records; a set outer one with an empty inner one is a
    // holder without a name.
    if (!holder) {
        busy_ = false;
        if (!free_) {
            free_ = true;
            free_since_ms_ = now_ms;
            return std::nullopt;
        }
        // The first settled state is told even when it is "free": a new watcher (the audio engine
        // started again) is how the session learns that a hold it was told of has ended.
        if ((reported_ || !told_) && since(now_ms, free_since_ms_) >= kFreeAfterMs) {
            reported_ = false;
            told_ = true;
            // Names the hold that has ended, or nobody if none was told.
            return MicInUseReport{std::exchange(last_holder_, std::nullopt), false};
        }
        return std::nullopt;
    }
    free_ = false;
    if (!busy_) {
        busy_ = true;
        busy_since_ms_ = now_ms;
        return std::nullopt;
    }
    // A hold first seen at 1000 ms is told by the first poll at or after 2250 ms.
    if (!reported_ && since(now_ms, busy_since_ms_) >= kBusyAfterMs) {
        reported_ = true;
        told_ = true;
        last_holder_ = *holder;
        return MicInUseReport{std::move(*holder), true};
    }
    return std::nullopt;
}

std::vector<MicHolder> mic_holders(const std::vector<RecordStream>& streams,
                                   const std::set<std::uint32_t>& ignored) {
    std::vector<MicHolder> out;
    for (const auto& s : streams) {
        if (s.from_monitor || s.corked || s.peak_meter || s.pid == 0 || ignored.contains(s.pid)) continue;
        if (std::ranges::any_of(out, [&](const MicHolder& h) { return h.pid == s.pid; })) continue;
        out.push_back(MicHolder{s.binary ? s.binary : s.app_name, s.pid});
    }
    return out;
}

}  // namespace mrm::voice::audio
