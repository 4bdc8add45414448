#include "log/daily_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace mrm::log {

std::expected<DailyFile, std::string> DailyFile::open(std::filesystem::path dir, std::string prefix,
                                                      std::string suffix, std::size_t keep, WallTime now) {
    DailyFile f;
    f.dir_ = std::move(dir);
    f.prefix_ = std::move(prefix);
    f.suffix_ = std::move(suffix);
    f.keep_ = keep == 0 ? 1 : keep;
    if (auto r = f.start(utc_date(now)); !r) return std::unexpected(r.error());
    return f;
}

DailyFile::DailyFile(DailyFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      prefix_(std::move(o.prefix_)),
      suffix_(std::move(o.suffix_)),
      keep_(o.keep_),
      date_(std::move(o.date_)),
      fd_(std::exchange(o.fd_, -1)),
      published_(std::exchange(o.published_, nullptr)),
      complained_(o.complained_) {}

DailyFile::~DailyFile() {
    if (published_) published_->store(-1);
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path DailyFile::current_path() const {
    return dir_ / (prefix_ + "." + date_ + "." + suffix_);
}

void DailyFile::publish_fd(std::atomic<int>* slot) {
    published_ = slot;
    if (slot) slot->store(fd_);
}

std::expected<void, std::string> DailyFile::start(const std::string& date) {
    const auto path = dir_ / (prefix_ + "." + date + "." + suffix_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    const int old = fd_;
    fd_ = fd;
    date_ = date;
    if (published_) published_->store(fd_);
    if (old >= 0) ::close(old);
    prune();
    return {};
}

void DailyFile::prune() const {
    // Names carry the date, so name order is age order.
    const std::string head = prefix_ + ".";
    const std::string tail = "." + suffix_;
    std::vector<std::filesystem::path> ours;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
        const auto name = e.path().filename().string();
        if (name.size() == head.size() + 10 + tail.size() && name.starts_with(head) && name.ends_with(tail) &&
            e.is_regular_file(ec))
            ours.push_back(e.path());
    }
    if (ours.size() <= keep_) return;
    std::sort(ours.begin(), ours.end());
    for (std::size_t i = 0; i + keep_ < ours.size(); ++i) std::filesystem::remove(ours[i], ec);
}

void DailyFile::write(WallTime t, std::string_view bytes) {
    const auto date = utc_date(t);
    if (date > date_) {
        if (auto r = start(date); !r && !complained_) {
            complained_ = true;  // keep writing to the old file rather than lose lines
            std::fprintf(stderr, "log appender: %s\n", r.error().c_str());
        }
    }
    while (!bytes.empty()) {
        const auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace mrm::log
