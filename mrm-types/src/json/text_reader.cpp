/*
 * Turns JSON into values through a pull interface with two sources: TextReader scans raw text, and
 * ValueReader walks a Value that is already built. A caller peeks at the kind of the next value,
 * calls the matching read or begin method, and steps through a container with next_element or
 * next_key until it reports the end. TextReader keeps a cursor i_, a scratch_ string that each
 * scanned string overwrites, a stack of frames and a depth budget, while ValueReader keeps a
 * current pointer and its own frames. Errors come back as results, and those TextReader makes
 * carry a line and column.
 */
#include <mrm/json/debug.hpp>
#include <mrm/json/number.hpp>
#include <mrm/json/reader.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace mrm::json {

namespace {

// Finds a member of an object being read by name: a linear search while the
// object is small, a hash index of names once it has kIndexFrom members, so
// that an object of many members reads in time linear in its size. The index
// is open addressing over the members' places and hashes: it copies no name
// and allocates nothing per member.
class MemberIndex {
  public:
    // The object's size at the time of the call decides: with 15 members find scans the names,
    // with 16 it first indexes all of them and then probes.
    static constexpr std::size_t kIndexFrom = 16;

    // The place of the first member called name, or npos.
    std::size_t find(Value::object_t const& obj, std::string_view name) {
        if (obj.size() < kIndexFrom) {
            for (std::size_t i = 0; i < obj.size(); ++i)
                if (obj.begin()[static_cast<std::ptrdiff_t>(i)].first == name) return i;
            return npos;
        }
        // Members added since the last call are indexed now, so one MemberIndex must serve one
        // object only. Slots hold places rather than pointers, and so stay right when the object's
        // storage moves as it grows.
        catch_up(obj);
        const std::size_t h = hash(name);
        const std::size_t mask = slots_.size() - 1;
        // The loop ends because a free slot exists: the table is at most half full. The mask wraps
        // the probe from the last slot to the first.
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.at == npos) return npos;
            // An equal hash is only a hint, since two names can share one; the name itself
            // decides.
            if (s.hash == h && obj.begin()[static_cast<std::ptrdiff_t>(s.at)].first == name) return s.at;
        }
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    // The hash is kept so that grow can place a slot again without going back to the name.
    struct Slot {
        std::size_t hash = 0;
        std::size_t at = npos;  // the member's place; npos when free
    };
    static std::size_t hash(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }
    // The object only grows at its end, and never holds a name twice.
    void catch_up(Value::object_t const& obj) {
        for (; indexed_ < obj.size(); ++indexed_) {
            // Growing before placing keeps the table at most half full: the 33rd member asks for
            // 66 slots, so a table of 64 becomes 128 first. The very first member finds no slots
            // at all and also comes through here.
            if (2 * (indexed_ + 1) > slots_.size()) grow();
            place(Slot{hash(obj.begin()[static_cast<std::ptrdiff_t>(indexed_)].first), indexed_});
        }
    }
    void grow() {
        // Starts at 64 slots and doubles from there, so the size stays a power of two, which the
        // masks in find and place depend on.
        std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
        // After the swap slots_ is the new, free table and old holds the entries to move over.
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.at != npos) place(s);
    }
    void place(Slot s) {
        // With 64 slots a hash of 130 starts at slot 2 (130 & 63) and moves up until a slot is
        // free. Equal names are not looked for, so the caller must not add one twice.
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = s.hash & mask;
        while (slots_[i].at != npos) i = (i + 1) & mask;
        slots_[i] = s;
    }
    std::vector<Slot> slots_;  // a power of two in size, at most half full
    // Members before this place are already in slots_. They are not indexed again, so they must
    // not be removed, moved or renamed.
    std::size_t indexed_ = 0;
};

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when the
// bytes there start no valid sequence.
std::size_t utf8_seq(unsigned char const* p, std::size_t n) {
    // Reads the first byte without a test, so n must be at least 1.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    // Range allowed for the second byte. Four lead bytes narrow it; later bytes take the full 80
    // to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to the last branch,
    // as do stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c == 0xE0) {
        len = 3;
        // E0 followed by 80 to 9F would spell a code point below U+0800 in three bytes, an
        // overlong form.
        lo = 0xA0;
    } else if (c == 0xED) {
        len = 3;
        // ED followed by A0 to BF would spell a surrogate, U+D800 to U+DFFF, which UTF-8 does not
        // allow.
        hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF)
        len = 3;
    else if (c == 0xF0) {
        len = 4;
        // F0 followed by 80 to 8F would be an overlong form of a code point below U+10000.
        lo = 0x90;
    } else if (c == 0xF4) {
        len = 4;
        // F4 followed by 90 or more would go past U+10FFFF, the last code point.
        hi = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3)
        len = 4;
    else
        return 0;
    // The length is tested before the byte is read, here and in the loop, so a sequence cut off by
    // the end of the text gives 0 without reading past it.
    if (n < 2 || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (n <= k || p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

// Bytes to drop as one replaced unit: the maximal subpart of a bad sequence.
std::size_t utf8_bad_len(unsigned char const* p, std::size_t n) {
    // Meant for bytes that utf8_seq has refused. The lead byte ranges below repeat those of
    // utf8_seq and must change together with them.
    unsigned char c = p[0];
    std::size_t want;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        want = 2;
    else if (c == 0xE0) {
        want = 3;
        lo = 0xA0;
    } else if (c == 0xED) {
        want = 3;
        hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF)
        want = 3;
    else if (c == 0xF0) {
        want = 4;
        lo = 0x90;
    } else if (c == 0xF4) {
        want = 4;
        hi = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3)
        want = 4;
    else
        return 1;
    // Counts the lead byte and the continuation bytes that still fit. E2 82 41 gives 2, so 41 is
    // then read as a plain A; ED A0 80 gives 1, because A0 may not follow ED, and the two bytes
    // left are each replaced on their own.
    std::size_t k = 1;
    if (k < n && p[k] >= lo && p[k] <= hi) {
        ++k;
        while (k < want && k < n && p[k] >= 0x80 && p[k] <= 0xBF) ++k;
    }
    return k;
}

// Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. It does not check cp, so
// scan_string has to keep lone surrogates away from it.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// U+FFFD in UTF-8, written for bad bytes and lone surrogates when opts_.lossy_utf8 is set.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// ---- kind words -------------------------------------------------------------

std::string kind_word(Number const& n) {
    // The kind says which of u, i and f holds the number; the other two are not read.
    switch (n.kind) {
        case Number::U64:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::I64:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::F64:
            return "floating point `" + format_plain_f64(n.f) + "`";
    }
    return {};
}

std::string kind_word_string(std::string_view s) {
    std::string out = "string ";
    DebugSink sink(out);
    sink.text(s);
    return out;
}

std::string kind_word(Value const& v) {
    using T = Value::value_t;
    switch (v.type()) {
        // A discarded value is worded as null, which agrees with ValueReader::peek.
        case T::null:
        case T::discarded:
            return "null";
        case T::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_unsigned:
            return kind_word(Number{.kind = Number::U64, .u = v.get<std::uint64_t>()});
        case T::number_integer: {
            auto i = v.get<std::int64_t>();
            if (i >= 0) return kind_word(Number{.kind = Number::U64, .u = static_cast<std::uint64_t>(i)});
            return kind_word(Number{.kind = Number::I64, .i = i});
        }
        case T::number_float:
            return kind_word(Number{.kind = Number::F64, .f = v.get<double>()});
        case T::string:
            return kind_word_string(v.get_ref<std::string const&>());
        case T::array:
        case T::binary:
            return "sequence";
        case T::object:
            return "map";
    }
    return {};
}

namespace detail {

Result<std::size_t> lookup_variant(NameTable const& names, std::string_view name) {
    int i = names.find_de(name);
    // A negative index means the name is not in the table; any other is the variant's number.
    if (i >= 0) return static_cast<std::size_t>(i);
    // The names are gathered on the error path only, so a successful lookup allocates nothing
    // here.
    std::vector<std::string_view> list(names.de.begin(), names.de.end());
    return std::unexpected(Error::unknown_variant(name, expected_list(list.data(), list.size())));
}

std::string struct_expectation(std::string_view name) {
    return "struct " + std::string(name);
}

// With the name Point, n of 2 and tuple set this gives "tuple struct Point with 2 elements". Just
// n of 1 takes the singular, so 0 reads "0 elements".
std::string struct_len_expectation(std::string_view name, std::size_t n, bool tuple) {
    std::string out = tuple ? "tuple struct " : "struct ";
    out.append(name).append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
    return out;
}

}  // namespace detail

// ---- TextReader -------------------------------------------------------------

Position TextReader::pos_of(std::size_t idx) const noexcept {
    // An index past the end is treated as the end of the text.
    idx = std::min(idx, s_.size());
    Position p{1, 0};
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < idx; ++k)
        if (s_[k] == '\n') {
            ++p.line;
            line_start = k + 1;
        }
    p.column = idx - line_start;
    return p;
}

// For errors about bytes already consumed: the column counts everything up to i_, so a caller that
// wants the offending byte included must step over it first.
Error TextReader::err(ErrorKind k, std::string_view text) const {
    return Error(k, std::string(text)).at(pos_of(i_));
}

Error TextReader::peek_err(ErrorKind k, std::string_view text) const {
    return Error(k, std::string(text)).at(pos_of(std::min(i_ + 1, s_.size())));
}

Error TextReader::positioned_error(Error e) const {
    // A position set earlier wins, so an error found deep inside keeps its own place.
    if (e.has_position()) return e;
    return std::move(e).at(pos_of(i_));
}

bool TextReader::skip_ws() noexcept {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    // True means that s_[i_] can be read; callers index it without a further test.
    return i_ < s_.size();
}

// Skips white space but leaves the value's first byte unread. The read and begin methods expect i_
// to stand on that byte and skip nothing themselves, so peek comes before them.
Result<Peek> TextReader::peek() {
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing a value"));
    switch (s_[i_]) {
        // One byte settles the kind, and the rest is checked when the value is read: "nul" peeks
        // as Null and then fails in read_null with an Eof error.
        case 'n':
            return Peek::Null;
        case 't':
        case 'f':
            return Peek::Bool;
        case '"':
            return Peek::String;
        case '[':
            return Peek::Array;
        case '{':
            return Peek::Object;
        default:
            if (s_[i_] == '-' || is_digit(s_[i_])) return Peek::Number;
            return std::unexpected(peek_err(ErrorKind::Syntax, "expected value"));
    }
}

Result<void> TextReader::ident(std::string_view rest) {
    // The caller has consumed the word's first letter. What follows the word is not looked at
    // here: in "nullx" the x is left for the next step, such as finish, to refuse.
    for (char c : rest) {
        if (i_ >= s_.size()) return std::unexpected(err(ErrorKind::Eof, "EOF while parsing a value"));
        // The byte is consumed even when it does not match, so that err counts it in the column.
        if (s_[i_++] != c) return std::unexpected(err(ErrorKind::Syntax, "expected ident"));
    }
    return {};
}

Result<void> TextReader::read_null() {
    ++i_;
    return ident("ull");
}

Result<bool> TextReader::read_bool() {
    // Anything but t is taken for the start of false, so this may be called only after peek has
    // said Bool.
    if (s_[i_++] == 't') {
        if (auto r = ident("rue"); !r) return std::unexpected(std::move(r.error()));
        return true;
    }
    if (auto r = ident("alse"); !r) return std::unexpected(std::move(r.error()));
    return false;
}

Result<Number> TextReader::read_number() {
    return scan_number();
}

Result<Number> TextReader::scan_number() {
    // start includes the minus sign, for the float conversion; int_start leaves it out, because
    // from_chars accepts no sign for an unsigned type.
    std::size_t start = i_;
    bool neg = s_[i_] == '-';
    if (neg) ++i_;
    if (i_ >= s_.size()) return std::unexpected(err(ErrorKind::Eof, "EOF while parsing a value"));
    std::size_t int_start = i_;
    // A leading zero must be the whole integer part: 0 and 0.5 pass, 01 is refused at the 1.
    if (s_[i_] == '0') {
        ++i_;
        if (i_ < s_.size() && is_digit(s_[i_]))
            return std::unexpected(peek_err(ErrorKind::Syntax, "invalid number"));
    } else if (is_digit(s_[i_])) {
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
        ++i_;
        return std::unexpected(err(ErrorKind::Syntax, "invalid number"));
    }
    std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (i_ >= s_.size()) return std::unexpected(err(ErrorKind::Eof, "EOF while parsing a value"));
        // At least one digit must follow the point, so "1." is an Eof error and "1.x" a Syntax
        // error.
        if (!is_digit(s_[i_])) return std::unexpected(peek_err(ErrorKind::Syntax, "invalid number"));
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        is_float = true;
    }
    // An exponent makes the number a float even if its value is whole: 1e2 is F64, not U64.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= s_.size()) return std::unexpected(err(ErrorKind::Eof, "EOF while parsing a value"));
        if (!is_digit(s_[i_])) return std::unexpected(peek_err(ErrorKind::Syntax, "invalid number"));
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        is_float = true;
    }
    if (!is_float) {
        // Integers are converted without going through a double, which would round those above
        // 2^53.
        std::uint64_t u = 0;
        auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, u);
        if (r.ec == std::errc{}) {
            if (!neg) return Number{.kind = Number::U64, .u = u};
            // Integers have no negative zero, so -0 becomes a float to keep its sign.
            if (u == 0) return Number{.kind = Number::F64, .f = -0.0};
            // The magnitude may reach 2^63, one more than the largest signed value. Negating while
            // still unsigned lets -9223372036854775808 come out exactly, with no signed overflow;
            // anything lower goes on to the float conversion.
            if (u <= (std::uint64_t{1} << 63))
                return Number{.kind = Number::I64, .i = static_cast<std::int64_t>(0 - u)};
        }
        // Too large for 64 bits: read as a float, as other JSON readers do.
    }
    double d = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
    // from_chars gives this code both for too large and for too small numbers and leaves d unset,
    // so strtod has to tell them apart: 1e400 becomes HUGE_VAL and is refused, 1e-400 becomes zero
    // and is accepted.
    if (r.ec == std::errc::result_out_of_range) {
        // strtod needs a terminating null, which a slice of s_ does not have.
        std::string copy(s_.substr(start, i_ - start));
        d = std::strtod(copy.c_str(), nullptr);
        if (d == HUGE_VAL || d == -HUGE_VAL)
            return std::unexpected(err(ErrorKind::Syntax, "number out of range"));
    } else if (r.ec != std::errc{}) {
        return std::unexpected(err(ErrorKind::Syntax, "invalid number"));
    }
    return Number{.kind = Number::F64, .f = d};
}

