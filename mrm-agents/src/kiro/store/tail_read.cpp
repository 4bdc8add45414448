#include "mrm/agents/kiro/tail_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::error_code last_error() {
    return {errno, std::generic_category()};
}

void take_line(std::string_view raw, std::uint64_t at, TailStep& out) {
    std::string line = types::unicode::repair_utf8(raw);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (types::unicode::trim(line).empty()) return;
    auto rec = parse_record_line(line);
    if (rec)
        out.records.push_back({std::move(*rec), at});
    else
        out.notes.push_back({TailNote::Kind::Unparsable, at, 0, rec.error().message()});
}

}  // namespace

std::size_t walk_lines(std::string_view bytes, std::uint64_t base, bool at_end, TailStep& out) {
    std::size_t pos = 0;
    for (;;) {
        const auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) break;
        take_line(bytes.substr(pos, lf - pos), base + pos, out);
        pos = lf + 1;
    }
    if (pos < bytes.size() && at_end) {
        // A last line without its line feed counts once it is a whole record; until then it waits.
        const auto rest = bytes.substr(pos);
        if (types::unicode::is_valid_utf8(rest)) {
            if (auto rec = parse_record_line(rest)) {
                out.records.push_back({std::move(*rec), base + pos});
                pos = bytes.size();
            }
        }
    }
    return pos;
}

TailStep read_new_lines(TailState& st) {
    TailStep out;
    Fd f{::open(st.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOENT) {
            st.offset = 0;
            st.skipping = false;
        } else {
            out.error = last_error();
        }
        return out;
    }
    struct stat sb {};
    if (::fstat(f.fd, &sb) != 0) {
        out.error = last_error();
        return out;
    }
    const auto len = static_cast<std::uint64_t>(sb.st_size);
    if (len < st.offset) {
        out.notes.push_back({TailNote::Kind::Reset, st.offset, len, {}});
        st.offset = 0;
        st.skipping = false;
    }
    std::size_t chunk = st.chunk;
    std::string buf;
    while (st.offset < len) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - st.offset, chunk));
        buf.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const auto n = ::pread(f.fd, buf.data() + got, want - got, static_cast<off_t>(st.offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                out.error = last_error();
                return out;  // what earlier chunks gave is delivered with the error
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) break;
        const std::string_view bytes(buf.data(), got);
        const bool at_end = st.offset + got >= len;
        if (st.skipping) {
            const auto lf = bytes.find('\n');
            st.offset += lf == std::string_view::npos ? got : lf + 1;
            if (lf != std::string_view::npos) st.skipping = false;
            continue;
        }
        const auto consumed = walk_lines(bytes, st.offset, at_end, out);
        if (consumed == 0 && !at_end) {
            if (chunk < st.chunk_cap) {  // no line ends in this chunk: read more at once
                chunk = std::min(chunk * 2, st.chunk_cap);
                continue;
            }
            out.notes.push_back({TailNote::Kind::Unparsable, st.offset, 0,
                                 "line longer than " + std::to_string(st.chunk_cap) + " bytes"});
            st.skipping = true;
            st.offset += got;
            continue;
        }
        if (consumed == 0) break;
        st.offset += consumed;
    }
    return out;
}

}  // namespace mrm::agents::kiro
