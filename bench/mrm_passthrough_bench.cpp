// The companion's pass-through: a 50 MB `cat` through the wrapped session beside the same `cat` in
// a bare pseudo-terminal, and one keystroke's echo through each.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mrm/cli/console.hpp"
#include "mrm/cli/pty.hpp"
#include "mrm/cli/session.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mrm::cli;

// 50u << 20 is 52,428,800 bytes, which the 80-byte lines written by big_file fill exactly with
// 655,360 lines.
constexpr std::size_t kFileBytes = 50u << 20;

// The function-local static runs the lambda once, on the first call, so both cat benchmarks read
// the same file and neither writes it inside its timed loop. The process id in the name keeps two
// runs at the same time apart.
const fs::path& big_file() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("mrm-passthrough-bench-" + std::to_string(::getpid()));
        std::ofstream out(p, std::ios::binary);
        std::string line(79, 'x');
        line += '\n';
        for (std::size_t n = 0; n < kFileBytes; n += line.size()) out << line;
        return p;
    }();
    return path;
}

ChildSpec cat_spec(std::vector<std::string> args) {
    return ChildSpec{"/bin/cat", std::move(args), "/", {}, 120, 30};
}

void BM_CatBarePty(benchmark::State& state) {
    const fs::path& file = big_file();
    PseudoTerminalSpawner spawner;
    std::string buf(65536, '\0');
    for (auto _ : state) {
        // Starting the child is part of the timed iteration, as it is in the session variant, so
        // both rows carry process start and exit besides the copying.
        auto child = spawner.spawn(cat_spec({file.string()}));
        if (!child) {
            state.SkipWithError(child.error().text.c_str());
            return;
        }
        const int fd = (*child)->output_fd();
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            // Zero and an error both end the loop: on Linux, reading a pseudo-terminal's
            // controlling side fails with EIO once the child's side is closed, instead of
            // returning zero.
            if (n <= 0) break;
            benchmark::DoNotOptimize(buf.data());
        }
        (void)(*child)->wait();
    }
    // The rate counts the file's size, not the bytes read from the terminal, so both cat rows
    // divide the same amount by their time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
// cat runs in another process, whose work this thread's CPU time would leave out, so wall time is
// measured.
BENCHMARK(BM_CatBarePty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatThroughSession(benchmark::State& state) {
    const fs::path& file = big_file();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        WrapperConfig config;
        config.program = "/bin/cat";
        config.args = {file.string()};
        config.cwd = "/";
        config.ready_file = "/nonexistent/ready";
        config.turns_dir = "/nonexistent/turns";
        Queue<console::ConsoleEvent> events;
        console::StdoutWriter out(null_fd);
        PseudoTerminalSpawner spawner;
        auto code = run_session(spawner, config, events, out);
        if (!code) {
            state.SkipWithError(code.error().text.c_str());
            return;
        }
    }
    ::close(null_fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_CatThroughSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waits until `fd` has yielded `want` more bytes.
void read_bytes(int fd, std::size_t want) {
    char buf[256];
    while (want > 0) {
        pollfd p{fd, POLLIN, 0};
        // A byte that never comes costs two seconds and then the caller goes on, so a lost echo
        // shows up as a very slow iteration and not as a hang.
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t n = ::read(fd, buf, std::min(want, sizeof buf));
        if (n <= 0) return;
        want -= static_cast<std::size_t>(n);
    }
}

void BM_EchoBarePty(benchmark::State& state) {
    PseudoTerminalSpawner spawner;
    auto child = spawner.spawn(cat_spec({}));  // the terminal echoes, cat repeats after a line end
    if (!child) {
        state.SkipWithError(child.error().text.c_str());
        return;
    }
    for (auto _ : state) {
        (void)!::write((*child)->input_fd(), "x", 1);
        read_bytes((*child)->output_fd(), 1);
    }
}
BENCHMARK(BM_EchoBarePty)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EchoThroughSession(benchmark::State& state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    WrapperConfig config;
    config.program = "/bin/cat";
    config.cwd = "/";
    config.ready_file = "/nonexistent/ready";
    config.turns_dir = "/nonexistent/turns";
    Queue<console::ConsoleEvent> events;
    console::StdoutWriter writer(out[1]);
    // run_session occupies its thread until the child ends, so it runs beside the loop, which
    // pushes keystrokes and reads their echo from the pipe.
    std::thread session([&] {
        PseudoTerminalSpawner spawner;
        (void)run_session(spawner, config, events, writer);
    });
    for (auto _ : state) {
        events.push(console::event::Input{"x"});
        read_bytes(out[0], 1);
    }
    // The keystrokes so far form one unfinished line. In a terminal's line mode, \x04 on such a
    // line only hands it to the reader; it means end of input on an empty line.
    events.push(console::event::Input{"\x04"});  // end of input: cat ends
    events.push(console::event::Input{"\r\x04"});
    // The thread uses config, events and writer by reference, so it must finish before they are
    // destroyed and before the pipe is closed.
    session.join();
    ::close(out[0]);
    ::close(out[1]);
}
BENCHMARK(BM_EchoThroughSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
