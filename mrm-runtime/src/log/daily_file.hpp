#pragma once
// "<prefix>.YYYY-MM-DD.<suffix>" in one folder, a new file when the UTC date of a line moves
// on, and only the newest `keep` such files left whenever a file is started. The folder must be
// a real folder of ours (it is narrowed to 0700), held open, and no link in it is followed: a
// name planted as a link to someone else's file is refused, never written through.
//
// A write the file refuses (a full disk, a quota, a read-only remount) loses its lines, not the
// program: standard error hears of it once, the lines are counted, and once the file takes
// lines again a note with that count comes first, on a line of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "log/line.hpp"

namespace mrm::log {

// A day's file grows no further than this: a runaway source of lines (an agent's error output at
// trace, say) cannot fill the disk. Past it, one note says so and the day's later lines are dropped.
inline constexpr std::uint64_t kDayFileMostBytes = 64u << 20;

class DailyFile {
  public:
    // Opens (appends to) the file of `now`'s date.
    static std::expected<DailyFile, std::string> open(std::filesystem::path dir, std::string prefix,
                                                      std::string suffix, std::size_t keep, WallTime now,
                                                      std::uint64_t most_bytes = kDayFileMostBytes);
    DailyFile(DailyFile&& o) noexcept;
    DailyFile& operator=(DailyFile&&) = delete;
    ~DailyFile();

    // Writes `bytes` (whole lines) stamped `t`, starting the next day's file first when due.
    void write(WallTime t, std::string_view bytes);

    // Lines lost since the file last refused a write; 0 while it takes them.
    [[nodiscard]] std::uint64_t lost_lines() const { return lost_; }

    [[nodiscard]] std::filesystem::path current_path() const;
    // Published descriptor of the current file, for the fatal-signal path.
    void publish_fd(std::atomic<int>* slot);

  private:
    DailyFile() = default;
    std::expected<void, std::string> start(const std::string& date);
    void prune() const;
    // Writes all of `bytes`, or returns the error that stopped it with what was left unwritten.
    int put(std::string_view& bytes);

    std::filesystem::path dir_;
    int dir_fd_ = -1;
    std::string prefix_, suffix_;
    std::size_t keep_ = 7;
    std::string date_;
    int fd_ = -1;
    std::atomic<int>* published_ = nullptr;
    bool complained_ = false;
    int failing_ = 0;  // the error of the write that last failed; 0 while writes go through
    std::uint64_t lost_ = 0;
    bool torn_ = false;  // the file ends inside a line a failed write cut short
    std::uint64_t most_bytes_ = kDayFileMostBytes;
    std::uint64_t size_ = 0;  // of the current file, as far as this writer knows
    bool full_ = false;       // the day's file reached `most_bytes_`; its note is written
};

}  // namespace mrm::log
