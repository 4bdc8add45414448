/*
 * Builds a diagnostic text of values, either on one line or in an indented layout. Strings are
 * quoted and escaped, numbers go through the shared formatters, and nested groups are framed by
 * open, item and close. A stack holds one flag per open group telling whether its first item is
 * still to come. So each open needs its matching close, and item must be called inside a group,
 * before the element it introduces.
 */
#include <mrm/json/debug.hpp>
#include <mrm/json/writer.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace mrm::json {

namespace {
// Printable as itself in a diagnostic text: not a control, format, surrogate,
// private-use, unassigned or separator character (the plain space excepted),
// and not a combining mark.
bool prints_as_itself(UChar32 c) {
    // The plain space belongs to U_SPACE_SEPARATOR too, so it must be accepted before the switch
    // rejects that category.
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            break;
    }
    return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void DebugSink::text(std::string_view s) {
    out_ += '"';
    auto const* b = reinterpret_cast<uint8_t const*>(s.data());
    auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        if (b[i] < 0x80) {
            char c = static_cast<char>(b[i++]);
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    // Inside the switch, continue resumes the enclosing while loop and so skips
                    // the general output below.
                    continue;
                case '\\':
                    out_ += "\\\\";
                    continue;
                case '\n':
                    out_ += "\\n";
                    continue;
                case '\r':
                    out_ += "\\r";
                    continue;
                case '\t':
                    out_ += "\\t";
                    continue;
                case '\0':
                    out_ += "\\0";
                    continue;
                default:
                    break;
            }
            if (c >= 0x20 && c < 0x7f) {
                out_ += c;
                continue;
            }
            out_ += "\\u{";
            if (c >= 0x10) out_ += kHex[(c >> 4) & 15];
            out_ += kHex[c & 15];
            out_ += '}';
            continue;
        }
        // U8_NEXT moves i past the sequence, so the start is kept to copy the original bytes
        // unchanged when the character is printable.
        int32_t start = i;
        UChar32 c;
        U8_NEXT(b, i, n, c);
        if (c < 0) {
            out_ += "\xEF\xBF\xBD";  // not UTF-8: shown as the replacement character
            continue;
        }
        if (prints_as_itself(c)) {
            out_.append(s.data() + start, static_cast<std::size_t>(i - start));
            continue;
        }
        char buf[16];
        int len = 0;
        for (auto v = static_cast<uint32_t>(c); v; v >>= 4) buf[len++] = kHex[v & 15];
        out_ += "\\u{";
        while (len) out_ += buf[--len];
        out_ += '}';
    }
    out_ += '"';
}

std::string debug_value_text(nlohmann::ordered_json const& v) {
    return to_json(v);
}

void mrm_json_debug(DebugSink& s, Error const& e) {
    s.raw("Error(");
    // Uses the bare text rather than message(), which would repeat the position that follows as
    // separate fields.
    s.text(e.text());
    if (e.has_position()) {
        s.raw(", line: ");
        s.u64(e.position().line);
        s.raw(", column: ");
        s.u64(e.position().column);
    }
    s.raw(")");
}

void DebugSink::u64(std::uint64_t v) {
    char buf[24];
    out_.append(buf, format_u64(v, buf));
}
void DebugSink::i64(std::int64_t v) {
    char buf[24];
    out_.append(buf, format_i64(v, buf));
}
void DebugSink::f32(float v) {
    char buf[kNumberBuf];
    out_.append(buf, format_debug_f32(v, buf));
}
void DebugSink::f64(double v) {
    char buf[kNumberBuf];
    out_.append(buf, format_debug_f64(v, buf));
}

void DebugSink::open(std::string_view opener) {
    // In the pretty layout the first item starts on a new line, so a space ending the opener would
    // be left trailing.
    if (pretty_ && opener.size() > 1 && opener.back() == ' ') opener.remove_suffix(1);
    out_ += opener;
    first_.push_back(true);
    ++indent_;
}

void DebugSink::item() {
    // The comma is written when the next item begins, so the last one gets none here; close adds
    // it in the pretty layout only.
    if (pretty_) {
        if (!first_.back()) out_ += ',';
        newline();
    } else if (!first_.back()) {
        out_ += ", ";
    }
    first_.back() = false;
}

void DebugSink::close(std::string_view closer) {
    // Lowered before the newline so that the closer lines up with the line that opened the group.
    // An empty group gets neither comma nor newline, so `[` and `]` join as `[]`.
    --indent_;
    bool empty = first_.back();
    first_.pop_back();
    if (pretty_) {
        if (!empty) {
            out_ += ',';
            newline();
        }
        if (!closer.empty() && closer.front() == ' ') closer.remove_prefix(1);
    }
    out_ += closer;
}

}  // namespace mrm::json
