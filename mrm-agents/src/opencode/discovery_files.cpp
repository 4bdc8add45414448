// The synchronous half of discovery: folders, service.json, OpenCode's log and configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "mrm/agents/opencode/discovery.hpp"
#include "mrm/platform/files.hpp"
#include "mrm/platform/process.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::opencode::discovery {

namespace {

// An empty variable counts as unset, so callers fall back to their next choice: with
// XDG_STATE_HOME="" the state folder still comes from the home folder.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace

// Gives all three folders or none. USERPROFILE is tried before HOME. With neither set, it still
// succeeds when the variables name each folder directly, since the home folder is needed just for
// the defaults.
std::optional<OpenCodeDirs> opencode_dirs() {
    std::optional<fs::path> home;
    if (auto h = env("USERPROFILE"))
        home = *h;
    else if (auto h2 = env("HOME"))
        home = *h2;
    // A set variable is used as it stands and `rest` is ignored. Otherwise `rest` is joined to the
    // home folder: /home/a with {".local", "state"} gives /home/a/.local/state.
    auto under_home = [&](std::optional<std::string> var,
                          std::initializer_list<const char*> rest) -> std::optional<fs::path> {
        if (var) return fs::path(*var);
        if (!home) return std::nullopt;
        fs::path p = *home;
        for (const char* r : rest) p /= r;
        return p;
    };
    auto state = under_home(env("XDG_STATE_HOME"), {".local", "state"});
    auto data = under_home(env("XDG_DATA_HOME"), {".local", "share"});
    // OPENCODE_CONFIG_DIR is the finished folder, so nothing is added to it. The XDG base and the
    // ~/.config default are parents and get "opencode" below them.
    std::optional<fs::path> config;
    if (auto c = env("OPENCODE_CONFIG_DIR"))
        config = fs::path(*c);
    else if (auto base = under_home(env("XDG_CONFIG_HOME"), {".config"}))
        config = *base / "opencode";
    if (!state || !data || !config) return std::nullopt;
    return OpenCodeDirs{*state / "opencode", *data / "opencode", *config};
}

// Does not look at the environment, so the result depends on `base` alone: /tmp/x gives
// /tmp/x/state/opencode, /tmp/x/data/opencode and /tmp/x/config/opencode.
OpenCodeDirs dirs_under(const fs::path& base) {
    return {base / "state" / "opencode", base / "data" / "opencode", base / "config" / "opencode"};
}

fs::path service_json_path(const OpenCodeDirs& d) {
    return d.state / "service.json";
}

fs::path log_path(const OpenCodeDirs& d) {
    return d.data / "log" / "opencode.log";
}

// ---- service.json -------------------------------------------------------------------------

namespace {

// Far above any registration or configuration OpenCode writes; a project's own file is outside
// input, and one linked to an endless device must not fill the memory.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// The whole file of at most the limit, links followed; none when there is none.
std::expected<std::optional<std::string>, platform::files::ReadError> read_file(const fs::path& p) {
    return platform::files::read_if_present(p, {.limit = kMaxFileBytes});
}

}  // namespace

namespace wire {
// Parse target for service.json. The password is a plain string here; read_registration moves it
// into a SecretString before the registration reaches a caller.
struct Registration {
    std::optional<std::string> id;
    std::optional<std::string> version;
    std::string url;
    LenientU64 pid;
    std::optional<std::string> password;
};
MRM_RECORD(Registration, (id, version, url, pid, password),
           .module = "mrm_agents::opencode_attach::discovery", .members = {{.member = "pid", .def = true}})
}  // namespace wire

// Shows whether a password is there but not its text. A new field that holds a secret needs the
// same masking here.
void mrm_json_debug(json::DebugSink& s, const Registration& r) {
    s.open("Registration { ");
    s.field("id");
    json::debug(s, r.id);
    s.field("version");
    json::debug(s, r.version);
    s.field("url");
    s.text(r.url);
    s.field("pid");
    json::debug(s, r.pid);
    s.field("password");
    s.raw(r.password ? "Some(***)" : "None");
    s.close(" }");
}

// Has three results that discover_all treats differently: an error becomes a failed state, an
// empty optional (no file) starts the process search, and a registration is probed.
std::expected<std::optional<Registration>, std::string> read_registration(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error().text());
    if (!*bytes) return std::optional<Registration>{};
    std::string text = utf8_lossy(**bytes);
    // `view` borrows from `text`, so `text` must live until the parse is done. Leading UTF-8 byte
    // order marks are cut off because they are not part of the JSON; the loop takes repeated ones
    // too.
    std::string_view view = text;
    while (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    auto w = json::from_str<wire::Registration>(view);
    if (!w) return std::unexpected("invalid service.json: " + w.error().message());
    // Checked before the registration is built, because the probe sends the password to this
    // address.
    if (!is_local_base_url(w->url)) return std::unexpected("invalid service.json: non-local url");
    Registration r;
    r.id = std::move(w->id);
    r.version = std::move(w->version);
    r.url = std::move(w->url);
    r.pid = w->pid.value;
    if (w->password) r.password = net::SecretString(std::move(*w->password));
    return std::optional<Registration>(std::move(r));
}

std::vector<Registration> running_servers(const fs::path& proc_root) {
    platform::ProcFs procs(proc_root);
    std::vector<platform::ProcessInfo> servers;
    for (auto& p : procs.snapshot()) {
        // The whole name must match after lower-casing a copy: "OpenCode" passes,
        // "opencode-helper" does not. The unsigned char parameter keeps std::tolower defined for
        // bytes above 127.
        std::string name = p.image;
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "opencode") servers.push_back(std::move(p));
    }
    // Latest start first, so the limit below drops the oldest processes. discover_running keeps
    // this order in its result.
    std::ranges::sort(servers, [](const auto& a, const auto& b) { return a.start_time > b.start_time; });
    std::vector<Registration> out;
    for (const auto& p : servers) {
        // An agent murmel started itself (over ACP, which listens too) is not a server to attach to.
        if (procs.environment_value(p.pid, platform::kTreeMarkVar)) continue;
        for (std::uint16_t port : procs.listening_ports(p.pid)) {
            // The limit counts entries, not processes: one process listening on two ports uses up
            // two.
            if (out.size() == kMaxRunning) return out;
            Registration r;
            // Just the port comes from the process, the host is fixed to IPv4 loopback.
            // discover_running later cuts the port out after the last colon, so nothing may follow
            // it here.
            r.url = "http://127.0.0.1:" + std::to_string(port);
            r.pid = p.pid;
            // Read from the environment of the server process, not from our own. An empty value
            // means no password.
            if (auto pw = procs.environment_value(p.pid, "OPENCODE_SERVER_PASSWORD"); pw && !pw->empty())
                r.password = net::SecretString(std::move(*pw));
            out.push_back(std::move(r));
        }
    }
    return out;
}

