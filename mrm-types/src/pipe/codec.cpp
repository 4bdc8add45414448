/*
 * Turns pipe messages into line-feed-terminated JSON lines and back. On the way out, encode
 * serialises, checks size and UTF-8, and adds the line feed. On the way in, raw bytes go to
 * LineSplitter::push, next_line is called until it has nothing more, and each line goes to
 * decode_line. The End value picks the rules of the receiving side, both for the line limit and
 * for whether a bad line is reported or dropped.
 */
#include <mrm/types/pipe/codec.hpp>

namespace mrm::types::pipe {

// size has two meanings: a byte count for TooLarge and milliseconds for TimedOut. LineTooLong
// carries no size, so its text names only the limit.
std::string PipeError::text() const {
    switch (kind) {
        case Kind::TooLarge:
            return "message too large (" + std::to_string(size) + " bytes > " +
                   std::to_string(kMaxMessageBytes) + ")";
        case Kind::Invalid:
            return "invalid message: " + detail;
        case Kind::Io:
            return "pipe i/o: " + detail;
        case Kind::LineTooLong:
            return "message exceeds " + std::to_string(kMaxMessageBytes) + " bytes";
        case Kind::NotUtf8:
            return "message is not valid UTF-8";
        case Kind::TimedOut:
            return "no message within " + std::to_string(size) + " ms";
    }
    return {};
}

namespace {

// The length of the well-formed sequence at p[0], or 0 with `bad` set to the length of its
// maximal ill-formed part (what one U+FFFD replaces).
std::size_t utf8_step(unsigned char const* p, std::size_t n, std::size_t& bad) noexcept {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4). Lead bytes 80 to C1 and F5 to FF match no branch and leave need
    // at 0. For ED A0 80 the second byte is above 9F, so only ED counts as bad.
    if (c >= 0xC2 && c <= 0xDF)
        need = 2;
    else if (c == 0xE0)
        need = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        need = 3;
    else if (c == 0xED)
        need = 3, hi = 0x9F;
    else if (c == 0xF0)
        need = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        need = 4;
    else if (c == 0xF4)
        need = 4, hi = 0x8F;
    // Starting at 1 keeps bad at 1 or more, so the lossy loop always moves forward. E2 82 41 stops
    // with k = 2: those two bytes are bad, and 41 is then read as a character of its own.
    std::size_t k = 1;
    while (need != 0 && k < need && k < n) {
        unsigned char d = p[k];
        if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
        ++k;
    }
    if (need != 0 && k == need) return need;
    bad = k;
    return 0;
}

std::string to_lossy_utf8(std::string_view s) {
    std::string out;
    // Only an estimate: one bad byte grows into a three-byte replacement.
    out.reserve(s.size());
    auto const* p = reinterpret_cast<unsigned char const*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_step(p + i, s.size() - i, bad);
        if (len != 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    auto const* p = reinterpret_cast<unsigned char const*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_step(p + i, s.size() - i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

template <class T>
std::expected<std::string, PipeError> encode(T const& m) {
    std::string text = ::mrm::json::to_json(m);
    // Measured before the line feed is added, so a text of exactly kMaxMessageBytes passes and its
    // line is one byte longer.
    if (text.size() > kMaxMessageBytes)
        return std::unexpected(PipeError{PipeError::Kind::TooLarge, text.size(), {}});
    // A peer refuses such a line anyway; a path with stray bytes is better refused here, named.
    if (!is_valid_utf8(text))
        return std::unexpected(PipeError{PipeError::Kind::Invalid, 0, "a string is not valid UTF-8"});
    text.push_back('\n');
    return text;
}

void strip_line_end(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

}  // namespace

std::expected<std::string, PipeError> encode_line(MrmToApp const& m) {
    return encode(m);
}
std::expected<std::string, PipeError> encode_line(AppToMrm const& m) {
    return encode(m);
}
std::expected<std::string, PipeError> encode_line(HookToApp const& m) {
    return encode(m);
}
std::expected<std::string, PipeError> encode_line(AppToHook const& m) {
    return encode(m);
}

void LineSplitter::push(std::string_view bytes) {
    if (failed_) return;
    // Lines already handed out are dropped here, once per push, not once per line. scan_ moves
    // back by the same amount so that it still points at the same byte.
    if (start_ > 0) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
    buf_.append(bytes);
}

// Returns nullopt when more bytes are needed and also after a failure. The line comes back without
// its line feed, though a carriage return before it stays.
std::optional<std::expected<std::string, PipeError>> LineSplitter::next_line() {
    if (failed_) return std::nullopt;
    // murmel allows kMaxLineBytes before the line feed, mrm kMaxLineBytes with it; an unfinished
    // line may hold kMaxLineBytes at either end.
    const std::size_t line_max = end_ == End::Application ? kMaxLineBytes : kMaxLineBytes - 1;
    auto lf = buf_.find('\n', scan_);
    if (lf == std::string::npos) {
        // Everything held has now been searched, so the next call looks only at newly pushed
        // bytes.
        scan_ = buf_.size();
        if (buf_.size() - start_ <= kMaxLineBytes) return std::nullopt;
    } else if (lf - start_ <= line_max) {
        std::string line = buf_.substr(start_, lf - start_);
        start_ = scan_ = lf + 1;
        return line;
    }
    // Failure is final: the error is returned once, after which push ignores its input and
    // next_line and finish return nothing.
    failed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    start_ = scan_ = 0;
    return std::expected<std::string, PipeError>(
        std::unexpected(PipeError{PipeError::Kind::LineTooLong, 0, {}}));
}

// For the end of the stream: returns what follows the last line taken. Call next_line until it is
// empty first, or complete lines still waiting come back inside this one string.
std::optional<std::string> LineSplitter::finish() {
    if (failed_ || start_ >= buf_.size()) return std::nullopt;
    std::string rest = buf_.substr(start_);
    buf_.clear();
    start_ = scan_ = 0;
    return rest;
}

// An empty optional means there is nothing to deliver, while the inner expected carries a message
// or an error. Only End::Application ever yields an error.
template <class T>
std::optional<std::expected<T, PipeError>> decode_line(End end, std::string line) {
    using Out = std::expected<T, PipeError>;
    if (end == End::Application) {
        strip_line_end(line);
        if (!is_valid_utf8(line)) return Out(std::unexpected(PipeError{PipeError::Kind::NotUtf8, 0, {}}));
        if (::mrm::json::trim_white_space(line).empty()) return std::nullopt;
        if (line.size() > kMaxMessageBytes)
            return Out(std::unexpected(PipeError{PipeError::Kind::TooLarge, line.size(), {}}));
        auto m = parse_message<T>(line);
        if (!m) return Out(std::unexpected(PipeError{PipeError::Kind::Invalid, 0, m.error().message()}));
        return Out(std::move(*m));
    }
    // The companion decodes lossily and drops every bad line without a word.
    std::string text = to_lossy_utf8(line);
    if (::mrm::json::trim_white_space(text).empty()) return std::nullopt;
    strip_line_end(text);
    // Measured after the replacement, so a line whose raw bytes fit can still go over the limit.
    if (text.size() > kMaxMessageBytes) return std::nullopt;
    auto m = parse_message<T>(text);
    if (!m) return std::nullopt;
    return Out(std::move(*m));
}

// The template body lives in this source file, so other sources can link only against the message
// types listed here.
template std::optional<std::expected<MrmToApp, PipeError>> decode_line(End, std::string);
template std::optional<std::expected<AppToMrm, PipeError>> decode_line(End, std::string);
template std::optional<std::expected<HookToApp, PipeError>> decode_line(End, std::string);
template std::optional<std::expected<AppToHook, PipeError>> decode_line(End, std::string);

}  // namespace mrm::types::pipe
