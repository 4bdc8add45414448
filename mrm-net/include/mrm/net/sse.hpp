#pragma once
// Server-Sent Events parser (the WHATWG event-stream rules): lines end in CRLF, LF or CR; a line
// starting with ":" is a comment; fields "data" (multi-line, joined by LF), "event", "id" (ignored
// when it holds NUL) and "retry" (ASCII digits only); a blank line dispatches the event; a
// leading byte-order mark is skipped. Chunks may split lines anywhere, a CRLF included.
// Bounded: a line or an event's data beyond `max_event_bytes` is an error, not a silent cut.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::net {

struct SseEvent {
    std::string type;  // "message" unless an "event" field named it
    std::string data;
    std::string last_event_id;  // the stream's last event id when the event was dispatched
    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
  public:
    static constexpr std::size_t kDefaultMaxEventBytes = 4u << 20;

    explicit SseParser(std::size_t max_event_bytes = kDefaultMaxEventBytes) : max_(max_event_bytes) {}

    // Appends each event completed by `chunk` to `out`. After an error ("event stream line too
    // long", "event too large") the parser stays failed.
    std::expected<void, std::string> feed(std::string_view chunk, std::vector<SseEvent>& out);

    // The reconnection time the stream asked for, if any.
    [[nodiscard]] std::optional<std::uint64_t> retry_ms() const noexcept { return retry_; }
    [[nodiscard]] const std::string& last_event_id() const noexcept { return last_id_; }

  private:
    std::expected<void, std::string> line(std::string_view l, std::vector<SseEvent>& out);

    std::size_t max_;
    std::string pending_;  // the unfinished line
    bool after_cr_ = false;
    bool started_ = false;  // past the optional byte-order mark
    bool failed_ = false;
    std::string data_;
    std::string type_;
    std::string last_id_;
    std::optional<std::uint64_t> retry_;
};

}  // namespace mrm::net
