// Speech-recognition events: the user's live caption, the listening state and
// the hand-over of a final transcript to the routing.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;

namespace {

std::uint32_t chars_u32(std::string_view s) {
    const std::size_t n = types::unicode::count_chars(s);
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The caption's prefix that later interim results will not change: every word
// but the last two, each with the space after it.
std::uint32_t stable_chars(const stt::Interim& in) {
    const std::size_t n = in.words.size();
    if (n <= 2) return 0;
    std::size_t sum = 0;
    for (std::size_t i = 0; i + 2 < n; ++i) sum += types::unicode::count_chars(in.words[i].text) + 1;
    return static_cast<std::uint32_t>(std::min<std::size_t>(
        {sum, types::unicode::count_chars(in.transcript), std::numeric_limits<std::uint32_t>::max()}));
}

// The words of `final` past the part that `kept` already stands for: what the recognizer's last
// words of a turn add to its words already kept. The recognizer may revise the last words it gave
// (a word cut off, one it heard again), so `kept` is aligned with `final`'s beginning word by word
// rather than matched exactly: words compare without case or the punctuation around them, a word
// may be missing or added on either side, and a changed word costs less when one is the start of
// the other (a word still being heard). The longest beginning of `final` closest to `kept` is the
// part it stands for, so a revised word is not given again beside the kept one.
std::string words_after(std::string_view kept, std::string_view final) {
    auto words = [](std::string_view s) {
        std::vector<std::string_view> out;
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            const std::size_t start = i;
            while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (i > start) out.push_back(s.substr(start, i - start));
        }
        return out;
    };
    auto bare = [](std::string_view w) {
        while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
        while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
        return w;
    };
    auto same_chars = [](std::string_view a, std::string_view b) {
        return std::ranges::equal(a, b, [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        });
    };
    // 0 the same word, 1 one the start of the other, 2 unlike (no cheaper than one dropped and
    // one added).
    auto change_cost = [&](std::string_view a, std::string_view b) -> std::uint32_t {
        a = bare(a);
        b = bare(b);
        if (same_chars(a, b)) return 0;
        const std::size_t n = std::min(a.size(), b.size());
        return n > 0 && same_chars(a.substr(0, n), b.substr(0, n)) ? 1 : 2;
    };
    const auto have = words(kept);
    const auto all = words(final);
    std::size_t from = 0;
    // A turn's transcript is a few hundred words at most; past this the plain common beginning.
    constexpr std::size_t kAlignMax = 2000;
    if (have.size() > kAlignMax || all.size() > kAlignMax) {
        while (from < have.size() && from < all.size() && change_cost(have[from], all[from]) == 0) ++from;
    } else if (!have.empty()) {
        // row[j]: the cost of `have` so far against the first j words of `all`.
        std::vector<std::uint32_t> row(all.size() + 1), next(all.size() + 1);
        for (std::size_t j = 0; j <= all.size(); ++j) row[j] = static_cast<std::uint32_t>(j);
        for (std::size_t i = 1; i <= have.size(); ++i) {
            next[0] = static_cast<std::uint32_t>(i);
            for (std::size_t j = 1; j <= all.size(); ++j)
                next[j] = std::min(
                    {row[j] + 1, next[j - 1] + 1, row[j - 1] + change_cost(have[i - 1], all[j - 1])});
            std::swap(row, next);
        }
        for (std::size_t j = 1; j <= all.size(); ++j)
            if (row[j] <= row[from]) from = j;
    }
    std::string rest;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (!rest.empty()) rest += ' ';
        rest += all[i];
    }
    return rest;
}

bool on_device(EngineId id) {
    return id > EngineId::AuraRest;
}

