/*
 * Keeps text in shared character buffers, with none allocated for empty text. The builder appends
 * into spare capacity and moves to a larger buffer when that runs out.
 */
#include <mrm/types/shared_text.hpp>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace mrm::types {

SharedText::SharedText(std::string_view text) : size_(text.size()) {
    if (text.empty()) return;
    auto buf = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(buf.get(), text.data(), text.size());
    data_ = std::move(buf);
}

std::ostream& operator<<(std::ostream& os, SharedText const& t) {
    return os << t.view();
}

SharedText::Builder& SharedText::Builder::operator=(Builder const& other) {
    // The copy is made first, so if it throws this builder keeps its old text.
    if (this != &other) *this = Builder(other);
    return *this;
}

void SharedText::Builder::append(std::string_view text) {
    if (text.empty()) return;
    if (capacity_ - size_ < text.size()) {
        // At least doubles: with 64 bytes full, 10 more give 128 and 200 more give 264.
        const std::size_t capacity = std::max({std::size_t{64}, 2 * capacity_, size_ + text.size()});
        auto buf = std::make_shared_for_overwrite<char[]>(capacity);
        if (size_) std::memcpy(buf.get(), buf_.get(), size_);
        std::memcpy(buf.get() + size_, text.data(), text.size());  // text may lie in the old buffer
        buf_ = std::move(buf);
        capacity_ = capacity;
    } else {
        std::memcpy(buf_.get() + size_, text.data(), text.size());
    }
    size_ += text.size();
}

std::ostream& operator<<(std::ostream& os, SharedText::Builder const& b) {
    return os << b.view();
}

}  // namespace mrm::types
