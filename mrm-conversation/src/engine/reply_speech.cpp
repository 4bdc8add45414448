// Reply speech: say sentences stream into one utterance per block, the
// engine's own reply sentences, progress lines filtered by verbosity, and the
// caption bookkeeping when an utterance ends.
#include <algorithm>

#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;
using templates::NarrationClass;
using types::settings::Verbosity;

namespace {
// Handed to the queue as a line's greatest waiting age. The queue drops a line only once its age
// exceeds the limit, so one that has waited exactly 6000 ms is still spoken and one at 6001 ms is
// not.
constexpr TimeMs kProgressMaxAgeMs = 6000;
constexpr TimeMs kMachineWideMaxAgeMs = 15000;  // a machine-wide command may wait longer
}  // namespace

bool speaks_progress(Verbosity verbosity) noexcept {
    return verbosity == Verbosity::Milestones || verbosity == Verbosity::Chatty;
}

// Minor lines are refused even under Chatty. The switch has no default, so a class outside the
// listed ones falls through to the final return and stays unspoken.
bool verbosity_allows(Verbosity verbosity, NarrationClass cls) noexcept {
    if (!speaks_progress(verbosity)) return false;
    const bool chatty = verbosity == Verbosity::Chatty;
    switch (cls) {
        case NarrationClass::Minor:
            return false;
        case NarrationClass::Normal:
        case NarrationClass::PlanStep:
        case NarrationClass::StepFailed:
            return chatty;
        case NarrationClass::Major:
        case NarrationClass::PlanCreated:
        case NarrationClass::MachineWide:
        case NarrationClass::TestResult:
        case NarrationClass::BuildFailed:
            return true;
    }
    return false;
}

// Sentences go into the turn's open utterance until an End closes it, so one block is heard as one
// utterance however many calls deliver it. The turn is looked up again for each item and after the
// queue's effects, not held across those calls.
void Engine::speak_say_sentences(std::vector<say::StreamItem> items, TimeMs now) {
    for (auto& item : items) {
        if (!s_.track.turn()) return;
        auto& turn = *s_.track.live();
        if (std::holds_alternative<segment::End>(item)) {
            // The id is cleared before the stream is finished, so a second End finds nothing to
            // close and the next sentence opens a new utterance. A block that stayed silent has no
            // id here, and its End does nothing.
            if (const auto utt = std::exchange(turn.say_utterance, std::nullopt))
                apply_queue_effects(s_.queue.finish_stream(*utt, now), now);
            continue;
        }
        const bool silent = turn.replayed || turn.reply.say_suppressed || s_.link.replaying();
        const std::string& text = std::get<segment::Sentence>(item).text;
        // Sentences are joined by one space: "One." then "Two." gives "One. Two.".
        if (!turn.say_text.empty()) turn.say_text += ' ';
        turn.say_text += text;
        s_.track.said_line();
        // Shown even when silent, so a replayed or stopped turn still shows its spoken text.
        if (const auto id = ensure_reply_item(now)) {
            ui::patch::Agent patch;
            patch.say = s_.track.turn()->say_text.text();  // shares the bytes: no copy per sentence
            patch.say_origin = ui::SayOrigin::SayTag;
            push_ui(upd::TranscriptPatch{*id, ui::TranscriptPatch{std::move(patch)}});
        }
        if (silent || !s_.track.turn()) continue;
        // The stream opens at the first audible sentence, not at the start of the block, so a
        // silent block never puts an empty utterance in the queue.
        if (!s_.track.turn()->say_utterance) {
            auto opened = s_.queue.open_stream(UttKind::Reply, SpeechOptions{}, now);
            s_.out.caption_opened(opened.id, UttKind::Reply);
            if (s_.track.turn()->reply_item_id)
                s_.out.caption_of_reply(opened.id, *s_.track.turn()->reply_item_id);
            // Stored before the effects are applied, so the turn already owns the id while they
            // are handled. If the turn or its id is gone afterwards, the sentence is not appended.
            s_.track.live()->say_utterance = opened.id;
            apply_queue_effects(std::move(opened.effects), now);
            if (!s_.track.turn() || !s_.track.turn()->say_utterance) continue;
        }
        dedup::note_spoken(s_.gate, text, now);
        apply_queue_effects(s_.queue.append_stream(*s_.track.turn()->say_utterance, text), now);
    }
}

// Only the latest cut item is remembered, which makes repeated calls for the same reply harmless:
// the second pushes no patch and records nothing.
void Engine::mark_reply_cut(const std::string& item) {
    if (item == last_cut_reply_) return;
    last_cut_reply_ = item;
    ui::patch::Agent p;
    p.cut = true;
    push_ui(upd::TranscriptPatch{item, ui::TranscriptPatch{std::move(p)}});
    // Kept for a later resume: the live turn's reply when that turn is over, with all it has by
    // then; an ended one's (its spoken line talked over or stopped) now.
    if (auto* turn = s_.track.live(); turn && !turn->replayed && turn->reply_item_id == item) {
        turn->reply_cut = true;
        return;
    }
    auto ended = std::ranges::find(ended_replies_, item, &EndedReply::item);
    if (ended == ended_replies_.end()) return;
    // The words are moved out and the ended entry is then erased, so one ended reply yields one
    // cut record.
    cut_replies_.push_back(CutReply{std::move(ended->session_id), std::move(ended->words)});
    ended_replies_.erase(ended);
}

// An id comes back even when the queue refuses the sentences at once, as when muted; the refusal
// is among the effects. Only a replay gives nullopt. The caption opens before the effects are
// applied, so it exists when they are handled.
std::optional<UttId> Engine::speak_sentences(std::vector<std::string> sentences, TimeMs now) {
    if (s_.link.replaying() || (s_.track.turn() && s_.track.turn()->replayed)) return std::nullopt;
    for (const auto& s : sentences) dedup::note_spoken(s_.gate, s, now);
    auto admitted = s_.queue.enqueue(UttKind::Reply, std::move(sentences), SpeechOptions{}, now);
    s_.out.caption_opened(admitted.id, UttKind::Reply);
    apply_queue_effects(std::move(admitted.effects), now);
    return admitted.id;
}

bool Engine::narrate(NarrationClass cls, std::string_view text, std::string key, bool once, bool burst,
                     TimeMs now) {
    if (s_.link.replaying() || (s_.track.turn() && s_.track.turn()->replayed)) return false;
    const Verbosity v = s_.settings.narration.verbosity;
    if (!verbosity_allows(v, cls)) return false;
    dedup::NarrationLine line{std::move(key), std::string(text), once, burst};
    auto spoken = dedup::narration_gate(s_.gate, line, v, now);
    if (!spoken) {
        log(fmt::format("progress line dropped ({}): {}", dedup::suppress_name(spoken.error()), text));
        return false;
    }
    SpeechOptions options;
    options.max_age_ms = cls == NarrationClass::MachineWide ? kMachineWideMaxAgeMs : kProgressMaxAgeMs;
    // What is spoken is the text the gate returned, not the argument.
    return speak(UttKind::Progress, *spoken, std::move(options), now).has_value();
}

void Engine::utterance_ended(UttId id, TimeMs now) {
    const auto caption = s_.out.caption_closed(id);
    // The end of a permission question's speech starts its reminder clock.
    if (caption && caption->key) s_.desk.mark_asked(PermKey{*caption->key}, now);
    // The id leaves the list as it is found, so its caption is taken back once.
    if (std::erase(captions_gone_at_end_, id)) take_back_caption(id);
}

}  // namespace mrm::conv::engine
