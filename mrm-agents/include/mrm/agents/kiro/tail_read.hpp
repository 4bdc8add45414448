#pragma once
// One read step of a followed messages.jsonl: every line completed since the last step, decoded.
// Plain file work; the tailer task (tailer.hpp) drives it and logs what it reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mrm/agents/kiro/records.hpp"
#include "mrm/agents/kiro/store.hpp"

namespace mrm::agents::kiro {

struct TailedRecord {
    StoreRecord record;
    std::uint64_t line_offset = 0;  // where the record's line starts in the file
    friend bool operator==(const TailedRecord&, const TailedRecord&) = default;
};

/// Reads start with chunks of this size; a chunk that holds no complete line grows (doubling) up to
/// the cap, and a line longer than the cap is skipped, so a huge line never stalls the tail.
inline constexpr std::size_t kTailChunk = 8u << 20;
inline constexpr std::size_t kTailChunkCap = 64u << 20;

/// What a step learnt of the unfinished last line (bytes after the offset, no line feed among
/// them): how far it has come to a whole JSON object or array. While it cannot be a whole record
/// yet, the next step reads only the bytes written after it instead of the whole line again.
struct LineScan {
    enum class Mode : std::uint8_t {
        Lead,      // white space and byte order marks only
        Open,      // inside the object or array that opened the line
        Closed,    // that value has ended: the line may be a whole record
        Trailing,  // something follows the value: no record until the line ends
        Other,     // the line opened some other way: tried as a record at every step
    };
    std::uint64_t scanned = 0;  // bytes of the line looked at; 0: nothing known
    Mode mode = Mode::Lead;
    bool in_string = false;
    bool escaped = false;
    std::uint64_t depth = 0;

    void scan(std::string_view bytes) noexcept;
    bool may_be_whole() const noexcept { return mode == Mode::Closed || mode == Mode::Other; }
};

struct TailState {
    fs::path path;
    std::uint64_t offset = 0;  // first byte not yet consumed; only moves forward, except on a reset
    bool skipping = false;     // inside a line longer than the cap: drop bytes up to its line feed
    std::size_t chunk = kTailChunk;
    std::size_t chunk_cap = kTailChunkCap;
    LineScan line{};  // the unfinished last line at `offset`
};

/// Something the step absorbed, for the task's log.
struct TailNote {
    enum class Kind : std::uint8_t { Reset, Unparsable };
    Kind kind = Kind::Unparsable;
    std::uint64_t offset = 0;  // Reset: the old offset; Unparsable: the line's start
    std::uint64_t size = 0;    // Reset: the new length
    std::string error;         // Unparsable: the reader's text
    friend bool operator==(const TailNote&, const TailNote&) = default;
};

struct TailStep {
    std::vector<TailedRecord> records;  // in file order, also when `error` is set
    std::vector<TailNote> notes;
    std::optional<std::error_code> error;  // the step stopped here; `offset` covers what was delivered
};

/// A missing file resets the offset to 0 and yields nothing.
TailStep read_new_lines(TailState& state);

/// Walks complete lines of `bytes` (found at file position `base`), appending records and notes;
/// returns the bytes consumed. `at_end`: the bytes reach the end of the file, so a final line
/// without its line feed is taken when it is a whole record.
std::size_t walk_lines(std::string_view bytes, std::uint64_t base, bool at_end, TailStep& out);

}  // namespace mrm::agents::kiro