// "FluxStt", "Parakeet110m": the wire name with a capital first letter.
std::string engine_debug_name(EngineId id) {
    std::string name(engine_id_name(id));
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace

void Engine::speech_started() {
    if (s_.listen.state() == ListenState::PttIdle) {
        s_.queue.set_hold(true);
    } else if (s_.listen.state() == ListenState::Listening) {
        move_listen(ListenState::Hearing);
        s_.queue.set_hold(true);
    }
}

void Engine::on_stt(const SttEvent& event, TimeMs now) {
    // While nothing can be heard (no microphone, recognition down) a turn's words are not the user's
    // to send: a late end of a turn already ended would reach the agent beside the typing-only status.
    const bool live = is_live(s_.listen.state()) && !s_.listen.deaf();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, stt::Connected>) {
                log(fmt::format("stt connected: {} in {} ms", engine_debug_name(e.engine), e.connect_ms));
                s_.listen.recognition_back();
            } else if constexpr (std::is_same_v<T, stt::StartOfTurn>) {
                // Cut before the recognizer told of it (a press, then muted at once): this start is
                // the cut turn's own, whose end brings its words to the composer. Opened while the
                // gate was shut, it is ended at once and its words go there too, not to a prompt.
                const bool shut = e.gate_shut && s_.listen.state() != ListenState::Off && !s_.listen.deaf();
                if (s_.listen.recognizer_started(shut)) {
                    if (shut) log("start of turn while the gate is shut: its words go to the composer");
                    return;
                }
                if (!live) return;
                const TimeMs at = std::min(now, e.at_ms);
                mark_user_speech(at);
                speech_started();
                apply_barge_actions(s_.barge.on_speech_start(at, now), now);
            } else if constexpr (std::is_same_v<T, stt::Interim>) {
                (void)s_.listen.recognizer_turn(true);
                // The words of a turn cut short are not a new turn, though listening may be back.
                if (!live || s_.listen.turn_was_cut()) return;
                if (!s_.listen.user_speech()) mark_user_speech(now);
                speech_started();
                push_ui(upd::YouCaption{e.transcript, stable_chars(e), false});
                s_.listen.words_heard(e.transcript);
                const auto& b = s_.barge;
                const bool words_matter =
                    b.legacy() ? b.candidate : b.state != BargeState::Idle && b.enabled && b.audio_class != 2;
                if (words_matter) apply_barge_actions(s_.barge.on_words(e.transcript, s_.echo, now), now);
            } else if constexpr (std::is_same_v<T, stt::EagerEndOfTurn>) {
                (void)s_.listen.recognizer_turn(true);
                if (!live || s_.listen.turn_was_cut()) return;
                push_ui(upd::YouCaption{e.transcript, chars_u32(e.transcript), false});
                s_.listen.words_heard(e.transcript);
            } else if constexpr (std::is_same_v<T, stt::TurnResumed>) {
                log("stt: turn resumed");
            } else if constexpr (std::is_same_v<T, stt::EndOfTurn>) {
                on_final_transcript(e, now);
            } else if constexpr (std::is_same_v<T, stt::EndOfTurnEmpty>) {
                (void)s_.listen.recognizer_turn(false);
                if (s_.listen.take_cut_turn()) return;  // its caption closed when it was cut
                const bool asked = s_.listen.take_end_asked();
                if (!asked && user_ends_turns() && s_.listen.state() == ListenState::PttHeld) {
                    // Not this press's end (the key is still held): its turn goes on.
                    log("empty end of turn not asked for: the key is still held");
                    return;
                }
                held_again_ = asked ? s_.listen.take_pressed_again() : std::nullopt;
                push_ui(upd::YouCaption{"", 0, true});
                finish_utterance(now);
                held_again_.reset();
            } else if constexpr (std::is_same_v<T, stt::EngineSwitched>) {
                const std::string name = engine_debug_name(e.engine);
                log(fmt::format("stt switched to {}: {}", name, e.reason));
                s_.listen.recognition_back();
                ui::EngineInfo info;
                const bool local = on_device(e.engine);
                info.kind = local ? ui::EngineKind::Local : ui::EngineKind::Deepgram;
                info.stt = local ? name : std::string("Deepgram Flux");
                push_ui(upd::Engine{std::move(info), e.reason});
                if (local && s_.settings.narration.verbosity == types::settings::Verbosity::Chatty)
                    speak(UttKind::Urgent, "Switched to the offline voice.", {}, now);
            } else if constexpr (std::is_same_v<T, stt::Error>) {
                (void)s_.listen.recognizer_turn(false);
                s_.listen.forget_ends_asked();  // no end of those turns comes now
                s_.listen.forget_cut_turns();
                log(fmt::format("stt error {} (fatal={}): {}", failure_kind_name(e.kind), e.fatal,
                                e.message));
                if (e.fatal) {
                    if (!e.shown) push_toast(ui::ToastTone::Red, "alert", "Speech recognition", e.message);
                    // A fatal error ends recognition until an engine connects again: typing only.
                    s_.listen.recognition_lost(e.message);
                } else if (live) {
                    // The recognizer lost what was being said (its only error that is not fatal):
                    // the user hears and sees it, and the turn ends unsent. The words heard so far
                    // stay in view, as the caption and in the toast, and go into the composer after
                    // whatever is typed there, so they need not be typed again.
                    const std::string heard(types::unicode::trim(s_.listen.heard()));
                    push_ui(upd::YouCaption{heard, chars_u32(heard), true});
                    finish_utterance(now);
                    if (!heard.empty()) push_ui(upd::ComposerDraft{heard});
                    push_toast(ui::ToastTone::Amber, "mic", "Didn't catch that",
                               heard.empty()
                                   ? e.message
                                   : fmt::format("{} Heard so far: \u201c{}\u201d \u2014 added to the "
                                                 "composer, to send or change.",
                                                 e.message, heard));
                    speak(UttKind::Urgent, e.message, SpeechOptions{}, now);
                }
            }
        },
        static_cast<const SttEvent::variant&>(event));
}

