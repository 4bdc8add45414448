/*
 * Turns a byte stream cut at arbitrary points into server-sent events. feed() splits each chunk
 * into lines, carries an unfinished one over in pending_ and hands complete ones to line(), which
 * gathers fields until a blank line pushes an event to out. Errors are final: once failed_ is set,
 * later calls are refused, though events already in out stay there. One parser serves one stream.
 */
#include "mrm/net/sse.hpp"

namespace mrm::net {

std::expected<void, std::string> SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) {
    if (failed_) return std::unexpected(std::string("event stream already failed"));
    if (!started_) {
        // The byte-order mark may itself arrive split: hold up to three bytes until it is decided.
        static constexpr std::string_view kBom = "\xEF\xBB\xBF";
        pending_.append(chunk);
        if (pending_.size() < kBom.size() && kBom.starts_with(pending_)) return {};
        started_ = true;
        // Moved out first, because the nested call uses pending_ for its own unfinished line.
        std::string held = std::move(pending_);
        pending_.clear();
        std::string_view rest = held;
        if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
        return feed(rest, out);
    }
    std::size_t i = 0;
    if (after_cr_ && !chunk.empty() && chunk[0] == '\n') i = 1;  // the LF of a CRLF split across chunks
    after_cr_ = false;
    while (i < chunk.size()) {
        const std::size_t end = chunk.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            if (pending_.size() + (chunk.size() - i) > max_) {
                failed_ = true;
                return std::unexpected(std::string("event stream line too long"));
            }
            pending_.append(chunk.substr(i));
            break;
        }
        std::string_view l = chunk.substr(i, end - i);
        if (!pending_.empty()) {
            if (pending_.size() + l.size() > max_) {
                failed_ = true;
                return std::unexpected(std::string("event stream line too long"));
            }
            pending_.append(l);
            // From here l views pending_, which must stay untouched until line() has returned.
            l = pending_;
        }
        auto r = line(l, out);
        pending_.clear();
        if (!r) {
            failed_ = true;
            return r;
        }
        i = end + 1;
        // In "a", CR, LF, "b" the CR at index 1 ends the line and i moves on to 3; left in place,
        // the LF would count as a blank line.
        if (chunk[end] == '\r') {
            if (i < chunk.size()) {
                if (chunk[i] == '\n') ++i;
            } else {
                after_cr_ = true;
            }
        }
    }
    return {};
}

std::expected<void, std::string> SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
    if (l.empty()) {
        // A bare "data" line leaves one LF here and so still yields an event with empty data.
        // Without a data line only the type is dropped; last_id_ carries over to later events.
        if (data_.empty()) {
            type_.clear();
            return {};
        }
        data_.pop_back();  // the LF after the last data line
        out.push_back(
            SseEvent{type_.empty() ? std::string("message") : std::move(type_), std::move(data_), last_id_});
        data_.clear();
        type_.clear();
        return {};
    }
    if (l.front() == ':') return {};
    std::string_view name = l;
    std::string_view value;
    if (const auto colon = l.find(':'); colon != std::string_view::npos) {
        name = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
        // The added LF counts: with max_ at 10, two four-byte values fill it exactly, and one more
        // empty data line fails.
        if (data_.size() + value.size() + 1 > max_) return std::unexpected(std::string("event too large"));
        data_.append(value);
        data_ += '\n';
    } else if (name == "event") {
        type_.assign(value);
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
    } else if (name == "retry") {
        if (value.empty()) return {};
        std::uint64_t v = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return {};
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Sticks at the maximum instead of wrapping. A non-digit anywhere leaves retry_ as it
            // was.
            v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
        }
        retry_ = v;
    }
    return {};
}

}  // namespace mrm::net
