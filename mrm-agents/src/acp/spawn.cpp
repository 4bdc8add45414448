/*
 * Finds an agent's program, starts it as a child process and looks for the parts of a Kiro
 * installation around it. A launch goes in two steps: plan_launch turns a name or path into a
 * LaunchPlan, and spawn_agent runs that plan with its streams on the caller's executor. Failures
 * come back as a LaunchError whose kind decides the sentence shown. A detached coroutine reads
 * standard error into a tail that it shares with the returned SpawnedAgent.
 */
#include "acp/spawn.hpp"
#include "acp/runner/kiro_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/log/log.hpp"

namespace mrm::agents::acp::spawn {

namespace asio = boost::asio;

namespace {
const log::Logger spawn_log("mrm_agents::acp::spawn");
const log::Logger stderr_log("mrm_agents::acp::stderr");
}  // namespace

const char* to_string(LaunchVia via) {
    switch (via) {
        case LaunchVia::Direct:
            return "Direct";
    }
    return "Direct";
}

std::string LaunchError::text() const {
    switch (kind) {
        case Kind::NotFound:
            return what + " was not found";
        case Kind::Spawn:
            return "failed to start " + what + ": " + source;
        case Kind::NoPipe:
            return "the agent process has no " + what + " pipe";
        case Kind::Folder:
            return "the folder " + what + " cannot be used: " + source;
    }
    return what;
}

std::optional<std::filesystem::path> resolve_program(
    const std::string& name, const std::vector<std::filesystem::path>& extra_folders) {
    return platform::find_executable(name, extra_folders);
}

namespace {

bool regular_file(const std::filesystem::path& p) {
    struct stat sb {};
    // stat follows links, so a link to a regular file passes. The execute bit is not looked at
    // here; a file that cannot be run fails later, in spawn_agent.
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

LaunchPlan direct(std::filesystem::path p) {
    return LaunchPlan{p, {}, p, LaunchVia::Direct};
}

}  // namespace

// A bare name goes through the search, while a path is taken as given and the extra folders play
// no part in it.
std::optional<std::filesystem::path> locate_program(const AgentProgram& program,
                                                    const std::vector<std::filesystem::path>& extra_folders) {
    if (const auto* n = std::get_if<ProgramName>(&program)) return resolve_program(n->name, extra_folders);
    const auto& p = std::get<ProgramPath>(program).path;
    if (regular_file(p)) return p;
    return std::nullopt;
}

std::expected<LaunchPlan, LaunchError> plan_launch(const AgentProgram& program,
                                                   const std::vector<std::filesystem::path>& extra_folders) {
    if (auto found = locate_program(program, extra_folders)) return direct(std::move(*found));
    const auto* n = std::get_if<ProgramName>(&program);
    return std::unexpected(LaunchError{
        LaunchError::Kind::NotFound, n ? n->name : std::get<ProgramPath>(program).path.string(), {}});
}

namespace {

// The pipe and the tail come by value, so the coroutine's frame owns its share of both and can
// outlive the call that started it.
asio::awaitable<void> stderr_task(asio::posix::stream_descriptor pipe, std::shared_ptr<StderrTail> tail) {
    std::array<char, 8192> buf;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n =
            co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // The bytes are handled before the error is looked at, so nothing read is lost when the
        // loop ends.
        if (n > 0) {
            const std::string_view chunk(buf.data(), n);
            // The agent's own words, as they came: no trimming, no splitting into lines.
            if (stderr_log.enabled(log::Level::trace)) stderr_log.trace(utf8_lossy(chunk));
            tail->push(chunk);
        }
        if (ec) break;  // end of stream or a read error: the tail keeps what it has
    }
    tail->mark_ended();
}

}  // namespace

namespace {

// The agent works in its folder. One that is missing or cannot be entered fails the start as the
// child's change of folder would, but named for what it is, not as a program that could not start.
std::optional<LaunchError> unusable_folder(const std::filesystem::path& cwd) {
    // No folder was asked for, so there is nothing to check.
    if (cwd.empty()) return std::nullopt;
    auto folder = [&](std::string why) {
        return LaunchError{LaunchError::Kind::Folder, cwd.string(), std::move(why)};
    };
    std::error_code ec;
    const auto st = std::filesystem::status(cwd, ec);
    // Tested before ec, because a missing folder can set ec as well and would then be reported in
    // the system's words.
    if (st.type() == std::filesystem::file_type::not_found) return folder("it does not exist");
    if (ec) return folder(ec.message());
    if (!std::filesystem::is_directory(st)) return folder("it is not a folder");
    // Entering a folder takes the execute right and listing it the read right; both are required.
    // errno is read at once, before another call can change it.
    if (::access(cwd.c_str(), R_OK | X_OK) != 0) return folder(std::strerror(errno));
    return std::nullopt;
}

}  // namespace

std::expected<SpawnedAgent, LaunchError> spawn_agent(const asio::any_io_executor& ex, SpawnRequest request) {
    platform::ignore_sigpipe();
    // Checked before the start, while cwd is still in the request: a bad folder gives Kind::Folder
    // instead of a general Kind::Spawn.
    if (auto bad = unusable_folder(request.cwd)) return std::unexpected(std::move(*bad));
    platform::SpawnSpec spec;
    spec.program = request.plan.program;
    spec.args = request.plan.args;
    // The plan's own arguments stay in front: a plan with {"a"} and a request with {"b"} run the
    // program with a b.
    spec.args.insert(spec.args.end(), request.args.begin(), request.args.end());
    spec.env = std::move(request.env);
    spec.cwd = std::move(request.cwd);
    auto started = platform::spawn(spec);
    if (!started) {
        return std::unexpected(LaunchError{LaunchError::Kind::Spawn, spec.program.string(),
                                           std::strerror(started.error().error)});
    }
    // From here the child has an owner, so the early returns for a missing pipe below also drop
    // the process.
    auto child = std::make_unique<platform::Child>(std::move(*started));
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    if (!in) return std::unexpected(LaunchError{LaunchError::Kind::NoPipe, "stdin", {}});
    if (!out) return std::unexpected(LaunchError{LaunchError::Kind::NoPipe, "stdout", {}});
    if (!err) return std::unexpected(LaunchError{LaunchError::Kind::NoPipe, "stderr", {}});

    auto tail = std::make_shared<StderrTail>();
    // release() gives up the descriptor, so the stream is the only one to close it. Reading starts
    // without waiting for the caller, since an agent that fills an unread pipe would block.
    asio::co_spawn(ex, stderr_task(asio::posix::stream_descriptor(ex, err.release()), tail), asio::detached);
    std::uint32_t pid = child->pid();
    const auto program = spec.program.string();
    spawn_log.info("agent spawned", log::kv("program", program), log::kv("pid", pid),
                   log::kv("via", to_string(request.plan.via)));
    return SpawnedAgent{asio::posix::stream_descriptor(ex, in.release()),
                        asio::posix::stream_descriptor(ex, out.release()), pid, std::move(child), tail};
}

}  // namespace mrm::agents::acp::spawn

