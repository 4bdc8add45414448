/*
 * Appends log bytes to one file per UTC day and deletes the oldest files beyond the number to
 * keep. open() checks the folder and holds a descriptor to it, through which start() opens files
 * and prune() deletes them. write() is the way in: it rolls the day over, applies the size limit,
 * reports an earlier gap, then hands the bytes to put(). The members have no lock, so one thread
 * at a time may write; only the published descriptor is atomic.
 */
#include "log/daily_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace mrm::log {

std::expected<DailyFile, std::string> DailyFile::open(std::filesystem::path dir, std::string prefix,
                                                      std::string suffix, std::size_t keep, WallTime now,
                                                      std::uint64_t most_bytes) {
    DailyFile f;
    f.most_bytes_ = most_bytes;
    f.dir_ = std::move(dir);
    f.prefix_ = std::move(prefix);
    f.suffix_ = std::move(suffix);
    // Keeping at least one stops prune() from deleting the file that start() has just opened.
    f.keep_ = keep == 0 ? 1 : keep;
    const auto date = utc_date(now);
    const auto fail = [&](const std::string& why) -> std::unexpected<std::string> {
        return std::unexpected((f.dir_ / (f.prefix_ + "." + date + "." + f.suffix_)).string() + ": " + why);
    };
    f.dir_fd_ = ::open(f.dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.dir_fd_ < 0) return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(f.dir_fd_, &st) != 0) return fail(std::strerror(errno));
    if (st.st_uid != ::geteuid()) return fail("the log folder belongs to another user");
    if ((st.st_mode & 0077) != 0 && ::fchmod(f.dir_fd_, 0700) != 0) return fail(std::strerror(errno));
    if (auto r = f.start(date); !r) return std::unexpected(r.error());
    return f;
}

// The source is left with -1 descriptors and no slot, so its destructor neither closes the files
// nor clears the published descriptor.
DailyFile::DailyFile(DailyFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      dir_fd_(std::exchange(o.dir_fd_, -1)),
      prefix_(std::move(o.prefix_)),
      suffix_(std::move(o.suffix_)),
      keep_(o.keep_),
      date_(std::move(o.date_)),
      fd_(std::exchange(o.fd_, -1)),
      published_(std::exchange(o.published_, nullptr)),
      complained_(o.complained_),
      failing_(o.failing_),
      lost_(o.lost_),
      torn_(o.torn_),
      most_bytes_(o.most_bytes_),
      size_(o.size_),
      full_(o.full_) {}

DailyFile::~DailyFile() {
    if (published_) published_->store(-1);
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::filesystem::path DailyFile::current_path() const {
    return dir_ / (prefix_ + "." + date_ + "." + suffix_);
}

void DailyFile::publish_fd(std::atomic<int>* slot) {
    published_ = slot;
    if (slot) slot->store(fd_);
}

std::expected<void, std::string> DailyFile::start(const std::string& date) {
    const auto name = prefix_ + "." + date + "." + suffix_;
    const auto path = dir_ / name;
    // No link is followed and nothing but a plain file of ours is taken (a fifo would not even
    // open for writing without blocking).
    const int fd = ::openat(dir_fd_, name.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // The checks run on the open descriptor, not the name, so they hold for the very file that
    // will be written. A link count above one means the file also has another name.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return std::unexpected(path.string() + ": not a log file of ours");
    }
    // Nothing has changed up to here, so a failed start leaves the old file in use. The new
    // descriptor is published before the old one is closed, which keeps the slot pointing at an
    // open file.
    const int old = fd_;
    fd_ = fd;
    date_ = date;
    size_ = static_cast<std::uint64_t>(st.st_size);
    full_ = false;
    if (published_) published_->store(fd_);
    if (old >= 0) ::close(old);
    prune();
    return {};
}

void DailyFile::prune() const {
    // Names carry the date, so name order is age order.
    const std::string head = prefix_ + ".";
    const std::string tail = "." + suffix_;
    // closedir() closes its descriptor, so it gets a duplicate. The duplicate shares its read
    // position with dir_fd_, hence the rewind before each listing.
    const int listing = ::dup(dir_fd_);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    ::rewinddir(d);
    std::vector<std::string> ours;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        struct stat st {};
        if (name.size() == head.size() + 10 + tail.size() && name.starts_with(head) && name.ends_with(tail) &&
            ::fstatat(dir_fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ours.emplace_back(name);
    }
    ::closedir(d);
    if (ours.size() <= keep_) return;
    std::sort(ours.begin(), ours.end());
    // Adding keep_ to i avoids an unsigned subtraction. With 9 files and keep_ at 7, i takes 0 and
    // 1, so the two oldest go.
    for (std::size_t i = 0; i + keep_ < ours.size(); ++i) ::unlinkat(dir_fd_, ours[i].c_str(), 0);
}

int DailyFile::put(std::string_view& bytes) {
    bool wrote = false;
    while (!bytes.empty()) {
        const auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno; treating it as EIO ends the loop.
            const int err = n < 0 ? errno : EIO;
            if (wrote) torn_ = true;
            return err;
        }
        wrote = true;
        size_ += static_cast<std::uint64_t>(n);
        torn_ = bytes[static_cast<std::size_t>(n) - 1] != '\n';
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void DailyFile::write(WallTime t, std::string_view bytes) {
    const auto date = utc_date(t);
    // YYYY-MM-DD strings compare in date order. A line dated earlier than the open file, as after
    // the clock steps back, goes into the open file. While a start fails, date_ stays old and each
    // write tries again.
    if (date > date_) {
        if (auto r = start(date); !r && !complained_) {
            complained_ = true;  // keep writing to the old file rather than lose lines
            std::fprintf(stderr, "log appender: %s\n", r.error().c_str());
        } else if (r) {
            complained_ = false;
        }
    }
    const auto lines_in = [](std::string_view b) {
        return static_cast<std::uint64_t>(std::count(b.begin(), b.end(), '\n'));
    };
    if (full_) return;
    // A batch that would cross the limit is dropped whole, not cut. size_ begins at the file's
    // existing length, so a restart on the same day counts what is already there.
    if (size_ + bytes.size() > most_bytes_) {
        full_ = true;
        std::string note = torn_ ? "\n" : "";
        note += format_line(t, Level::warn, "mrm-log", "mrm_runtime::log",
                            "log file full for today; later lines are dropped until the next day limit=" +
                                std::to_string(most_bytes_));
        note += '\n';
        std::string_view rest = note;
        (void)put(rest);
        return;
    }
    if (failing_ != 0) {
        // The count goes first, so the file says where its gap is.
        std::string note = torn_ ? "\n" : "";
        note += format_line(
            t, Level::warn, "mrm-log", "mrm_runtime::log",
            "log lines lost count=" + std::to_string(lost_) + " error=\"" + std::strerror(failing_) + "\"");
        note += '\n';
        std::string_view rest = note;
        if (put(rest) != 0) {
            lost_ += lines_in(bytes);
            return;
        }
        failing_ = 0;
        lost_ = 0;
    }
    if (const int err = put(bytes); err != 0) {
        // What was left unwritten is lost, the line it cut short included.
        lost_ += lines_in(bytes);
        failing_ = err;
        std::fprintf(stderr, "log file %s cannot be written (%s); lines are lost until it takes them again\n",
                     current_path().c_str(), std::strerror(err));
    }
}

}  // namespace mrm::log
