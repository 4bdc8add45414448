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
    answered(info.audio_window_end.value);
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
    unanswered_ = std::min(unanswered_ + 1, recent_.size());
}

void TurnTracker::sent(bool filler) {
    if (filler) fillers_.push_back(socket_sent_);
    ++socket_sent_;
}

void TurnTracker::answered(double window_end_s) {
    // The message covers the socket's audio up to its window's end, which lags what was sent by
    // the network and the service's own delay: the chunks after it are still unanswered, so a
    // stall right after this message does not lose the words in them. A message without a
    // window (or one past what was sent) covers everything sent.
    const double end_ms = window_end_s * 1000.0;
    std::uint64_t covered = socket_sent_;
    if (std::isfinite(end_ms) && end_ms > 0) {
        const double n = std::floor(end_ms / static_cast<double>(kChunkDuration.count()) + 1e-6);
        if (n < static_cast<double>(socket_sent_)) covered = static_cast<std::uint64_t>(n);
    }
    while (!fillers_.empty() && fillers_.front() < covered) fillers_.pop_front();
    const std::uint64_t behind = socket_sent_ - covered - fillers_.size();
    unanswered_ = static_cast<std::size_t>(std::min<std::uint64_t>(behind, recent_.size()));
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
    // Without an open turn only the audio the service never answered is worth sending again: what
    // came before its last turn message it has judged already (a turn it ended was delivered).
    const std::size_t from = turn_open ? 0 : recent_.size() - std::min(unanswered_, recent_.size());
    s.chunks.assign(std::make_move_iterator(recent_.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(recent_.end()));
    recent_.clear();
    unanswered_ = 0;
    if (!turn_open)
        s.voice = std::any_of(s.chunks.begin(), s.chunks.end(), [](const Chunk& c) {
            for (std::size_t i = 0; i + 1 < c->size(); i += 2) {
                const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>((*c)[i]) |
                                                         (static_cast<std::uint16_t>((*c)[i + 1]) << 8));
                if (v >= kUnansweredVoicePeak || v <= -kUnansweredVoicePeak) return true;
            }
            return false;
        });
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
    if (!saved || !(saved->turn_open || saved->voice)) return std::nullopt;
    return saved->saved_at + replay_gap_max_;
}

std::optional<SttEvent> TurnTracker::expire_replay(SteadyTime now) {
    auto d = replay_deadline();
    if (!d || now < *d) return std::nullopt;
    // Past the gap no session can replay it: release the turn now rather than at the next socket.
    saved->turn_open = false;
    saved->voice = false;
    saved->force_end_pending = false;
    saved->chunks.clear();
    return lost_turn();
}

SessionStart TurnTracker::start_session(SteadyTime now, std::vector<SttEvent>& events) {
    SessionStart out;
    socket_sent_ = 0;
    fillers_.clear();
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
    // All the audio the new socket gets first is unanswered there until the service speaks.
    auto finish = [&]() -> SessionStart {
        const auto sent = static_cast<std::size_t>(
            std::count_if(out.items.begin(), out.items.end(),
                          [](const UplinkItem& i) { return std::holds_alternative<Chunk>(i); }));
        unanswered_ = std::min(sent, recent_.size());
        return std::move(out);
    };
    if (!r) {
        if (marker && dropped) {
            lose();
            cut();
        } else {
            all();
        }
        return finish();
    }
    const Duration gap = now - r->saved_at;
    // The replayed audio is kept again ahead of what came since, in case this socket is lost too.
    auto keep_again = [&](std::size_t limit, bool mark_trimmed) {
        std::deque<Chunk> ring(r->chunks.begin(), r->chunks.end());
        ring.insert(ring.end(), recent_.begin(), recent_.end());
        recent_ = std::move(ring);
        while (recent_.size() > limit) {
            recent_.pop_front();
            if (mark_trimmed) turn_trimmed_ = true;
        }
    };
    if (!r->turn_open) {
        if (!r->chunks.empty() && gap <= replay_gap_max_ && !dropped) {
            // The service went quiet (or the socket went) before it answered this audio: the next
            // socket hears it first, still unanswered there.
            out.replayed = r->chunks.size();
            lg.info("flux stt: replaying the audio the service never answered",
                    log::kv("frames", out.replayed));
            keep_again(recent_limit_, false);
            for (auto& c : r->chunks) out.items.emplace_back(std::move(c));
            all();
            return finish();
        }
        const bool unheard = r->voice;  // speech among it cannot be sent again: said once
        if (unheard) lose();
        if (marker && dropped) {
            if (!unheard) lose();
            cut();
        } else if (!marker && gap > replay_gap_max_) {
            cut();
        } else {
            all();
        }
        return finish();
    }
    if (gap <= replay_gap_max_ && r->whole && !dropped) {
        out.replayed = r->chunks.size();
        lg.info("flux stt: replaying the open turn", log::kv("frames", out.replayed),
                log::kv("turn_age_ms", std::chrono::duration_cast<milliseconds>(r->turn_age).count()));
        // Still the open turn's audio.
        keep_again(turn_limit_, true);
        for (auto& c : r->chunks) out.items.emplace_back(std::move(c));
        all();
        if (r->force_end_pending && !marker) out.items.emplace_back(ForceEndMarker{});
        return finish();
    }
    lose();
    cut();
    return finish();
}

}  // namespace mrm::voice::speech::flux_stt
