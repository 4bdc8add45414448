#include "cli.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/process.hpp>
#include <mrm/types/folder.hpp>

#include "hook.hpp"
#include "log.hpp"
#include "mrm/cli/console.hpp"
#include "mrm/cli/kiro.hpp"
#include "mrm/cli/pty.hpp"
#include "mrm/cli/session.hpp"
#include "pipe_client.hpp"
#include "text.hpp"

extern char** environ;

namespace mrm::cli {
namespace fs = std::filesystem;

const std::string_view kUsage =
    "usage: mrm kiro [kiro-cli args\u2026]   run Kiro CLI with the murmel voice bridge\n"
    "       mrm hook                      Kiro Stop hook (run by Kiro, reads its JSON on stdin)\n"
    "       mrm --reset-terminal          restore terminal modes after a crash\n"
    "       mrm --version";

namespace {

constexpr std::string_view kInstallPage = "https://kiro.dev/docs/cli/installation/";

bool valid_utf8(std::string_view s) {
    return utf8_lossy(s) == s;
}

void err_line(std::string_view s) {
    write_all(STDERR_FILENO, fmt::format("{}\n", s));
}

// How long a murmel started here may take to show it runs before the agent starts without waiting.
constexpr std::chrono::milliseconds kAppStartMoments{2000};

// The banner's word on the voice bridge. murmel is started here, watched for its first moments,
// so that one that is missing or ends at once (no display, say) is told with its reason; the
// session then goes on without it, and the pipe client still connects if murmel comes later.
std::string voice_bridge_word(std::optional<PipeClientConfig>& pipe, bool& said_off) {
    std::string background = "voice bridge connects in the background";
    if (!pipe || env_lookup("MRM_NO_APP_START")) return background;
    if (::mrm::platform::ipc::connect_socket(pipe->socket)) return background;  // murmel runs already
    auto start = pipe_client::start_app_watched(pipe->expected_server, pipe->socket, kAppStartMoments);
    pipe->app_to_start.reset();  // started once, here
    if (start.kind != pipe_client::AppStart::Kind::Failed) return background;
    log::line("mrm: murmel could not be started: " + start.why);
    said_off = true;
    return fmt::format("murmel could not be started: {} \u00B7 going on without the voice bridge", start.why);
}

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

int kiro_flow(const std::vector<std::string>& kiro_args) {
    const pid_t pid = ::getpid();
    auto work = WorkDir::create(env_lookup, pid);
    if (!work) {
        err_line(fmt::format("mrm: cannot prepare the work folder: {}", work.error()));
        return 1;
    }
    std::error_code ec;
    fs::create_directories(work->turns(), ec);
    log::open(work->log_file());
    const std::string token = ready_token();
    auto kiro = find_kiro_cli(kiro_args, env_lookup);
    if (!kiro) {
        err_line(fmt::format("mrm: {}. Install Kiro CLI ({}) or add it to PATH.", kiro.error().text,
                             kInstallPage));
        return 127;
    }
    std::vector<EnvChange> env = child_env(environment(), work->ready_file(), token, work->turns(), pid);
    fs::path cwd = fs::current_path(ec);
    // A folder that cannot be read (it was deleted under the shell) has no name murmel could follow.
    std::optional<std::string> no_folder;
    if (ec) {
        cwd = ".";
        no_folder = ec.message();
    }
    // murmel turns away a companion whose folder its rule refuses (too long, a control character
    // in a name): the same rule here, so the banner never promises a bridge that cannot come.
    std::optional<std::string> folder_refused;
    if (!no_folder)
        if (auto ok = ::mrm::types::validate_folder(utf8_lossy(cwd.native())); !ok)
            folder_refused = ok.error();

    if (!console::is_console()) {
        // A hang-up or termination while the agent runs takes the work folder with it, as the
        // normal end does, so no turn marker of the dead agent is left behind.
        (void)console::install_exit_guard(work->remover());
        auto code = run_plain(ChildSpec{kiro->program, kiro->args, cwd, env, 0, 0});
        if (!code) {
            err_line(fmt::format("mrm: could not start {}: {}", kiro->program.string(), code.error().text));
            return 127;
        }
        return *code;
    }

    TermInfo term;
    term.wt = env_lookup("WT_SESSION").has_value();
    if (auto p = env_lookup("TERM_PROGRAM"); p && valid_utf8(*p)) term.program = *p;

    // Shared with the detached reader, which may outlive this function by a moment.
    auto events = std::make_shared<Queue<console::ConsoleEvent>>();
    auto pipe = no_folder || folder_refused
                    ? std::nullopt
                    : pipe_client_config(env_lookup, fs::read_symlink("/proc/self/exe", ec));
    // The guards come first: the signals they wait for are blocked in every thread started later,
    // the one that waits for a murmel started here included (one that does not block them would
    // take a hang-up and end us by default, the terminal left raw and the work folder behind).
    (void)console::install_guards(
        [events] {
            if (auto s = console::size()) events->push(console::event::Resize{s->first, s->second});
        },
        work->remover());
    std::string bridge;
    bool bridge_said_off = false;
    if (no_folder) {
        bridge = fmt::format(
            "the current folder cannot be read ({}), so murmel cannot follow this session \u00B7 going on "
            "without the voice bridge",
            *no_folder);
        log::line("mrm: the current folder cannot be read: " + *no_folder);
    } else if (folder_refused) {
        bridge = fmt::format(
            "murmel cannot follow a session in this folder ({}) \u00B7 going on without the voice bridge",
            *folder_refused);
        log::line("mrm: murmel cannot follow a session in this folder: " + *folder_refused);
    } else {
        bridge = voice_bridge_word(pipe, bridge_said_off);
    }
    // murmel's error line or the system's text stay text on the user's screen.
    write_all(STDOUT_FILENO,
              fmt::format("murmel \u25B8 wrapping kiro-cli \u00B7 {}\r\n", terminal_safe(bridge)));
    if (auto ok = console::setup(); !ok) {
        console::restore();
        err_line(fmt::format("mrm: cannot set up the console: {}", ok.error()));
        return 1;
    }
    const auto size = console::size().value_or(std::pair<std::uint16_t, std::uint16_t>{120, 30});
    try {
        std::thread([events] {
            ::pthread_setname_np(::pthread_self(), "mrm-console-in");
            console::input_loop(STDIN_FILENO,
                                [&events](console::ConsoleEvent e) { return events->push(std::move(e)); });
        }).detach();
    } catch (const std::system_error& e) {
        console::restore();
        err_line(fmt::format("mrm: cannot read the console: {}", e.what()));
        return 1;
    }
    console::StdoutWriter out(STDOUT_FILENO);

    WrapperConfig config;
    config.program = kiro->program;
    config.args = kiro->args;
    config.cwd = cwd;
    config.env = std::move(env);
    config.ready_file = work->ready_file();
    config.ready_token = token;
    config.turns_dir = work->turns();
    for (const auto& a : kiro->args) {
        if (!config.args_text.empty()) config.args_text += ' ';
        config.args_text += utf8_lossy(a);
    }
    config.pipe = std::move(pipe);
    // The watch asks four times a second while the folder is gone: a failure is told once, until
    // the folder could be made again.
    config.restore_work_dir = [&work, told = false]() mutable {
        auto ok = work->restore();
        if (ok) {
            told = false;
        } else if (!std::exchange(told, true)) {
            log::line("cannot make the work folder again: " + ok.error() +
                      "; the agent's turns go unseen until it can be made (said once)");
        }
    };
    config.term = term;
    config.bridge_said_off = bridge_said_off;
    config.columns = size.first;
    config.rows = size.second;

    PseudoTerminalSpawner spawner;
    auto result = run_session(spawner, config, *events, out, console::size);
    events->close();  // the reader ends at its next keystroke
    console::restore();
    if (!result) {
        err_line(fmt::format("mrm: could not start kiro-cli: {}", result.error().text));
        return result.error().not_found ? 127 : 1;
    }
    return *result;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    // A file-size limit makes writes fail (the hook log and the work folder report it), never
    // ends the companion.
    ::mrm::platform::ignore_file_size_signal();
    if (args.empty() || !valid_utf8(args[0])) {
        err_line(kUsage);
        return 2;
    }
    const std::string& first = args[0];
    if (first == "kiro") return kiro_flow(std::vector<std::string>(args.begin() + 1, args.end()));
    if (first == "hook") return hook::run();
    if (first == "--reset-terminal") {
        console::reset_terminal();
        return 0;
    }
    if (first == "-V" || first == "--version") {
        write_all(STDOUT_FILENO, fmt::format("{}\n", kVersion));
        return 0;
    }
    if (first == "-h" || first == "--help") {
        write_all(STDOUT_FILENO, fmt::format("{}\n", kUsage));
        return 0;
    }
    err_line(kUsage);
    return 2;
}

}  // namespace mrm::cli