ServerEndpoint endpoint_of(const Registration& r) {
    std::string_view url = r.url;
    while (url.ends_with('/')) url.remove_suffix(1);
    ServerEndpoint e;
    e.base_url = std::string(url);
    if (r.password) e.password = *r.password;
    return e;
}

// ---- the log scan -------------------------------------------------------------------------

namespace {

// Splits a log line into key=value pairs in their order, duplicates kept. The line `level=ERROR
// retry message="a \"b\""` gives (level, ERROR) and (message, a "b"); the bare word is dropped.
std::vector<std::pair<std::string, std::string>> split_fields(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        while (i < n && line[i] == ' ') ++i;
        if (i >= n) break;
        const std::size_t k0 = i;
        while (i < n && line[i] != ' ' && line[i] != '=') ++i;
        std::string key(line.substr(k0, i - k0));
        if (i >= n || line[i] != '=') continue;  // a word without "="
        ++i;
        std::string value;
        if (i < n && line[i] == '"') {
            ++i;
            // Inside quotes, spaces and "=" belong to the value. A backslash is dropped and the
            // character after it is taken literally, so \" does not end the value and \n becomes
            // the letter n. Without a closing quote the value runs to the end of the line.
            while (i < n && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < n) ++i;
                value += line[i++];
            }
            if (i < n) ++i;  // the closing quote
        } else {
            const std::size_t v0 = i;
            while (i < n && line[i] != ' ') ++i;
            value = std::string(line.substr(v0, i - v0));
        }
        // A field such as "=x" has no key: its value is consumed so that the scan moves on, then
        // dropped.
        if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

std::string_view trim_blank(std::string_view s) {
    return json::trim_white_space(s);
}

// Peels wrappers until a pass changes nothing. "Cause([Fail(no port)])" loses its three prefixes
// and one ")" and "]" in the first pass, leaving "no port)"; the second gives "no port" and the
// third stops. Each pass but the last shortens the text, so the loop ends.
std::string unwrap_cause(std::string_view c) {
    std::string s(trim_blank(c));
    for (;;) {
        const std::string before = s;
        for (std::string_view p : {"Cause(", "[", "Die(", "Fail(", "Interrupt("})
            if (std::string_view(s).starts_with(p)) s.erase(0, p.size());
        if (s.ends_with(')')) s.pop_back();
        if (s.ends_with(']')) s.pop_back();
        if (s == before) break;
    }
    return std::string(trim_blank(s));
}

// Fills `buf` from `offset`; false when the file ends or fails first.
bool read_at(int fd, std::string& buf, std::size_t offset) {
    std::size_t got = 0;
    while (got < buf.size()) {
        // pread may deliver less than asked, so reading resumes at `got`. An interrupted call is
        // repeated. Zero bytes mean the file is now shorter than the size taken earlier.
        const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The first use of a key wins. Without a message there is no error to show. Message "boot failed"
// with cause "Fail(port in use)" becomes "boot failed: port in use". The raw line is moved into
// the result last, after its fields have been copied out.
std::optional<BootError> boot_error_of(std::string line) {
    std::optional<std::string> message, cause, timestamp;
    for (auto& [k, v] : split_fields(line)) {
        if (k == "message" && !message)
            message = v;
        else if (k == "cause" && !cause)
            cause = v;
        else if (k == "timestamp" && !timestamp)
            timestamp = v;
    }
    if (!message) return std::nullopt;
    BootError b;
    b.message = *message;
    if (cause && !cause->empty()) b.message += ": " + unwrap_cause(*cause);
    b.timestamp = std::move(timestamp);
    b.line = std::move(line);
    return b;
}

}  // namespace

// Reads the log backwards, chunk by chunk, and looks at no more than the last `window` bytes. The
// newest "boot failed" error ends the search at once. Failing that, the newest error with
// role=server is used, then the newest error of another kind. A file that can't be opened or isn't
// a regular file gives none.
std::optional<BootError> boot_error_from_log(const fs::path& log, std::size_t window, std::size_t chunk) {
    // Opened without blocking and checked on the descriptor, so a FIFO put there between a check
    // and the open cannot hold the probe.
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on each of the many returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    // With 1000 bytes and a window of 300 the scan stops at offset 700. The comparison keeps the
    // unsigned subtraction from wrapping on a file smaller than the window.
    const std::size_t floor = size > window ? size - window : 0;
    std::optional<std::string> server_line, newest_error;
    std::string carry;
    std::size_t end = size;
    // A chunk of 0 would leave `start` equal to `end`, and the loop below would not advance.
    chunk = std::max<std::size_t>(chunk, 1);
    // Lines newest first; true when a "boot failed" line was found.
    auto examine = [&](std::string_view raw) -> std::optional<std::string> {
        std::string line = utf8_lossy(raw);
        while (line.ends_with('\r')) line.pop_back();
        if (line.find("level=ERROR") == std::string::npos) return std::nullopt;
        if (line.find("boot failed") != std::string::npos) return line;
        // Lines arrive newest first, so keeping the first match keeps the newest. Both are
        // fallbacks, used after the whole window held no "boot failed" line.
        if (!server_line && line.find("role=server") != std::string::npos) server_line = line;
        if (!newest_error) newest_error = line;
        return std::nullopt;
    };
    while (end > floor) {
        // From size 250 with floor 0 and chunk 100 the starts are 150, 50 and 0. A failed read
        // ends the loop, but fallbacks found so far still count.
        const std::size_t start = end - floor > chunk ? end - chunk : floor;
        std::string buf(end - start, '\0');
        if (!read_at(fd, buf, start)) break;
        // `carry` is the tail of a line that began in this earlier chunk. Joining it here makes
        // the line whole before it is examined, even if it spans several chunks.
        buf += carry;
        carry.clear();
        std::vector<std::string_view> lines;
        std::string_view rest = buf;
        for (;;) {
            const auto nl = rest.find('\n');
            lines.push_back(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        std::size_t first = 0;
        // The first piece may have begun before `start`, so it waits for the next round. It is
        // copied, since the views die with `buf`. At the floor no further round comes, and the
        // piece is examined as it is.
        if (start > floor) {
            carry = std::string(lines.front());
            first = 1;
        }
        for (std::size_t i = lines.size(); i-- > first;)
            if (auto hit = examine(lines[i])) return boot_error_of(std::move(*hit));
        end = start;
    }
    if (server_line) return boot_error_of(std::move(*server_line));
    if (newest_error) return boot_error_of(std::move(*newest_error));
    return std::nullopt;
}

// discover_running compares the "timed out" text literally to recognise a silent server, so the
// two must change together. A refused connection is found by its message in lower case, whatever
// capitals it uses.
std::string describe_error(const net::NetError& e) {
    if (e.kind == net::NetErrorKind::Timeout) return "timed out";
    if (e.kind == net::NetErrorKind::Connect) {
        std::string lower = e.message;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("refused") != std::string::npos) return "connection refused";
    }
    return e.message;
}

// ---- the configured model -----------------------------------------------------------------

namespace {

// JSON with comments to JSON: comments removed, trailing commas dropped, strings kept.
std::string clean_jsonc(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    const std::size_t n = t.size();
    // The next significant character at or after i (comments and blanks skipped), or 0.
    auto next_significant = [&](std::size_t i) -> char {
        while (i < n) {
            const char c = t[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
                while (i < n && t[i] != '\n') ++i;
            } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
                const auto e = t.find("*/", i + 2);
                i = e == std::string_view::npos ? n : e + 2;
            } else {
                return c;
            }
        }
        return 0;
    };
    std::size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (c == '"') {
            out += c;
            ++i;
            while (i < n && t[i] != '"') {
                if (t[i] == '\\' && i + 1 < n) out += t[i++];
                out += t[i++];
            }
            if (i < n) out += t[i++];
        } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
            while (i < n && t[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
            const auto e = t.find("*/", i + 2);
            i = e == std::string_view::npos ? n : e + 2;
        } else if (c == ',') {
            const char nx = next_significant(i + 1);
            if (nx != '}' && nx != ']') out += c;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A missing file and an unreadable one both give none, so configured_model simply moves on to its
// next candidate.
std::optional<std::string> read_text_file(const fs::path& p) {
    auto b = read_file(p);
    if (!b || !*b) return std::nullopt;
    return std::move(**b);
}

}  // namespace

// Accepts the model as a string or as an object with string fields: {"provider": "a", "model":
// "b"} gives "a/b". Bad JSON or another shape gives none.
std::optional<std::string> model_from_config_text(std::string_view text) {
    auto v = json::parse(clean_jsonc(text));
    if (!v || !v->is_object()) return std::nullopt;
    auto m = v->find("model");
    if (m == v->end()) return std::nullopt;
    std::string model;
    if (m->is_string()) {
        model = m->get<std::string>();
    } else if (m->is_object()) {
        auto p = m->find("provider");
        auto id = m->find("model");
        if (p == m->end() || id == m->end() || !p->is_string() || !id->is_string()) return std::nullopt;
        model = p->get<std::string>() + "/" + id->get<std::string>();
    } else {
        return std::nullopt;
    }
    // Everything from the first "#" on is cut, in both forms: "a/b#c" gives "a/b", and "#c" leaves
    // nothing and so gives none.
    if (auto hash = model.find('#'); hash != std::string::npos) model.resize(hash);
    std::string trimmed(json::trim_white_space(model));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The candidates run from most to least specific: project files, the named file, then the
// configuration folder. The first one that yields a model wins; files without a usable model are
// passed over, and nothing is merged between files.
std::optional<std::string> configured_model(const std::optional<fs::path>& project,
                                            const std::optional<fs::path>& opencode_config,
                                            const std::optional<fs::path>& config_dir) {
    std::vector<fs::path> candidates;
    if (project) {
        candidates.push_back(*project / "opencode.json");
        candidates.push_back(*project / "opencode.jsonc");
        candidates.push_back(*project / ".opencode" / "opencode.json");
        candidates.push_back(*project / ".opencode" / "opencode.jsonc");
    }
    if (opencode_config) candidates.push_back(*opencode_config);
    if (config_dir) {
        candidates.push_back(*config_dir / "opencode.json");
        candidates.push_back(*config_dir / "opencode.jsonc");
    }
    for (const auto& c : candidates)
        if (auto text = read_text_file(c))
            if (auto m = model_from_config_text(*text)) return m;
    return std::nullopt;
}

}  // namespace mrm::agents::opencode::discovery
