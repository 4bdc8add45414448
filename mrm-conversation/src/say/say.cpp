#include "mrm/conv/say/say.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::say {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where a character cut by the end of the delta begins, so that it waits for
// its remaining bytes; the size when the text ends on a boundary.
std::size_t complete_prefix(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(s[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return len > back ? n - back : n;
    }
    return n;
}

enum class Tag : std::uint8_t { Open, Close, None, Undecided };

// Tests the window of at most kTagWindow bytes from the '<' at i for
// "<" [ \t]* ("/" [ \t]*)? say [ \t]* ">", letters in any case.
std::pair<Tag, std::size_t> match_tag(std::string_view t, std::size_t i) {
    const std::size_t lim = std::min(t.size(), i + kTagWindow);
    std::size_t j = i + 1;
    auto skip = [&] {
        while (j < lim && is_blank(t[j])) ++j;
    };
    skip();
    if (j == lim) return {Tag::Undecided, 0};
    bool closing = false;
    if (t[j] == '/') {
        closing = true;
        ++j;
        skip();
    }
    for (char want : std::string_view("say")) {
        if (j == lim) return {Tag::Undecided, 0};
        if (ascii_lower(t[j]) != want) return {Tag::None, 0};
        ++j;
    }
    skip();
    if (j == lim) return {Tag::Undecided, 0};
    if (t[j] != '>') return {Tag::None, 0};
    return {closing ? Tag::Close : Tag::Open, j + 1 - i};
}

void yield_chunk(std::string& chunk, SayEvents& out) {
    if (chunk.empty()) return;
    out.emplace_back(event::Text{std::move(chunk)});
    chunk.clear();
}

}  // namespace

// ---- scanner ------------------------------------------------------------------------

void SayScanner::append(std::string_view bytes, std::string& chunk) {
    if (in_say_) {
        block_text_.append(bytes);
        chunk.append(bytes);
    } else {
        visible_.append(bytes);
    }
}

void SayScanner::close_block(bool terminated, std::string& chunk, SayEvents& out) {
    yield_chunk(chunk, out);
    blocks_.push_back(std::move(block_text_));
    block_text_.clear();
    in_say_ = false;
    out.emplace_back(event::Close{terminated});
}

void SayScanner::scan(bool hold, SayEvents& out) {
    std::string text = std::move(pending_);
    pending_.clear();
    const std::string_view t(text);
    // Holding keeps back a character the delta cut in two, so the scan only
    // ever sees whole characters.
    const std::size_t end = hold ? complete_prefix(t) : t.size();
    const std::string_view body = t.substr(0, end);
    // The run held back last time opens the text: its length is known, so a
    // long run that keeps growing is never counted again.
    const std::size_t held_run = std::exchange(held_run_, 0);
    auto run_at = [&](std::size_t at) {
        std::size_t j = at == 0 ? std::min(held_run, end) : at;
        while (j < end && t[j] == t[at]) ++j;
        return j - at;
    };
    std::string chunk;
    auto keep_back = [&](std::size_t from) {
        yield_chunk(chunk, out);
        if (from == 0)
            pending_ = std::move(text);  // all of it waits: no copy
        else
            pending_.assign(t.substr(from));
    };
    auto keep_back_run = [&](std::size_t from, std::size_t run) {
        keep_back(from);
        held_run_ = run;
    };

    std::size_t i = 0;
    while (i < end) {
        const char c = t[i];
        if (!in_say_ && at_line_start_) {
            if (is_blank(c)) {
                append(t.substr(i, 1), chunk);
                ++i;
                continue;
            }
            if (c == '`' || c == '~') {
                const std::size_t r = run_at(i);
                if (hold && i + r == end) return keep_back_run(i, r);
                if (r >= 3) {
                    if (fence_char_ == 0) {
                        fence_char_ = c;
                        fence_len_ = r;
                    } else if (c == fence_char_ && r >= fence_len_) {
                        fence_char_ = 0;
                        fence_len_ = 0;
                    }
                    append(t.substr(i, r), chunk);
                    at_line_start_ = false;
                    i += r;
                    continue;
                }
            }
            at_line_start_ = false;
        }
        if (c == '\n') {
            inline_ticks_ = 0;
            at_line_start_ = true;
            append(t.substr(i, 1), chunk);
            ++i;
            continue;
        }
        if (!in_say_ && fence_char_ != 0) {
            append(t.substr(i, 1), chunk);
            ++i;
            continue;
        }
        if (!in_say_ && c == '`') {
            const std::size_t r = run_at(i);
            if (hold && i + r == end) return keep_back_run(i, r);
            if (inline_ticks_ == 0)
                inline_ticks_ = r;
            else if (r == inline_ticks_)
                inline_ticks_ = 0;
            append(t.substr(i, r), chunk);
            i += r;
            continue;
        }
        if (!in_say_ && inline_ticks_ != 0) {
            append(t.substr(i, 1), chunk);
            ++i;
            continue;
        }
        if (c == '<') {
            const auto [tag, len] = match_tag(body, i);
            switch (tag) {
                case Tag::Open:
                    if (!in_say_) {
                        in_say_ = true;
                        out.emplace_back(event::Open{});
                    }
                    i += len;
                    continue;
                case Tag::Close:
                    if (in_say_) close_block(true, chunk, out);
                    i += len;
                    continue;
                case Tag::Undecided:
                    if (hold && end - i < kTagWindow) return keep_back(i);
                    break;
                case Tag::None:
                    break;
            }
        }
        append(t.substr(i, 1), chunk);
        ++i;
    }
    yield_chunk(chunk, out);
    pending_.assign(t.substr(end));
}