namespace mrm::agents::acp::runner {

// Looks beside the program, then one folder up, and only then where a link leads. Finds add up
// over the folders, so the parts need not lie together.
KiroInstall detect_kiro_install(const std::filesystem::path& program) {
    KiroInstall found;
    auto folder = program.parent_path();
    // A bare name has no folder to look in.
    if (folder.empty()) return found;
    auto look = [&](const std::filesystem::path& dir) {
        std::error_code ec;
        // A part already found is not looked up again, and a later folder cannot unset it. With ec
        // given, a failed lookup counts as absent instead of throwing.
        found.tui_js = found.tui_js || std::filesystem::exists(dir / "tui.js", ec);
        found.bun = found.bun || std::filesystem::exists(dir / "bun", ec);
        found.kas = found.kas || std::filesystem::exists(dir / "kas", ec);
    };
    auto look_around = [&](const std::filesystem::path& dir) {
        look(dir);
        // The root is its own parent, so the comparison keeps it from being searched twice.
        if (!found.complete() && dir.has_parent_path() && dir.parent_path() != dir) look(dir.parent_path());
    };
    look_around(folder);
    // A link on the search path (say ~/.local/bin/kiro-cli) points into the installation itself.
    std::error_code ec;
    if (!found.complete() && std::filesystem::is_symlink(program, ec)) {
        auto target = std::filesystem::canonical(program, ec);
        // canonical follows the whole chain of links. A link to /opt/kiro/bin/kiro-cli leads to
        // /opt/kiro/bin and then /opt/kiro; a target in the folder already searched is skipped.
        if (!ec && target.parent_path() != folder) look_around(target.parent_path());
    }
    return found;
}

}  // namespace mrm::agents::acp::runner
