#include "session/conversation_log.hpp"

#include "session/actor.hpp"
#include "settings/store.hpp"

#include <mrm/json.hpp>
#include <mrm/platform/file_read.hpp>
#include <mrm/types/folder.hpp>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mrm::desktop::session {

namespace {

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::generic_category().message(errno);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string conversation_line(std::string_view role, std::string_view text, std::uint64_t at_ms) {
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.key("role");
    w.string(role);
    w.key("text");
    w.string(text);
    w.key("atMs");
    w.u64(at_ms);
    w.end_object();
    out.push_back('\n');
    return out;
}

std::expected<void, std::string> write_conversation_line(const std::filesystem::path& dir,
                                                         std::string_view line) {
    if (auto ready = settings::prepare_folder(dir, 2); !ready) return std::unexpected(ready.error());
    const auto path = dir / kConversationFile;
    Fd f;
    // Non-blocking: a FIFO in the file's place must not hold the writer (it is refused below).
    f.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (f.fd < 0) return std::unexpected(errno_text(("open " + path.string()).c_str()));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text("stat"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " is not a regular file");
    std::string out;
    if (st.st_size > 0) {
        // A line cut short by an earlier failure is ended first, so the new
        // line stands on its own. Read on the descriptor checked above, never a second open of
        // the name that something else may stand at by now.
        char last = '\n';
        if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out.push_back('\n');
    }
    out.append(line);
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t n = ::write(f.fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text("write"));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(std::exchange(f.fd, -1)) != 0) return std::unexpected(errno_text("close"));
    return {};
}

std::expected<void, std::string> append_conversation(const std::filesystem::path& dir, std::string_view role,
                                                     std::string_view text, std::uint64_t at_ms) {
    return write_conversation_line(dir, conversation_line(role, text, at_ms));
}

namespace {

bool session_id_fits(std::string_view id) {
    return !id.empty() && id.size() <= 256 && !types::has_control(id);
}

}  // namespace

std::vector<std::string> read_open_turns(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    auto bytes = platform::files::read_if_present(dir / kOpenTurnsFile,
                                                  {.limit = kMaxOpenTurnsBytes, .follow_link = false});
    if (!bytes || !*bytes) return out;
    auto doc = json::parse(**bytes);
    if (!doc || !doc->is_object()) return out;
    auto open = doc->find("open");
    if (open == doc->end() || !open->is_array()) return out;
    for (const auto& entry : *open) {
        if (!entry.is_object()) continue;
        auto id = entry.find("sessionId");
        if (id == entry.end() || !id->is_string()) continue;
        const auto& text = id->get_ref<const std::string&>();
        if (session_id_fits(text) && std::ranges::find(out, text) == out.end()) out.push_back(text);
    }
    if (out.size() > kMaxOpenTurns) out.erase(out.begin(), out.end() - kMaxOpenTurns);
    return out;
}

std::expected<void, std::string> mark_turn_open(const std::filesystem::path& dir, std::string_view session_id,
                                                bool open) {
    if (!session_id_fits(session_id)) return std::unexpected("not a session id");
    auto listed = read_open_turns(dir);
    const auto before = listed;
    std::erase(listed, session_id);
    if (open) listed.emplace_back(session_id);
    if (listed.size() > kMaxOpenTurns) listed.erase(listed.begin(), listed.end() - kMaxOpenTurns);
    if (listed == before) return {};
    if (auto ready = settings::prepare_folder(dir, 2); !ready) return std::unexpected(ready.error());
    std::string text;
    json::Writer w(text, json::Layout::Compact);
    w.begin_object();
    w.key("open");
    w.begin_array();
    for (const auto& id : listed) {
        w.begin_object();
        w.key("sessionId");
        w.string(id);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    text.push_back('\n');
    return settings::write_file_atomic(dir / kOpenTurnsFile, text);
}

}  // namespace mrm::desktop::session