SayEvents SayScanner::push(std::string_view delta) {
    pending_.append(delta);
    SayEvents out;
    scan(true, out);
    return out;
}

SayEvents SayScanner::finish_message() {
    SayEvents out;
    scan(false, out);
    if (in_say_) {
        std::string none;
        close_block(false, none, out);
    }
    fence_char_ = 0;
    fence_len_ = 0;
    inline_ticks_ = 0;
    at_line_start_ = true;
    if (!visible_.empty() && visible_.back() != '\n') visible_.push_back('\n');
    if (!types::unicode::trim(std::string_view(visible_).substr(message_start_)).empty())
        last_message_ = std::pair{message_start_, visible_.size()};
    message_start_ = visible_.size();
    return out;
}

std::string SayScanner::last_message_text() const {
    const std::string_view v(visible_);
    if (const auto cur = types::unicode::trim(v.substr(message_start_)); !cur.empty())
        return std::string(cur);
    if (last_message_) {
        const auto [b, e] = *last_message_;
        return std::string(types::unicode::trim(v.substr(b, e - b)));
    }
    return {};
}

// ---- repeat checks ------------------------------------------------------------------

std::uint32_t TextIds::probe(std::string_view text, std::size_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const auto h32 = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.id == npos || (s.hash == h32 && texts_[s.id] == text)) return static_cast<std::uint32_t>(i);
    }
}

std::uint32_t TextIds::find(std::string_view text) const noexcept {
    if (slots_.empty()) return npos;
    return slots_[probe(text, std::hash<std::string_view>{}(text))].id;
}

