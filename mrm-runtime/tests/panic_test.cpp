// Fatal defects: one error record under "murmel::panic", the report on standard error, exit 101.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log/line.hpp"
#include "mrm/log/logging.hpp"
#include "mrm/rt/runtime.hpp"

namespace fs = std::filesystem;
using namespace mrm::log;
using ::testing::ExitedWithCode;

namespace {

// The child of a "threadsafe" death test is a fresh run of this binary: it finds the folder
// through its parent's pid.
fs::path panic_dir(const char* name, pid_t owner) {
    // The pid keeps test runs that share the temporary folder apart.
    return fs::temp_directory_path() / (std::string("mrm-panic-") + name + "-" + std::to_string(owner));
}

// Runs in the child, where getppid() names the test process, so the path equals the one log_text
// builds there with getpid(). MRM_LOG is cleared so that the caller's environment cannot filter
// out the expected records.
void start_logging(const char* name) {
    ::unsetenv("MRM_LOG");
    // Exit code 3 differs from the panic code, so a failed setup cannot pass for the expected
    // panic.
    if (!init(panic_dir(name, ::getppid()))) _exit(3);
}

// Runs in the parent once the child has exited. It joins the content of every file in the folder,
// so no file name is assumed, then deletes the folder, which means the text can be fetched just
// once per child.
std::string log_text(const char* name) {
    const auto dir = panic_dir(name, ::getpid());
    std::string all;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    fs::remove_all(dir);
    return all;
}

class PanicTest : public ::testing::Test {
  protected:
    // Has to be set before EXPECT_EXIT runs. In this style the child executes the binary afresh
    // instead of continuing from a fork, which matters because the statements start threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicTest, ExceptionOnAnUnnamedThread) {
    // An exception that leaves a thread's function ends in std::terminate, so the child never gets
    // past join(). The pattern is matched against its standard error.
    EXPECT_EXIT(
        {
            start_logging("thread");
            Logger("murmel_lib").info("before the panic");
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        ExitedWithCode(kPanicExitCode), "thread '<unnamed>' panicked at <unknown>:\nboom");
    const auto text = log_text("thread");
    EXPECT_NE(text.find(" INFO main murmel_lib: before the panic\n"), std::string::npos) << text;
    const auto at = text.find("ERROR <unnamed> murmel::panic: panic: boom\n");
    // Later searches start at this position, so they cannot match text before the panic record.
    // Without a valid position they would mean nothing.
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("   0: ", at), std::string::npos);  // the backtrace
    EXPECT_NE(text.find(" thread=<unnamed> location=<unknown>\n", at), std::string::npos);
}

TEST_F(PanicTest, NonStringPayload) {
    // An int has no message to read, so a fixed placeholder takes the place of the text.
    EXPECT_EXIT(
        {
            start_logging("payload");
            std::thread([] { throw 42; }).join();
        },
        ExitedWithCode(kPanicExitCode),
        "thread '<unnamed>' panicked at <unknown>:\n<non-string panic payload>");
    EXPECT_NE(log_text("payload").find("ERROR <unnamed> murmel::panic: panic: <non-string panic payload>\n"),
              std::string::npos);
}

TEST_F(PanicTest, ExplicitPanicCarriesItsLocation) {
    // An explicit panic knows its caller: file, line and column replace the "<unknown>" of the
    // other cases. The digits are matched by pattern so that edits to this file do not break the
    // test.
    EXPECT_EXIT(
        {
            start_logging("explicit");
            panic("invariant broken");
        },
        ExitedWithCode(kPanicExitCode), "panic_test.cpp:[0-9]+:[0-9]+:\ninvariant broken");
    const auto text = log_text("explicit");
    EXPECT_NE(text.find("panic: invariant broken\n"), std::string::npos);
    // The panic's location is this very file, spelled as the compiler spells it (ccache may make it
    // relative).
    EXPECT_NE(text.find("location=" __FILE__ ":"), std::string::npos) << text;
}

TEST_F(PanicTest, TaskThatThrowsIsADefect) {
    // The long sleep keeps the main thread busy until the worker panics. If no panic came, the
    // statement would finish after 30 seconds and the death test would fail.
    EXPECT_EXIT(
        {
            start_logging("task");
            mrm::rt::Runtime rt(mrm::rt::RuntimeOptions{.workers = 1});
            mrm::rt::spawn(rt.executor(), []() -> mrm::rt::Task<void> {
                // The unreachable co_return is what makes this lambda a coroutine. Without it the
                // exception would leave the call itself and not a running task.
                throw std::logic_error("task failed");
                co_return;
            });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ExitedWithCode(kPanicExitCode), "thread 'mrm-rt' panicked at <unknown>:\ntask failed");
    EXPECT_NE(log_text("task").find("ERROR mrm-rt murmel::panic: panic: task failed\n"), std::string::npos);
}

TEST_F(PanicTest, FatalSignal) {
    // ExitedWithCode rejects a death by signal, so SIGABRT has to be turned into a normal exit.
    // The parentheses are escaped here because this is a pattern, while the log search below uses
    // plain text.
    EXPECT_EXIT(
        {
            start_logging("signal");
            std::abort();
        },
        ExitedWithCode(kPanicExitCode), "thread 'main' panicked at <unknown>:\nfatal signal 6 \\(SIGABRT\\)");
    const auto text = log_text("signal");
    EXPECT_NE(text.find(" ERROR main murmel::panic: panic: fatal signal 6 (SIGABRT)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" thread=main location=<unknown>\n"), std::string::npos);
}

}  // namespace
