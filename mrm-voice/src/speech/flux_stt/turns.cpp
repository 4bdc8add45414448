#include <algorithm>
#include <cmath>
#include <string>

#include <mrm/json/value.hpp>
#include <mrm/log/log.hpp>
#include <mrm/voice/speech/flux_turns.hpp>

namespace mrm::voice::speech::flux_stt {

namespace stt = conv::engine::stt;
using std::chrono::milliseconds;

namespace {
const log::Logger lg("mrm_voice::deepgram::flux_stt");

std::uint64_t ms_between(SteadyTime from, SteadyTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
}
}  // namespace

std::size_t chunks_for(milliseconds d) noexcept {
    const auto n = (d.count() + kChunkDuration.count() - 1) / kChunkDuration.count();
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

TurnTracker::TurnTracker(const SttTimings& t, SteadyTime reference, bool manual, bool eager)
    : manual_turns(manual),
      eager_enabled(eager),
      recent_limit_(chunks_for(t.replay_window)),
      lead_(recent_limit_ > chunks_for(milliseconds(500)) ? recent_limit_ - chunks_for(milliseconds(500))
                                                          : 0),
      turn_limit_(std::max(recent_limit_, chunks_for(t.turn_keep_max))),
      pending_limit_(chunks_for(t.offline_queue_max)),
      keep_(chunks_for(t.requeue_keep)),
      replay_gap_max_(t.replay_gap_max),
      reference_(reference) {}

std::vector<SttEvent> TurnTracker::on_turn_info(const wire::TurnInfo& info, SteadyTime now) {
    std::vector<SttEvent> out;
    const std::string transcript(json::trim_white_space(info.transcript));
    auto update = [&] {
        if (transcript.empty()) return;
        stt::Interim u;
        u.transcript = transcript;
        u.words.reserve(info.words.size());
        for (const auto& w : info.words) u.words.push_back({w.word, static_cast<float>(w.confidence.value)});
        out.emplace_back(std::move(u));
    };
    switch (info.event) {
        case wire::TurnEvent::StartOfTurn:
            if (!turn_open) {
                turn_open = true;
                turn_started_at = now;
                turn_chunks_ = 0;
                turn_trimmed_ = false;
                std::uint64_t lead = 0;
                if (!info.words.empty() && info.words.front().start.value) {
                    const double s = (info.audio_window_end.value - *info.words.front().start.value) * 1000.0;
                    if (s > 0 && std::isfinite(s)) lead = static_cast<std::uint64_t>(std::min(s, 1e15));
                }
                const std::uint64_t since = ms_between(reference_, now);
                out.emplace_back(stt::StartOfTurn{since > lead ? since - lead : 0});
            }
            update();
            break;
        case wire::TurnEvent::Update:
            update();
            break;
        case wire::TurnEvent::EagerEndOfTurn:
            if (!manual_turns && eager_enabled && !transcript.empty())
                out.emplace_back(stt::EagerEndOfTurn{transcript});
            break;
        case wire::TurnEvent::TurnResumed:
            if (!manual_turns && eager_enabled) out.emplace_back(stt::TurnResumed{});
            break;
        case wire::TurnEvent::EndOfTurn: {
            clear_turn();
            if (transcript.empty()) {
                out.emplace_back(stt::EndOfTurnEmpty{});
                break;
            }
            std::uint8_t trigger = 0;
            if (info.trigger == "manual")
                trigger = 1;
            else if (info.trigger == "timeout")
                trigger = 2;
            out.emplace_back(stt::EndOfTurn{transcript, wire::min_word_confidence(info), trigger});
            break;
        }
        default:
            lg.debug("flux stt: unknown turn event");
            break;
    }
    return out;
}

void TurnTracker::remember(const Chunk& c) {
    recent_.push_back(c);
    // An open turn keeps its audio (and a lead from before its start) until the service has ended
    // it, so a socket lost to a stall, which takes seconds to detect, can still replay the turn.
    std::size_t limit = recent_limit_;
    if (turn_open) {
        ++turn_chunks_;
        limit = std::clamp(lead_ + turn_chunks_, recent_limit_, turn_limit_);
    }
    while (recent_.size() > limit) {
        recent_.pop_front();
        if (turn_open && limit == turn_limit_) turn_trimmed_ = true;
    }
}

void TurnTracker::queue_offline(Chunk c) {
    if (pending_chunks_ >= pending_limit_) {
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [](const UplinkItem& i) { return std::holds_alternative<Chunk>(i); });
        if (it != pending_.end()) {
            pending_.erase(it);
            --pending_chunks_;
            audio_dropped = true;
        }
    }
    pending_.push_back(std::move(c));
    ++pending_chunks_;
}

bool TurnTracker::queue_offline_force_end() {
    if (!turn_open && pending_chunks_ == 0 && !(saved && saved->turn_open)) return true;
    pending_.push_back(ForceEndMarker{});
    return false;
}

void TurnTracker::save(SteadyTime now) {
    SavedTurn s;
    s.chunks.assign(std::make_move_iterator(recent_.begin()), std::make_move_iterator(recent_.end()));
    recent_.clear();
    s.saved_at = now;
    s.turn_age = turn_started_at ? now - *turn_started_at : Duration::zero();
    s.turn_open = turn_open;
    s.whole = turn_open && !turn_trimmed_;
    s.force_end_pending = force_end_pending;
    saved = std::move(s);
    force_end_pending = false;
}

SttEvent TurnTracker::lost_turn() {
    clear_turn();
    return stt::Error{std::string(kLostTurnText), false, conv::engine::FailureKind::Network};
}

void TurnTracker::clear_turn() {
    turn_open = false;
    turn_started_at.reset();
    force_end_pending = false;
    turn_chunks_ = 0;
    turn_trimmed_ = false;
}

std::optional<SteadyTime> TurnTracker::replay_deadline() const {
    if (!saved || !saved->turn_open) return std::nullopt;
    return saved->saved_at + replay_gap_max_;
}

std::optional<SttEvent> TurnTracker::expire_replay(SteadyTime now) {
    auto d = replay_deadline();
    if (!d || now < *d) return std::nullopt;
    // Past the gap no session can replay it: release the turn now rather than at the next socket.
    saved->turn_open = false;
    saved->force_end_pending = false;
    saved->chunks.clear();
    return lost_turn();
}

SessionStart TurnTracker::start_session(SteadyTime now, std::vector<SttEvent>& events) {
    SessionStart out;
    std::deque<UplinkItem> q = std::move(pending_);
    pending_.clear();
    pending_chunks_ = 0;
    std::optional<SavedTurn> r = std::move(saved);
    saved.reset();
    const bool dropped = std::exchange(audio_dropped, false);
    const bool marker = std::any_of(
        q.begin(), q.end(), [](const UplinkItem& i) { return std::holds_alternative<ForceEndMarker>(i); });
    auto cut = [&] {
        std::vector<Chunk> audio;
        for (auto& i : q)
            if (auto* c = std::get_if<Chunk>(&i)) audio.push_back(std::move(*c));
        const std::size_t from = audio.size() > keep_ ? audio.size() - keep_ : 0;
        for (std::size_t i = from; i < audio.size(); ++i) out.items.emplace_back(std::move(audio[i]));
    };
    auto all = [&] {
        for (auto& i : q) out.items.push_back(std::move(i));
    };
    auto lose = [&] {
        events.push_back(lost_turn());
        out.lost_turn = true;
    };
    if (!r) {
        if (marker && dropped) {
            lose();
            cut();
        } else {
            all();
        }
        return out;
    }
    const Duration gap = now - r->saved_at;
    if (!r->turn_open) {
        if (marker && dropped) {
            lose();
            cut();
        } else if (!marker && gap > replay_gap_max_) {
            cut();
        } else {
            all();
        }
        return out;
    }
    if (gap <= replay_gap_max_ && r->whole && !dropped) {
        out.replayed = r->chunks.size();
        lg.info("flux stt: replaying the open turn", log::kv("frames", out.replayed),
                log::kv("turn_age_ms", std::chrono::duration_cast<milliseconds>(r->turn_age).count()));
        // The replayed audio is still the open turn's: kept again, ahead of what came since, in
        // case this socket is lost too.
        std::deque<Chunk> ring(r->chunks.begin(), r->chunks.end());
        ring.insert(ring.end(), recent_.begin(), recent_.end());
        recent_ = std::move(ring);
        while (recent_.size() > turn_limit_) {
            recent_.pop_front();
            turn_trimmed_ = true;
        }
        for (auto& c : r->chunks) out.items.emplace_back(std::move(c));
        all();
        if (r->force_end_pending && !marker) out.items.emplace_back(ForceEndMarker{});
        return out;
    }
    lose();
    cut();
    return out;
}

}  // namespace mrm::voice::speech::flux_stt