std::pair<std::uint32_t, bool> TextIds::insert(std::string_view text) {
    if (2 * (texts_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(text);
    Slot& s = slots_[probe(text, hash)];
    if (s.id != npos) return {s.id, false};
    s = Slot{static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(texts_.size())};
    texts_.emplace_back(text);
    return {s.id, true};
}

void TextIds::grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.id == npos) continue;
        std::size_t i = s.hash & mask;  // the hash's low bits, which choose the slot
        while (slots_[i].id != npos) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

// ---- pipeline ------------------------------------------------------------------------

SayLimits limits_for(bool wants_summary) noexcept {
    if (wants_summary) return SayLimits{6, 900, 200, 400};
    return SayLimits{15, 2500, 250, 800};
}

ReplyState make_reply_state(speakable::Lexicon lexicon, bool wants_summary, SayStart say_start) {
    ReplyState r;
    r.lexicon = std::move(lexicon);
    r.say_limits = limits_for(wants_summary);
    r.say_start = say_start;
    return r;
}

namespace {

// Jaccard similarity as dedup::similarity computes it, of a sentence of
// `words` content words, `known` of them (ascending ids) in the index, with
// a stored set of ids: the sentence's other words are in no stored set.
float similarity(std::size_t words, const std::vector<std::uint32_t>& known,
                 const std::vector<std::uint32_t>& other) {
    std::size_t both = 0;
    for (std::size_t i = 0, j = 0; i < known.size() && j < other.size();) {
        if (known[i] < other[j]) {
            ++i;
        } else if (other[j] < known[i]) {
            ++j;
        } else {
            ++both;
            ++i;
            ++j;
        }
    }
    const std::size_t either = words + other.size() - both;
    return either == 0 ? 0.0f : static_cast<float>(both) / static_cast<float>(either);
}

// The ids of the words the index already holds, ascending.
std::vector<std::uint32_t> known_ids(const WordIndex& index, const dedup::WordSet& words) {
    std::vector<std::uint32_t> out;
    out.reserve(words.size());
    for (const auto& w : words)
        if (const auto id = index.ids.find(w); id != TextIds::npos) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

// The same normalised sentence anywhere in the turn, or one of similar words
// (Jaccard at least 0.6) from an earlier block or in a finished block's whole
// text. A similar set shares at least m = ceil(0.6 |words|) of the words, so
// it holds one of the |words| - m + 1 words with the fewest places in the
// word index: only the sentences and blocks holding those are compared. A
// word the index lacks has no places and counts among the fewest.
bool is_repeat(const ReplyState& r, const std::string& normalised, std::size_t words,
               const std::vector<std::uint32_t>& known) {
    if (r.said_normalised.find(normalised) != TextIds::npos) return true;
    if (words == 0) return false;
    const std::size_t m = (3 * words + 4) / 5;  // ceil(0.6 words)
    const std::size_t keep = words - m + 1;
    const std::size_t unknown = words - known.size();
    if (unknown >= keep) return false;
    const auto& chains = r.words.chains;
    std::vector<std::uint32_t> rarest = known;
    const auto take = static_cast<std::ptrdiff_t>(keep - unknown);
    std::partial_sort(rarest.begin(), rarest.begin() + take, rarest.end(),
                      [&](std::uint32_t x, std::uint32_t y) { return chains[x].count < chains[y].count; });
    std::vector<std::uint32_t> places;
    for (auto k = rarest.begin(); k != rarest.begin() + take; ++k)
        for (std::uint32_t p = chains[*k].last; p != WordIndex::kEnd; p = r.words.places[p].next)
            places.push_back(r.words.places[p].place);
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    constexpr float kSimilar = 0.6f;
    for (const std::uint32_t place : places) {
        const bool block = (place & 1) != 0;
        const std::size_t at = place >> 1;
        if (!block && r.said[at].block >= r.say_blocks) continue;  // same block: only exact repeats count
        const auto& other = block ? r.block_words[at] : r.said[at].words;
        if (similarity(words, known, other) >= kSimilar) return true;
    }
    return false;
}

// The ids of the words, new ones added to the index, ascending; each gets
// the place.
std::vector<std::uint32_t> index_words(WordIndex& index, const dedup::WordSet& words, std::uint32_t place) {
    std::vector<std::uint32_t> ids;
    ids.reserve(words.size());
    for (const auto& w : words) {
        const auto [id, added] = index.ids.insert(w);
        if (added) index.chains.emplace_back();
        auto& chain = index.chains[id];
        index.places.push_back({place, chain.last});
        chain.last = static_cast<std::uint32_t>(index.places.size() - 1);
        chain.count += 1;
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void remember_said(ReplyState& r, std::string_view normalised, const dedup::WordSet& words) {
    r.said_normalised.insert(normalised);
    auto ids = index_words(r.words, words, static_cast<std::uint32_t>(r.said.size() << 1));
    r.said.push_back(SaidSentence{r.say_blocks, std::move(ids)});
}

void remember_block(ReplyState& r, const dedup::WordSet& words) {
    r.block_words.push_back(
        index_words(r.words, words, static_cast<std::uint32_t>((r.block_words.size() << 1) | 1)));
}

void route(ReplyState& r, StreamItem item, std::vector<StreamItem>& out) {
    switch (r.say_start) {
        case SayStart::Eager:
            out.push_back(std::move(item));
            return;
        case SayStart::WholeLine: {
            const bool end = std::holds_alternative<segment::End>(item);
            r.held_output.push_back(std::move(item));
            if (end) {
                for (auto& held : r.held_output) out.push_back(std::move(held));
                r.held_output.clear();
            }
            return;
        }
        case SayStart::TurnEnd:
            r.held_output.push_back(std::move(item));
            return;
    }
}

void filter(ReplyState& r, std::vector<StreamItem> items, std::vector<StreamItem>& out) {
    for (auto& item : items) {
        if (r.say_suppressed) return;
        if (auto* end = std::get_if<segment::End>(&item)) {
            r.said_silence = r.said_silence || end->silent;
            r.said_truncated = r.said_truncated || end->truncated;
            end->spoken = r.block_kept > 0;
            route(r, std::move(item), out);
            continue;
        }
        auto& sentence = std::get<segment::Sentence>(item);
        const std::string normalised = dedup::normalise(sentence.text);
        const dedup::WordSet words = dedup::content_words(sentence.text);
        if (is_repeat(r, normalised, words.size(), known_ids(r.words, words))) continue;
        remember_said(r, normalised, words);
        r.said_any = true;
        r.block_kept += 1;
        route(r, std::move(item), out);
    }
}

}  // namespace

std::vector<StreamItem> feed(ReplyState& r, const SayEvents& events) {
    std::vector<StreamItem> out;
    for (const auto& e : events) {
        if (std::holds_alternative<event::Open>(e)) {
            r.say_blocks += 1;
            r.block_kept = 0;
            r.stream.emplace(r.lexicon, r.say_limits);
        } else if (const auto* text = std::get_if<event::Text>(&e)) {
            if (r.stream) filter(r, r.stream->push(text->text), out);
        } else if (r.stream) {
            segment::SentenceStream stream = std::move(*r.stream);
            r.stream.reset();
            dedup::WordSet words = dedup::content_words(stream.text());
            filter(r, stream.finish(), out);
            remember_block(r, words);
        }
    }
    return out;
}

std::vector<StreamItem> end_turn(ReplyState& r) {
    std::vector<StreamItem> out = feed(r, r.scanner.finish_message());
    if (r.say_suppressed) {
        r.held_output.clear();
        return out;
    }
    for (auto& held : r.held_output) out.push_back(std::move(held));
    r.held_output.clear();
    return out;
}

void suppress(ReplyState& r) {
    r.say_suppressed = true;
    r.held_output.clear();
    r.stream.reset();
}

}  // namespace mrm::conv::say
