/*
 * Turns text that arrives in pieces into cleaned sentences to be spoken, within limits on their
 * number and length. Each piece joins a buffer, complete sentences are cut from it, and emit
 * releases or holds back each one. finish comes last: it flushes the remainder, may release one
 * held question and closes with an End item.
 */
#include "mrm/conv/segment/stream.hpp"

#include <algorithm>

#include "mrm/conv/segment/segment.hpp"
#include "mrm/conv/speakable/speakable.hpp"

namespace mrm::conv::segment {

SentenceStream::SentenceStream(speakable::Lexicon lexicon, SayLimits limits)
    : lexicon_(std::move(lexicon)), limits_(limits) {}

void SentenceStream::emit(std::string_view raw, std::vector<StreamItem>& out) {
    std::string text = speakable::ensure_full_stop(speakable::to_speakable(raw, lexicon_));
    if (text.empty() || speakable::is_silence_marker(text)) return;
    const std::size_t clip = std::min(limits_.max_chars, limits_.first_clip);
    if (emitted_ == 0 && text.size() > clip) {
        text = speakable::clip_to_length(text, clip);
        truncated_ = true;
    }
    if (emitted_ < limits_.max_sentences && used_ + text.size() <= limits_.max_chars && !held_) {
        ++emitted_;
        used_ += text.size() + 1;
        out.emplace_back(Sentence{std::move(text)});
        return;
    }
    truncated_ = true;
    // Once held_ is set no later sentence passes the test above; each one replaces the held text,
    // so finish sees the last.
    held_ = std::move(text);
}

std::vector<StreamItem> SentenceStream::push(std::string_view delta) {
    std::vector<StreamItem> out;
    whole_.append(delta);
    pending_.append(delta);
    for (const auto& s : split_sentences(pending_, false, &scan_)) emit(s, out);
    return out;
}

std::vector<StreamItem> SentenceStream::finish() {
    std::vector<StreamItem> out;
    if (speakable::is_silence_marker(whole_)) {
        out.emplace_back(End{false, true, false});
        return out;
    }
    for (const auto& s : split_sentences(pending_, true, &scan_)) emit(s, out);
    if (truncated_ && held_) {
        // A closing question may go past the sentence and character limits if it fits
        // question_max.
        if (held_->ends_with('?') && held_->size() <= limits_.question_max) {
            ++emitted_;
            out.emplace_back(Sentence{std::move(*held_)});
        }
        held_.reset();
    }
    out.emplace_back(End{truncated_, false, emitted_ > 0});
    return out;
}

}  // namespace mrm::conv::segment