std::string Engine::cut_turn_short() {
    std::string heard(types::unicode::trim(s_.listen.heard()));
    if (!s_.listen.user_speech() && heard.empty()) return heard;
    push_ui(upd::YouCaption{heard, chars_u32(heard), true});
    const std::uint32_t draft = s_.listen.turn_cut(heard);
    if (!heard.empty()) push_ui(upd::ComposerDraft{heard, draft, std::nullopt});
    return heard;
}

void Engine::on_final_transcript(const stt::EndOfTurn& event, TimeMs now) {
    (void)s_.listen.recognizer_turn(false);
    if (auto cut = s_.listen.take_cut_turn()) {
        // The late end of a turn cut short: its last words join those in the composer, and its
        // words there become the final's where the recognizer revised one ("fix th" -> "fix the").
        // Never emptied: a final without words leaves them as they are.
        const std::string text(types::unicode::trim(event.transcript));
        const std::string rest = words_after(cut->kept, text);
        const bool revise = !cut->kept.empty() && !text.empty() && text != cut->kept;
        log(rest.empty() && !revise ? "end of a turn cut short: nothing more to keep"
                                    : "end of a turn cut short: its last words go to the composer");
        if (rest.empty() && !revise) return;
        push_ui(upd::YouCaption{text, chars_u32(text), true});
        push_ui(upd::ComposerDraft{rest, cut->draft, revise ? std::optional(text) : std::nullopt});
        return;
    }
    const bool asked = s_.listen.take_end_asked();
    // The end a release asked for while the key is down again: that press's words, and the press
    // held now goes on.
    held_again_ = asked ? s_.listen.take_pressed_again() : std::nullopt;
    struct Done {
        std::optional<TimeMs>& held;
        ~Done() { held.reset(); }
    } done{held_again_};
    if (!is_live(s_.listen.state())) {
        log("end of turn dropped: mic not live");
        return;
    }
    if (s_.listen.deaf()) {
        log("end of turn dropped: nothing can be heard");
        return;
    }
    if (!asked && user_ends_turns()) {
        // The service ended the turn by itself (its time-out, or the silence its fallback tuning
        // ends on), where only the user sends: the words wait in the composer.
        const std::string text(types::unicode::trim(event.transcript));
        log(text.empty() ? "end of turn not asked for: nothing heard"
                         : "end of turn not asked for: its words wait in the composer");
        push_ui(upd::YouCaption{text, chars_u32(text), true});
        if (!text.empty()) push_ui(upd::ComposerDraft{text});
        if (s_.listen.state() == ListenState::PttHeld) {
            s_.listen.words_heard({});  // the key is still held: its turn goes on
        } else {
            finish_utterance(now);
        }
        return;
    }
    if (!held_again_) move_listen(ListenState::Finishing);
    const std::string text(types::unicode::trim(event.transcript));
    push_ui(upd::YouCaption{text, chars_u32(text), true});
    if (text.empty()) {
        finish_utterance(now);
        return;
    }
    route_final_transcript(text, event.confidence, now);
}

}  // namespace mrm::conv::engine
