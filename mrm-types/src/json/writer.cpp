/*
 * Appends JSON text to the writer's output string. The number methods share one pattern:
 * before_value(), format into a stack buffer, append, then set need_comma_ so that a following key
 * starts with a comma. The key methods set after_key_ instead, because a value has to come next.
 * value() walks an ordered_json tree recursively and emits it through these same methods.
 */
#include <mrm/json/writer.hpp>

#include <array>

namespace mrm::json {

namespace {
// Bytes from 0x80 up stay false, so multi-byte UTF-8 sequences are copied through unchanged.
constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

// Copies unescaped stretches in one append; run is the start of the bytes not yet copied. For a"b
// the quote at i = 1 flushes a, sets run to 2 and writes its escape, and the append after the loop
// adds b.
void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A plain char may be signed, and a byte such as 0xC3 would then become a bad table index.
        auto c = static_cast<unsigned char>(s[i]);
        if (!kNeedsEscape[c]) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char e[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
                out.append(e, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, format_u64(v, buf));
    need_comma_ = true;
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, format_i64(v, buf));
    need_comma_ = true;
}

void Writer::f32(float v) {
    before_value();
    char buf[kNumberBuf];
    out_.append(buf, format_json_f32(v, buf));
    need_comma_ = true;
}

void Writer::f64(double v) {
    before_value();
    char buf[kNumberBuf];
    out_.append(buf, format_json_f64(v, buf));
    need_comma_ = true;
}

void Writer::key(std::string_view name) {
    if (need_comma_) out_ += ',';
    if (pretty_) newline();
    append_escaped(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

// Appended as it stands, so the caller must supply the quotes and any escaping.
void Writer::quoted_key(std::string_view quoted) {
    if (need_comma_) out_ += ',';
    if (pretty_) newline();
    out_ += quoted;
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::value(nlohmann::ordered_json const& v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            null();
            break;
        case T::boolean:
            boolean(v.get<bool>());
            break;
        case T::number_integer:
            i64(v.get<std::int64_t>());
            break;
        case T::number_unsigned:
            u64(v.get<std::uint64_t>());
            break;
        case T::number_float:
            f64(v.get<double>());
            break;
        case T::string:
            string(v.get_ref<std::string const&>());
            break;
        case T::array:
            begin_array();
            for (auto const& e : v) value(e);
            end_array();
            break;
        case T::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            end_object();
            break;
        case T::binary:
            // JSON has no binary type, so the bytes become an array of numbers: 0xFF is written as
            // 255.
            begin_array();
            for (auto b : v.get_binary()) u64(b);
            end_array();
            break;
    }
}

}  // namespace mrm::json
