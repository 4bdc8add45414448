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

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t hash_ids(const std::vector<std::uint32_t>& ids) {
    std::uint64_t h = ids.size();
    for (const std::uint32_t id : ids) h = mix(h ^ id);
    return h;
}

std::uint64_t chain_key(std::uint32_t word, std::size_t size) {
    return (static_cast<std::uint64_t>(word) << 32) | size;
}

// The slot of the item with this hash for which same(id) holds, or the free
// slot where it would go.
template <class Slots, class Same>
auto& probe(Slots& t, std::uint64_t hash, const Same& same) {
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = mix(hash) & mask;; i = (i + 1) & mask) {
        auto& s = t.slots[i];
        if (s.id == HashSlots::npos || (s.hash == hash && same(s.id))) return s;
    }
}

// A chain's slot holds its key as the hash: equal hashes are the same chain.
bool same_key(std::uint32_t) {
    return true;
}

std::uint32_t find_chain(const HashSlots& t, std::uint64_t key) {
    if (t.slots.empty()) return HashSlots::npos;
    return probe(t, key, same_key).id;
}

// Room for one more item.
void reserve_one(HashSlots& t) {
    if (2 * (t.used + 1) <= t.slots.size()) return;
    std::vector<HashSlots::Slot> old(std::max<std::size_t>(64, 2 * t.slots.size()));
    old.swap(t.slots);
    for (const auto& s : old)
        if (s.id != HashSlots::npos) probe(t, s.hash, [](std::uint32_t) { return false; }) = s;
}

std::uint32_t chain_count(const RepeatIndex& x, std::uint32_t word, std::size_t size) {
    const std::uint32_t c = find_chain(x.chain_slots, chain_key(word, size));
    return c == HashSlots::npos ? 0 : x.chains[c].count;
}

// The ids of the words the index already holds, ascending.
std::vector<std::uint32_t> known_ids(const RepeatIndex& x, const dedup::WordSet& words) {
    std::vector<std::uint32_t> out;
    out.reserve(words.size());
    for (const auto& w : words)
        if (const auto id = x.ids.find(w); id != TextIds::npos) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

// The same normalised sentence anywhere in the turn, or one of similar words
// (Jaccard at least 0.6) from an earlier block or in a finished block's whole
// text. A sentence of w words and a set of t words are similar only when
// they share b words with 8b >= 3(w + t), so only sizes with b <= min(w, t)
// can be, and such a set holds one of any w - b + 1 of the sentence's words:
// for each size the words with the fewest sets of that size are taken, and
// only their chains are walked. A word the index lacks is in no set.
bool is_repeat(ReplyState& r, const std::string& normalised, std::size_t words,
               const std::vector<std::uint32_t>& known) {
    if (r.said_normalised.find(normalised) != TextIds::npos) return true;
    if (words == 0) return false;
    RepeatIndex& x = r.repeats;
    const std::uint32_t check = ++x.checks;
    const std::size_t unknown = words - known.size();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (sets of the size, word)
    counts.reserve(known.size());
    constexpr float kSimilar = 0.6f;
    for (std::size_t t = 1; t < x.sets_of_size.size(); ++t) {
        if (x.sets_of_size[t] == 0) continue;
        const std::size_t shared = (3 * (words + t) + 7) / 8;  // the least b
        if (shared > std::min(words, t)) {
            if (t > words) break;  // larger sets share even more
            continue;
        }
        const std::size_t pick = words - shared + 1;
        if (unknown >= pick) continue;
        counts.clear();
        std::size_t absent = unknown;
        for (const std::uint32_t id : known) {
            const std::uint32_t n = chain_count(x, id, t);
            if (n == 0)
                ++absent;
            else
                counts.emplace_back(n, id);
        }
        if (absent >= pick) continue;
        const auto take = static_cast<std::ptrdiff_t>(pick - absent);
        std::partial_sort(counts.begin(), counts.begin() + take, counts.end());
        for (auto k = counts.begin(); k != counts.begin() + take; ++k) {
            const std::uint32_t c = find_chain(x.chain_slots, chain_key(k->second, t));
            for (std::uint32_t p = x.chains[c].last; p != RepeatIndex::kEnd; p = x.places[p].next) {
                RepeatIndex::Set& set = x.sets[x.places[p].set];
                if (set.seen == check) continue;
                set.seen = check;
                // A kept sentence of this block counts only when repeated exactly.
                if (!set.block && set.said_block >= r.say_blocks) continue;
                if (similarity(words, known, set.words) >= kSimilar) return true;
            }
        }
    }
    return false;
}

// The set of these words, added with its chains when new.
RepeatIndex::Set& index_set(RepeatIndex& x, const dedup::WordSet& words) {
    std::vector<std::uint32_t> ids;
    ids.reserve(words.size());
    for (const auto& w : words) ids.push_back(x.ids.insert(w).first);
    std::sort(ids.begin(), ids.end());
    const std::uint64_t hash = hash_ids(ids);
    reserve_one(x.set_slots);
    auto& slot = probe(x.set_slots, hash, [&](std::uint32_t id) { return x.sets[id].words == ids; });
    if (slot.id != HashSlots::npos) return x.sets[slot.id];
    const auto set = static_cast<std::uint32_t>(x.sets.size());
    slot = {hash, set};
    ++x.set_slots.used;
    const std::size_t size = ids.size();
    if (x.sets_of_size.size() <= size) x.sets_of_size.resize(size + 1);
    ++x.sets_of_size[size];
    for (const std::uint32_t id : ids) {
        const std::uint64_t key = chain_key(id, size);
        reserve_one(x.chain_slots);
        auto& cs = probe(x.chain_slots, key, same_key);
        if (cs.id == HashSlots::npos) {
            cs = {key, static_cast<std::uint32_t>(x.chains.size())};
            ++x.chain_slots.used;
            x.chains.emplace_back();
        }
        auto& chain = x.chains[cs.id];
        x.places.push_back({set, chain.last});
        chain.last = static_cast<std::uint32_t>(x.places.size() - 1);
        chain.count += 1;
    }
    x.sets.push_back(RepeatIndex::Set{std::move(ids)});
    return x.sets.back();
}

void remember_said(ReplyState& r, std::string_view normalised, const dedup::WordSet& words) {
    r.said_normalised.insert(normalised);
    if (words.empty()) return;  // no set is similar to an empty one
    auto& set = index_set(r.repeats, words);
    set.said_block = std::min(set.said_block, r.say_blocks);
}

void remember_block(ReplyState& r, const dedup::WordSet& words) {
    if (!words.empty()) index_set(r.repeats, words).block = true;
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
        if (is_repeat(r, normalised, words.size(), known_ids(r.repeats, words))) continue;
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
