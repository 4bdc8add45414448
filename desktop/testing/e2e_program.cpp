// murmel-e2e: the murmel program for the end-to-end test, with three test doors the product has not:
// every call to the speech service (the streaming clients, the key test, the region probe) goes to
// the fake speech service named by MRM_E2E_SPEECH_BASE (loopback only: "ws://127.0.0.1:<port>"; any
// other base stops the start); once the pages are served the windows' tokens are written to the
// file MRM_E2E_TOKENS (made 0600) as {"origin", "main", "widget"}, so the test's own page client
// can call the commands a window calls; and MRM_E2E_SPEECH_RETURN_MS="<re-probe>,<least time off>"
// puts seconds in place of the speech fail-over's minutes before voice comes back after an outage
// (every re-probe that far apart, voice back no sooner than the second figure after it went off).
// Everything else is the program as it ships.
#include <mrm/json.hpp>
#include <mrm/shell/server.hpp>
#include <mrm/voice/speech/config.hpp>
#include "app/program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

char const* env(char const* name) {
    char const* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

void write_tokens(std::string const& path, mrm::shell::ShellServer const& server) {
    const std::string text = mrm::json::to_json(mrm::json::Value{{"origin", server.origin()},
                                                                 {"main", server.token("main")},
                                                                 {"widget", server.token("widget")}}) +
                             "\n";
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "murmel-e2e: cannot write the tokens to %s\n", path.c_str());
}

// "<re-probe ms>,<least time off ms>", each from 1 ms to an hour; none when malformed.
std::optional<std::pair<std::uint64_t, std::uint64_t>> return_times(std::string_view text) {
    auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc{} || end != t.data() + t.size() || v == 0 || v > 3'600'000) return std::nullopt;
        return v;
    };
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto reprobe = number(text.substr(0, comma));
    auto off = number(text.substr(comma + 1));
    if (!reprobe || !off) return std::nullopt;
    return std::pair{*reprobe, *off};
}

}  // namespace

// Before the libraries' load-time threads start, so that they inherit the blocked quit signals.
[[gnu::section(".preinit_array"),
  gnu::used]] static void (*const block_quit_signals_first)() = &mrm::desktop::app::block_quit_signals;

int main(int argc, char** argv) {
    mrm::desktop::app::ProgramOptions o;
    o.argv.assign(argv, argv + argc);
    if (char const* base = env("MRM_E2E_SPEECH_BASE")) o.speech_base = base;
    if (char const* tokens = env("MRM_E2E_TOKENS"))
        o.on_served = [path = std::string(tokens)](mrm::shell::ShellServer const& s) {
            write_tokens(path, s);
        };
    if (char const* times = env("MRM_E2E_SPEECH_RETURN_MS")) {
        auto t = return_times(times);
        if (!t) {
            std::fprintf(stderr,
                         "murmel-e2e: MRM_E2E_SPEECH_RETURN_MS is \"<re-probe ms>,<least time off ms>\"\n");
            return 1;
        }
        o.speech_policy = [t = *t](mrm::voice::speech::FailoverPolicy& p) {
            p.reprobe_ms = {t.first};
            p.min_offline_ms = t.second;
        };
    }
    return mrm::desktop::app::run(std::move(o));
}
