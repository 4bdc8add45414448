// The reader error: one text built from fixed pieces, with or without a
// position. Readers of JSON text attach " at line L column C"; readers of an
// in-memory value attach nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mrm::json {

enum class ErrorKind : std::uint8_t {
    Syntax,          // malformed text: "expected value", "trailing characters", ...
    Eof,             // "EOF while parsing ..."
    Depth,           // "recursion limit exceeded"
    InvalidType,     // "invalid type: <found>, expected <what>"
    InvalidValue,    // "invalid value: <found>, expected <what>"
    InvalidLength,   // "invalid length <n>, expected <what>"
    UnknownVariant,  // "unknown variant `x`, expected ..."
    MissingField,    // "missing field `x`"
    DuplicateField,  // "duplicate field `x`"
    Custom,          // any other reader's own text
};

struct Position {
    std::size_t line = 0;    // from 1
    std::size_t column = 0;  // from 1; 0 at the very start of a line
    friend bool operator==(Position const&, Position const&) = default;
};

class Error {
  public:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    ErrorKind kind() const noexcept { return kind_; }
    // The text without position.
    std::string const& text() const noexcept { return text_; }
    bool has_position() const noexcept { return pos_.line != 0; }
    Position position() const noexcept { return pos_; }
    // The full text: text() followed by " at line L column C" when positioned.
    std::string message() const;

    Error& at(Position p) & noexcept {
        pos_ = p;
        return *this;
    }
    Error&& at(Position p) && noexcept {
        pos_ = p;
        return std::move(*this);
    }
    Error without_position() const { return Error(kind_, text_); }

    friend bool operator==(Error const&, Error const&) = default;

    // Builders with the exact texts.
    static Error invalid_type(std::string_view found, std::string_view expected);
    static Error invalid_value(std::string_view found, std::string_view expected);
    static Error invalid_length(std::size_t n, std::string_view expected);
    static Error unknown_variant(std::string_view name, std::string_view expected_list);
    static Error missing_field(std::string_view name);
    static Error duplicate_field(std::string_view name);
    static Error custom(std::string text) { return Error(ErrorKind::Custom, std::move(text)); }

  private:
    ErrorKind kind_;
    std::string text_;
    Position pos_{};
};

template <class T>
using Result = std::expected<T, Error>;

// "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`"; for none "there are no variants".
std::string expected_list(std::string_view const* names, std::size_t n);

}  // namespace mrm::json
