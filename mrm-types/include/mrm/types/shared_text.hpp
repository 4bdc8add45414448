// A text whose copies share one buffer, for a text that only grows and is
// handed out whole after each step (a turn's spoken text in every update of
// its transcript item): a copy costs the same at any length.
#pragma once

#include <mrm/json/reader.hpp>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace mrm::types {

// An immutable text; copies share its bytes, so they are cheap and may go
// to other threads. It reads, writes and describes itself as a string.
class SharedText {
  public:
    class Builder;
    using described_as = std::string;

    SharedText() = default;
    SharedText(std::string_view text);  // copies the bytes once
    SharedText(std::string const& text) : SharedText(std::string_view(text)) {}
    SharedText(char const* text) : SharedText(std::string_view(text)) {}

    std::string_view view() const noexcept {
        return data_ ? std::string_view(data_.get(), size_) : std::string_view{};
    }
    operator std::string_view() const noexcept { return view(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // One comparison, with anything that reads as a string (another text too). A template, so the
    // other side matches exactly: a plain string_view parameter makes text == text ambiguous with
    // the same comparison reversed (clang then deletes the defaulted == of every record holding one).
    template <class T>
    requires std::is_convertible_v<T const&, std::string_view>
    friend bool operator==(SharedText const& a, T const& b) noexcept {
        return a.view() == std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, SharedText const& t);

  private:
    SharedText(std::shared_ptr<char const[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
    std::shared_ptr<char const[]> data_;
    std::size_t size_ = 0;
};

// A text that grows at its end and hands out its current text in constant
// time. Appending writes only past the end of every text handed out, and a
// full buffer is left to the texts that hold it (the builder moves to one
// twice the size), so a handed-out text never changes.
class SharedText::Builder {
  public:
    Builder() = default;
    Builder(Builder const& other) { append(other.view()); }  // its own buffer: two writers never share one
    Builder& operator=(Builder const& other);
    Builder(Builder&&) noexcept = default;
    Builder& operator=(Builder&&) noexcept = default;

    void append(std::string_view text);
    void push_back(char c) { append(std::string_view(&c, 1)); }
    Builder& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    Builder& operator+=(char c) {
        push_back(c);
        return *this;
    }
    SharedText text() const noexcept { return SharedText(buf_, size_); }
    std::string_view view() const noexcept {
        return buf_ ? std::string_view(buf_.get(), size_) : std::string_view{};
    }
    operator std::string_view() const noexcept { return view(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    template <class T>
    requires std::is_convertible_v<T const&, std::string_view>
    friend bool operator==(Builder const& a, T const& b) noexcept {  // as the text's, for the same reason
        return a.view() == std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, Builder const& b);

  private:
    std::shared_ptr<char[]> buf_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

template <::mrm::json::Source S>
::mrm::json::Result<void> mrm_json_read(S& src, SharedText& out) {
    std::string text;
    if (auto r = ::mrm::json::read(src, text); !r) return r;
    out = SharedText(text);
    return {};
}

}  // namespace mrm::types