// Scans the string at s_[i_] == '"' into scratch_ (escapes decoded).
Result<void> TextReader::scan_string() {
    ++i_;
    // Each scan reuses the same buffer, so views handed out by read_string, next_key and
    // variant_key no longer hold their text after this.
    scratch_.clear();
    auto const* b = reinterpret_cast<unsigned char const*>(s_.data());
    std::size_t n = s_.size();
    for (;;) {
        // run marks the start of bytes that can be copied as they are; they are appended in one
        // piece when an escape, a bad byte or the end of the string interrupts them.
        std::size_t run = i_;
        while (i_ < n) {
            unsigned char c = b[i_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c < 0x80) {
                ++i_;
                continue;
            }
            std::size_t len = utf8_seq(b + i_, n - i_);
            if (len) {
                i_ += len;
                continue;
            }
            // The good bytes go out before the replacement to keep the order, and run restarts
            // behind the bad bytes so that none are copied twice or let through.
            scratch_.append(s_.data() + run, i_ - run);
            if (!opts_.lossy_utf8) {
                // Stepping over one byte makes the reported column include the bad byte.
                ++i_;
                return std::unexpected(err(ErrorKind::Syntax, "invalid unicode code point"));
            }
            i_ += utf8_bad_len(b + i_, n - i_);
            scratch_ += kReplacement;
            run = i_;
        }
        scratch_.append(s_.data() + run, i_ - run);
        if (i_ >= n) return std::unexpected(err(ErrorKind::Eof, "EOF while parsing a string"));
        // The scan stopped at a quote, a backslash or a control byte; it is consumed here so that
        // an error counts it.
        unsigned char c = b[i_++];
        if (c == '"') return {};
        if (c < 0x20)
            return std::unexpected(
                err(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
        // An escape.
        if (i_ >= n) return std::unexpected(err(ErrorKind::Eof, "EOF while parsing a string"));
        char e = s_[i_++];
        switch (e) {
            case '"':
                scratch_ += '"';
                break;
            case '\\':
                scratch_ += '\\';
                break;
            case '/':
                scratch_ += '/';
                break;
            case 'b':
                scratch_ += '\b';
                break;
            case 'f':
                scratch_ += '\f';
                break;
            case 'n':
                scratch_ += '\n';
                break;
            case 'r':
                scratch_ += '\r';
                break;
            case 't':
                scratch_ += '\t';
                break;
            case 'u': {
                // Reads four hex digits, in either case, and leaves i_ behind them. Each digit
                // shifts the earlier ones up by four bits.
                auto hex4 = [&]() -> Result<std::uint32_t> {
                    std::uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (i_ >= n)
                            return std::unexpected(err(ErrorKind::Eof, "EOF while parsing a string"));
                        char h = s_[i_++];
                        v <<= 4;
                        if (h >= '0' && h <= '9')
                            v |= static_cast<std::uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            v |= static_cast<std::uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            v |= static_cast<std::uint32_t>(h - 'A' + 10);
                        else
                            return std::unexpected(err(ErrorKind::Syntax, "invalid escape"));
                    }
                    return v;
                };
                auto cp = hex4();
                if (!cp) return std::unexpected(std::move(cp.error()));
                std::uint32_t v = *cp;
                // A low surrogate is valid only as the second half of a pair, and the branch below
                // consumes such a half itself, so one seen here stands alone.
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    if (!opts_.lossy_utf8)
                        return std::unexpected(
                            err(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
                    scratch_ += kReplacement;
                } else if (v >= 0xD800 && v <= 0xDBFF) {
                    // A high surrogate counts only with another u escape directly behind it;
                    // testing i_ + 1 keeps both reads inside the text.
                    if (i_ + 1 < n && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                        // Remembers where the second escape begins, so that lossy mode can go back
                        // to it: for D83D followed by 0041 the first half is replaced and the
                        // second is then read again as the letter A.
                        std::size_t save = i_;
                        i_ += 2;
                        auto lo = hex4();
                        if (!lo) return std::unexpected(std::move(lo.error()));
                        if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
                            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                            // 0x200 = 0x1F600.
                            append_utf8(scratch_, 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00));
                        } else if (!opts_.lossy_utf8) {
                            return std::unexpected(
                                err(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
                        } else {
                            scratch_ += kReplacement;
                            i_ = save;  // the second escape stands on its own
                        }
                    } else if (!opts_.lossy_utf8) {
                        return std::unexpected(err(ErrorKind::Syntax, "unexpected end of hex escape"));
                    } else {
                        scratch_ += kReplacement;
                    }
                } else {
                    append_utf8(scratch_, v);
                }
                break;
            }
            default:
                return std::unexpected(err(ErrorKind::Syntax, "invalid escape"));
        }
    }
}

Result<std::string_view> TextReader::read_string() {
    if (auto r = scan_string(); !r) return std::unexpected(std::move(r.error()));
    // This is the shared buffer and not a copy, so a caller that keeps the text must copy it
    // before the next string or key is scanned.
    return std::string_view(scratch_);
}

Result<void> TextReader::enter() {
    // The budget must stay above zero: a depth_left_ of 3 allows two open containers and refuses
    // the third. On refusal the count is restored at once, because no frame is pushed whose end
    // would give it back.
    if (--depth_left_ == 0) {
        ++depth_left_;
        return std::unexpected(peek_err(ErrorKind::Depth, "recursion limit exceeded"));
    }
    return {};
}

Result<void> TextReader::begin_array() {
    // The depth test comes before anything is consumed or pushed, so a refusal leaves the cursor
    // and frames_ as they were.
    if (auto r = enter(); !r) return r;
    ++i_;
    frames_.push_back({true});
    return {};
}

// Call it before each element and read that element completely before the next call. It needs the
// frame that begin_array pushed.
Result<bool> TextReader::next_element() {
    bool first = frames_.back().first;
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing a list"));
    char c = s_[i_];
    if (c == ']') {
        // Undoes begin_array in full: the bracket is consumed, and the frame and the depth level
        // are given back together. Losing either step would put the enclosing container out of
        // balance.
        ++i_;
        frames_.pop_back();
        ++depth_left_;
        return false;
    }
    if (!first) {
        // No comma is due before the first element; after that "[1 2]" is refused at the 2.
        if (c != ',') return std::unexpected(peek_err(ErrorKind::Syntax, "expected `,` or `]`"));
        ++i_;
        if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing a value"));
        // Without this test "[1,]" would report another element and fail only when that element is
        // read.
        if (s_[i_] == ']') return std::unexpected(peek_err(ErrorKind::Syntax, "trailing comma"));
    }
    frames_.back().first = false;
    return true;
}

Result<void> TextReader::begin_object() {
    if (auto r = enter(); !r) return r;
    ++i_;
    frames_.push_back({true});
    return {};
}

// Delivers a key with its colon already consumed, so the value comes next. An empty optional means
// the object has ended, which differs from an empty key.
Result<std::optional<std::string_view>> TextReader::next_key() {
    bool first = frames_.back().first;
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing an object"));
    char c = s_[i_];
    if (c == '}') {
        ++i_;
        frames_.pop_back();
        ++depth_left_;
        return std::optional<std::string_view>{};
    }
    if (!first) {
        if (c != ',') return std::unexpected(peek_err(ErrorKind::Syntax, "expected `,` or `}`"));
        ++i_;
        if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing a value"));
        if (s_[i_] == '}') return std::unexpected(peek_err(ErrorKind::Syntax, "trailing comma"));
    }
    frames_.back().first = false;
    // Reads the text again instead of using c, which still holds the comma when one was passed.
    if (s_[i_] != '"') return std::unexpected(peek_err(ErrorKind::Syntax, "key must be a string"));
    if (auto r = scan_string(); !r) return std::unexpected(std::move(r.error()));
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing an object"));
    if (s_[i_] != ':') return std::unexpected(peek_err(ErrorKind::Syntax, "expected `:`"));
    ++i_;
    // The key lives in scratch_, and a string inside its value overwrites it; read_into and
    // read_object_unique therefore use and copy the key before they read the value.
    return std::optional<std::string_view>(std::string_view(scratch_));
}

// Reads an object's first key but leaves the colon, so the name can be looked up first. The order
// is begin_object, variant_key, expect_colon_in_object, the value, then
// expect_object_end_after_variant.
Result<std::string_view> TextReader::variant_key() {
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing an object"));
    if (s_[i_] == '}') return std::unexpected(err(ErrorKind::Syntax, "expected value"));
    if (s_[i_] != '"') return std::unexpected(peek_err(ErrorKind::Syntax, "key must be a string"));
    // Marks the first member as taken, so a next_key call on this frame would ask for a comma.
    frames_.back().first = false;
    return read_string();
}

Result<void> TextReader::expect_colon_in_object() {
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing an object"));
    if (s_[i_] != ':') return std::unexpected(peek_err(ErrorKind::Syntax, "expected `:`"));
    ++i_;
    return {};
}

Result<void> TextReader::expect_object_end_after_variant() {
    if (!skip_ws()) return std::unexpected(peek_err(ErrorKind::Eof, "EOF while parsing an object"));
    if (s_[i_] != '}') return std::unexpected(err(ErrorKind::Syntax, "expected value"));
    // Closes the object as next_key would, giving back frame and depth. A second member is refused
    // above, since its comma is not the closing brace.
    ++i_;
    frames_.pop_back();
    ++depth_left_;
    return {};
}

Result<void> TextReader::skip_value() {
    // Skipping still checks the syntax fully, strings and numbers included, because it runs the
    // same scanners and steps as reading. The depth budget bounds the recursion.
    auto p = peek();
    if (!p) return std::unexpected(std::move(p.error()));
    switch (*p) {
        case Peek::Null:
            return read_null();
        case Peek::Bool: {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            return {};
        }
        case Peek::Number: {
            auto n = scan_number();
            if (!n) return std::unexpected(std::move(n.error()));
            return {};
        }
        case Peek::String:
            return scan_string();
        case Peek::Array: {
            if (auto r = begin_array(); !r) return r;
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
        case Peek::Object: {
            if (auto r = begin_object(); !r) return r;
            for (;;) {
                auto k = next_key();
                if (!k) return std::unexpected(std::move(k.error()));
                if (!*k) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
    }
    return {};
}

Result<Value> TextReader::read_value() {
    Value out;
    if (auto r = read_into(out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Expects i_ to stand on the opening brace, as it does not peek. Only this object's own names must
// be unique: nested objects go through read_into, where a repeated name is accepted.
Result<Value> TextReader::read_object_unique() {
    if (auto r = begin_object(); !r) return std::unexpected(std::move(r.error()));
    Value out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    MemberIndex names;
    for (;;) {
        auto k = next_key();
        if (!k) return std::unexpected(std::move(k.error()));
        if (!*k) return out;
        // The repeat is refused before its value is read, so the position lies just behind its
        // colon: column 11 in {"a":1,"a":2}.
        if (names.find(obj, **k) != MemberIndex::npos)
            return std::unexpected(positioned_error(Error::duplicate_field(**k)));
        // The name is copied while scratch_ still holds it. The member starts out null and is
        // filled in place; obj does not grow during that nested read, so the reference to its last
        // member stays valid.
        obj.emplace_back(std::string(**k), Value());
        if (auto r = read_into(obj.back().second); !r) return std::unexpected(std::move(r.error()));
    }
}

// Builds the value in place: no intermediate copies of nested values.
Result<void> TextReader::read_into(Value& out) {
    // A failure can leave out partly built; read_value and read_object_unique then return the
    // error and drop it.
    auto p = peek();
    if (!p) return std::unexpected(std::move(p.error()));
    switch (*p) {
        case Peek::Null:
            out = nullptr;
            return read_null();
        case Peek::Bool: {
            auto b = read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            out = *b;
            return {};
        }
        case Peek::Number: {
            auto n = scan_number();
            if (!n) return std::unexpected(std::move(n.error()));
            // The number's kind carries over to the stored type: 5 is kept unsigned, -5 signed and
            // 5.0 as a float.
            if (n->kind == Number::U64)
                out = n->u;
            else if (n->kind == Number::I64)
                out = n->i;
            else
                out = n->f;
            return {};
        }
        case Peek::String: {
            if (auto r = scan_string(); !r) return r;
            out = scratch_;
            return {};
        }
        case Peek::Array: {
            if (auto r = begin_array(); !r) return r;
            out = Value::array();
            auto& arr = out.get_ref<Value::array_t&>();
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                // The element is added first and then filled. The array does not grow again until
                // that read returns, so the reference from back() holds.
                arr.emplace_back();
                if (auto r = read_into(arr.back()); !r) return r;
            }
        }
        case Peek::Object: {
            if (auto r = begin_object(); !r) return r;
            out = Value::object();
            auto& obj = out.get_ref<Value::object_t&>();
            // Each object has its own index, and a repeat reuses the member found, so the index's
            // rule that no name occurs twice holds: {"a":1,"b":2,"a":3} gives a with 3, then b
            // with 2.
            MemberIndex names;
            for (;;) {
                auto k = next_key();
                if (!k) return std::unexpected(std::move(k.error()));
                if (!*k) return {};
                // A repeated name keeps its first place and takes the last value.
                Value* slot = nullptr;
                if (const auto at = names.find(obj, **k); at != MemberIndex::npos)
                    slot = &obj.begin()[static_cast<std::ptrdiff_t>(at)].second;
                if (!slot) {
                    obj.emplace_back(std::string(**k), Value());
                    slot = &obj.back().second;
                }
                // A reused slot still holds the earlier value. Every successful branch of
                // read_into assigns out anew, so nothing is merged from it.
                if (auto r = read_into(*slot); !r) return r;
            }
        }
    }
    return {};
}

Error TextReader::invalid_type(std::string_view expected) {
    // A scalar is read in full, so the error names its value and lies behind it. If the value is
    // itself malformed, that error is returned instead of the type mismatch. Arrays and objects
    // are only named and stay unread.
    auto p = peek();
    if (!p) return std::move(p.error());
    std::string found;
    switch (*p) {
        case Peek::Null:
            if (auto r = read_null(); !r) return std::move(r.error());
            found = "null";
            break;
        case Peek::Bool: {
            auto b = read_bool();
            if (!b) return std::move(b.error());
            found = *b ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Peek::Number: {
            auto n = scan_number();
            if (!n) return std::move(n.error());
            found = kind_word(*n);
            break;
        }
        case Peek::String:
            if (auto r = scan_string(); !r) return std::move(r.error());
            found = kind_word_string(scratch_);
            break;
        case Peek::Array:
            found = "sequence";
            break;
        case Peek::Object:
            found = "map";
            break;
    }
    return Error::invalid_type(found, expected).at(pos_of(i_));
}

Result<void> TextReader::end_array() {
    // For callers that have taken all the elements they want: next_element consumes the bracket
    // and closes the frame, and one more element is an error.
    auto more = next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(peek_err(ErrorKind::Syntax, "trailing characters"));
    return {};
}

Result<void> TextReader::finish() {
    // Only white space may follow the value, so "1 2" is refused here even though reading the 1
    // succeeded.
    if (skip_ws()) return std::unexpected(peek_err(ErrorKind::Syntax, "trailing characters"));
    return {};
}

Result<Value> parse(std::string_view text, TextOptions opts) {
    TextReader r(text, opts);
    auto v = r.read_value();
    if (!v) return v;
    if (auto e = r.finish(); !e) return std::unexpected(std::move(e.error()));
    return v;
}

// ---- ValueReader ------------------------------------------------------------

Result<Peek> ValueReader::peek() {
    using T = Value::value_t;
    // No path here fails or moves cur_, so peek can be called repeatedly.
    switch (cur_->type()) {
        case T::null:
        case T::discarded:
            return Peek::Null;
        case T::boolean:
            return Peek::Bool;
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float:
            return Peek::Number;
        case T::string:
            return Peek::String;
        case T::array:
        case T::binary:
            return Peek::Array;
        case T::object:
            return Peek::Object;
    }
    return Peek::Null;
}

Result<Number> ValueReader::read_number() {
    using T = Value::value_t;
    switch (cur_->type()) {
        case T::number_unsigned:
            return Number{.kind = Number::U64, .u = cur_->get<std::uint64_t>()};
        case T::number_integer: {
            auto i = cur_->get<std::int64_t>();
            // A signed value that is not negative is handed out as U64, the kind TextReader gives
            // the same number, so callers need not care which source it came from.
            if (i >= 0) return Number{.kind = Number::U64, .u = static_cast<std::uint64_t>(i)};
            return Number{.kind = Number::I64, .i = i};
        }
        default:
            // Everything else is taken for a float, so peek must have said Number first.
            return Number{.kind = Number::F64, .f = cur_->get<double>()};
    }
}

Result<void> ValueReader::begin_array() {
    if (!cur_->is_array()) return std::unexpected(invalid_type("a sequence"));
    // The frame holds the array and the index of its next element; the iterator is left at its
    // default, since only objects use it.
    frames_.push_back({cur_, 0, {}});
    return {};
}

Result<bool> ValueReader::next_element() {
    auto& f = frames_.back();
    if (f.index < f.container->size()) {
        // cur_ moves to the element, so the next read or begin call acts on it, and the index
        // already points past it.
        cur_ = &(*f.container)[f.index++];
        return true;
    }
    // f refers into frames_ and is gone after pop_back, so the container is taken from it first.
    // cur_ then stands on the finished array again.
    cur_ = f.container;
    frames_.pop_back();
    return false;
}

Result<void> ValueReader::begin_object() {
    // The kind is not tested here, unlike in begin_array, so the caller must have peeked an
    // Object.
    frames_.push_back({cur_, 0, cur_->begin()});
    return {};
}

Result<std::optional<std::string_view>> ValueReader::next_key() {
    auto& f = frames_.back();
    if (f.it != f.container->end()) {
        std::string_view k = f.it.key();
        // cur_ takes the member's value before the iterator moves on, so the value can be read
        // right after this call or simply passed over.
        cur_ = &f.it.value();
        ++f.it;
        return std::optional<std::string_view>(k);
    }
    cur_ = f.container;
    frames_.pop_back();
    return std::optional<std::string_view>{};
}

Error ValueReader::invalid_type(std::string_view expected) const {
    // Names the value cur_ stands on. No position is set here, unlike in TextReader::invalid_type.
    return Error::invalid_type(kind_word(*cur_), expected);
}

}  // namespace mrm::json
