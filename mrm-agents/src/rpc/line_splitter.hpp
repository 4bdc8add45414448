#pragma once
// Cuts an agent's output into lines while holding at most `max_bytes` of one. A longer line is
// dropped whole: its bytes are counted, never kept, and it is reported once, when it ends, with its
// real size (a 60 MB line is one report, not one per cap's worth of it).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::agents::rpc {

class LineSplitter {
  public:
    struct Piece {
        std::string_view line;    // without its "\n"; valid until the next append
        std::size_t dropped = 0;  // non-zero: an oversized line of this many bytes ended here, unkept
    };

    explicit LineSplitter(std::size_t max_bytes) : max_(max_bytes) {}

    /// Adds what was read; call once next() has given everything before it.
    void append(std::string_view chunk) {
        acc_.erase(0, from_);
        from_ = 0;
        if (dropping_) {
            const auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                dropped_ += chunk.size();
                return;
            }
            ended_ = dropped_ + nl;
            dropping_ = false;
            dropped_ = 0;
            chunk.remove_prefix(nl + 1);
        }
        scan_ = acc_.size();
        acc_.append(chunk);
    }

    /// The next whole line or dropped oversized line; nothing once the rest is an unfinished line.
    std::optional<Piece> next() {
        if (ended_) {
            const auto bytes = *ended_;
            ended_.reset();
            return Piece{{}, bytes};
        }
        const auto nl = acc_.find('\n', scan_);
        if (nl == std::string::npos) {
            scan_ = acc_.size();
            if (acc_.size() - from_ > max_) {
                dropping_ = true;
                dropped_ = acc_.size() - from_;
                acc_.clear();
                from_ = scan_ = 0;
            }
            return std::nullopt;
        }
        const std::string_view line(acc_.data() + from_, nl - from_);
        from_ = scan_ = nl + 1;
        if (line.size() > max_) return Piece{{}, line.size()};
        return Piece{line, 0};
    }

    /// Bytes of an oversized line that has not ended yet (0 when none): what is lost if input ends now.
    std::size_t dropping() const noexcept { return dropping_ ? dropped_ : 0; }

  private:
    std::size_t max_;
    std::string acc_;
    std::size_t from_ = 0;  // start of the line not yet given
    std::size_t scan_ = 0;  // where the search for its end goes on
    bool dropping_ = false;
    std::size_t dropped_ = 0;
    std::optional<std::size_t> ended_;
};

}  // namespace mrm::agents::rpc
