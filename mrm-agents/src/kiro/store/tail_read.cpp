/*
 * Turns the bytes appended to a file of JSON lines since the last step into records, each with the
 * offset where its line starts. read_new_lines first tries the cheap path in only_the_line_grew,
 * and otherwise reads chunks that walk_lines cuts into lines for take_line. TailState carries the
 * offset, the skipping of an overlong line and the LineScan of an unfinished one from step to
 * step, so the caller must keep it.
 */
#include "mrm/agents/kiro/tail_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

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

// A line that got its line feed has one try: bad UTF-8 is repaired before parsing, and a failure
// becomes a note. A blank line gives neither record nor note.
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

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\r';  // no line feed inside a line
}

bool is_bom_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0xEF || b == 0xBB || b == 0xBF;
}

// Reads the bytes of the unfinished line after what `line` has seen, when that is all that can
// have changed, and tells whether the step can stop there: no line feed came and the line still
// cannot be a whole record. `line` then covers the new bytes.
std::expected<bool, std::error_code> only_the_line_grew(int fd, TailState& st, std::uint64_t len) {
    LineScan& line = st.line;
    // With offset 100 and 40 bytes scanned, a length of 130 means scanned bytes are gone, so the
    // full read must start again at 100. A line beyond the cap also goes there, where it can be
    // skipped.
    if (line.scanned == 0 || st.skipping || len < st.offset + line.scanned || len - st.offset > st.chunk_cap)
        return false;
    std::string buf;
    for (std::uint64_t at = st.offset + line.scanned; at < len;) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len - at, st.chunk)));
        const auto n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        const std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
        // After false the scan may be half advanced; read_new_lines clears it and reads again from
        // st.offset.
        if (bytes.find('\n') != std::string_view::npos) return false;
        line.scan(bytes);
        line.scanned += bytes.size();
        at += bytes.size();
        if (line.may_be_whole()) return false;
    }
    return true;
}

}  // namespace

// Keeps its state in members, so a line may come in pieces. After {"a":"} the depth is still 1, as
// that brace is inside a string; a following "} brings it to 0 and gives Closed. Bracket kinds are
// not compared, since the parser decides.
void LineScan::scan(std::string_view bytes) noexcept {
    for (const char c : bytes) {
        switch (mode) {
            case Mode::Lead:
                if (c == '{' || c == '[') {
                    mode = Mode::Open;
                    depth = 1;
                } else if (!is_json_space(c) && !is_bom_byte(c)) {
                    mode = Mode::Other;
                }
                break;
            case Mode::Open:
                if (in_string) {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == '"')
                        in_string = false;
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    mode = Mode::Closed;
                }
                break;
            case Mode::Closed:
                if (!is_json_space(c)) mode = Mode::Trailing;
                break;
            case Mode::Trailing:
            case Mode::Other:
                return;
        }
    }
}

// Returns the bytes used up, by which the caller moves its offset. Two lines of {} with line feeds
// and then {"a give 6; the last three bytes wait.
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
        // The writer may have stopped inside a character, so these bytes are not repaired. When a
        // line is taken early, its line feed comes later as a blank line, which take_line drops.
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
        // A missing file is no error: a file created later is read from its start.
        if (errno == ENOENT) {
            st.offset = 0;
            st.skipping = false;
            st.line = {};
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
    // The length is fixed for this step, so a busy writer cannot keep the loop going; later bytes
    // wait for the next step.
    const auto len = static_cast<std::uint64_t>(sb.st_size);
    if (len < st.offset) {
        out.notes.push_back({TailNote::Kind::Reset, st.offset, len, {}});
        st.offset = 0;
        st.skipping = false;
        st.line = {};
    }
    // A record written in many pieces: each step reads the new piece, not the whole line again.
    const auto grew = only_the_line_grew(f.fd, st, len);
    if (!grew) {
        out.error = grew.error();
        return out;
    }
    if (*grew) return out;
    st.line = {};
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
                // The offset stays, so the same bytes are read again in a bigger chunk: from 64
                // with a cap of 200 it goes to 128, then 200.
                chunk = std::min(chunk * 2, st.chunk_cap);
                continue;
            }
            out.notes.push_back({TailNote::Kind::Unparsable, st.offset, 0,
                                 "line longer than " + std::to_string(st.chunk_cap) + " bytes"});
            // Kept in the state, so the rest of the line is dropped even over several steps, with
            // one note for it all.
            st.skipping = true;
            st.offset += got;
            continue;
        }
        st.offset += consumed;
        if (at_end && consumed < got) {
            // The unfinished last line, tried once: the next step starts from what it holds.
            LineScan line;
            const auto rest = bytes.substr(consumed);
            line.scan(rest);
            line.scanned = rest.size();
            // A line that may be whole is not remembered, so the next step parses it again.
            if (!line.may_be_whole()) st.line = line;
            break;
        }
        if (consumed == 0) break;
    }
    return out;
}

}  // namespace mrm::agents::kiro
