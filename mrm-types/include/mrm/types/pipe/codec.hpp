#pragma once
// Lines on the companion and hook sockets: framing, encoding and each end's reading rules.
//
// Writing (both ends): compact JSON, tag first, at most kMaxMessageBytes of text, one line feed.
// Reading, where the two ends differ:
//
//   | point                    | companion (mrm)                     | application (murmel) |
//   |--------------------------|-------------------------------------|----------------------------------------|
//   | line limit               | kMaxLineBytes counted with the LF   | kMaxLineBytes counted without the LF |
//   | invalid UTF-8            | replaced by U+FFFD, then parsed     | the line is refused (NotUtf8) | | bad
//   line                 | dropped silently                    | reported, reading goes on              | |
//   unknown AckReason name   | (not read)                          | read as Other                          |
//
// Parsing (both): one JSON value; an object whose tag "t" may stand anywhere, or the array form
// [tag, members in declaration order...]; unknown members skipped whatever their value; a member
// given twice refused; absent members per the declarations' optional and default markers.
// Enumerations: a name, or a one-member object {"name": null | {}}; murmel also reads a turn's
// state and an ack's reason by index (0, 1, …; a reason of 4 or more is Other), the companion takes
// no number. Errors found while the text is scanned carry " at line L column C"; errors of the
// members do not.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <mrm/types/pipe/messages.hpp>

namespace mrm::types::pipe {

/// The longest JSON text of one message, written or read.
inline constexpr std::size_t kMaxMessageBytes = 1048576;
/// The most bytes a received line may hold before it ends the connection (carriage returns
/// included; the application counts without the line feed, the companion with it).
inline constexpr std::size_t kMaxLineBytes = 1048578;

struct PipeError {
    enum class Kind : std::uint8_t { TooLarge, Invalid, Io, LineTooLong, NotUtf8, TimedOut };
    Kind kind = Kind::Invalid;
    std::size_t size = 0;  // TooLarge: the text's length; TimedOut: the limit in milliseconds
    std::string detail;    // Invalid: the reader's or writer's text; Io: the system's text
    /// "message too large ({n} bytes > 1048576)", "invalid message: {err}", "pipe i/o: {err}",
    /// "message exceeds 1048576 bytes", "message is not valid UTF-8", "no message within {ms} ms"
    std::string text() const;
    /// Io and LineTooLong end a connection: the byte stream can no longer be trusted.
    bool ends_connection() const noexcept {
        return kind == Kind::Io || kind == Kind::LineTooLong || kind == Kind::TimedOut;
    }
    friend bool operator==(PipeError const&, PipeError const&) = default;
};

/// The bytes of one line: the message's compact JSON and a line feed. TooLarge when the text is
/// longer than kMaxMessageBytes; Invalid when a string holds bytes that are not UTF-8.
std::expected<std::string, PipeError> encode_line(MrmToApp const& m);
std::expected<std::string, PipeError> encode_line(AppToMrm const& m);
std::expected<std::string, PipeError> encode_line(HookToApp const& m);
std::expected<std::string, PipeError> encode_line(AppToHook const& m);

/// One message from the text of a line (its line end removed), by the reading end's rules:
/// MrmToApp and HookToApp as murmel reads them, AppToMrm and AppToHook as mrm reads them.
template <class T>
::mrm::json::Result<T> parse_message(std::string_view text, ::mrm::json::TextOptions opts = {}) {
    return ::mrm::json::from_str<T>(text, opts);
}

/// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

enum class End : std::uint8_t { Application, Companion };

/// Cuts a byte stream into lines. Holds at most kMaxLineBytes of an unfinished line: a longer one
/// fails the stream (LineTooLong) without buffering the rest.
class LineSplitter {
  public:
    explicit LineSplitter(End end) : end_(end) {}

    /// Appends bytes just read; drain next_line() before pushing more, so that the buffer stays
    /// within one line's limit plus one read. Ignored once the splitter has failed.
    void push(std::string_view bytes);
    /// The next complete line without its line feed; LineTooLong (once, in its place in the stream)
    /// when a line is over the limit, after which nothing more comes; none while a line is unfinished.
    std::optional<std::expected<std::string, PipeError>> next_line();
    /// At the end of the stream: the last line that had no line feed, if any.
    std::optional<std::string> finish();
    bool failed() const noexcept { return failed_; }

  private:
    End end_;
    std::string buf_;
    std::size_t start_ = 0;  // first unread byte
    std::size_t scan_ = 0;   // no line feed before this index
    bool failed_ = false;
};

/// What one received line means at its reading end: nothing (a blank line, or a bad line the
/// companion drops), a message, or (application only) the line's error.
template <class T>
std::optional<std::expected<T, PipeError>> decode_line(End end, std::string line);

}  // namespace mrm::types::pipe
