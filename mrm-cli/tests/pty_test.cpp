/*
 * Starts real programs through the pseudo-terminal spawner and the plain runner, and checks what
 * the child sees and how its end is reported. The terminal tests read the output until the child's
 * side closes and only then wait for the exit code. A program that cannot be executed must come
 * back as an error from the start call, never as an exit code.
 */
#include "mrm/cli/pty.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace mrm::cli {
namespace {

// Everything the terminal shows until its other side closes (EIO).
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

ChildSpec sh(std::string script) {
    // Columns come before rows here, while `stty size` prints rows first, hence `33 77` in the
    // size test.
    return ChildSpec{"/bin/sh", {"-c", std::move(script)}, "/", {}, 77, 33};
}

TEST(Pty, RunsInATerminalOfTheGivenSize) {
    PseudoTerminalSpawner spawner;
    ::setenv("MRM_PTY_TEST_B", "inherited", 1);
    ChildSpec spec =
        sh("printf '%s|%s|%s|' \"$A\" \"${MRM_PTY_TEST_B-unset}\" \"$(pwd)\"; stty size; exit 4");
    // A nullopt value removes the inherited variable instead of setting it empty.
    spec.env = {{"A", "set"}, {"MRM_PTY_TEST_B", std::nullopt}};
    auto child = spawner.spawn(spec);
    ::unsetenv("MRM_PTY_TEST_B");
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(read_all((*child)->output_fd()), "set|unset|/|33 77\r\n");
    EXPECT_EQ((*child)->wait(), 4);
}

TEST(Pty, ExecFailureIsAnErrorNotAnExitCode) {
    PseudoTerminalSpawner spawner;
    auto missing = spawner.spawn(ChildSpec{"/nonexistent/kiro-cli", {}, "/", {}, 80, 24});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
    auto denied = run_plain(ChildSpec{"/etc/hostname", {}, "/", {}, 0, 0});
    ASSERT_FALSE(denied);
    // The file exists but is not executable, so this failure must not read as a missing program.
    EXPECT_FALSE(denied.error().not_found);
    EXPECT_EQ(spawner.spawn(ChildSpec{"/bin/true", {}, "/", {}, 40000, 10}).error().text,
              "invalid console size");
}

TEST(Pty, ChildInheritsNoDescriptorOfOurs) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    // dup2 leaves close-on-exec clear, so 57 would survive an exec unless the spawner closes it.
    ASSERT_GE(::dup2(leaked, 57), 0);
    PseudoTerminalSpawner spawner;
    auto child = spawner.spawn(sh("ls /proc/self/fd"));
    ASSERT_TRUE(child);
    const std::string fds = read_all((*child)->output_fd());
    EXPECT_EQ(fds.find("57"), std::string::npos) << fds;
    EXPECT_EQ((*child)->wait(), 0);
    ::close(57);
    ::close(leaked);
}

TEST(Pty, ExitBySignalReadsAsAShellWould) {
    PseudoTerminalSpawner spawner;
    auto child = spawner.spawn(sh("kill -TERM $$"));
    ASSERT_TRUE(child);
    read_all((*child)->output_fd());
    EXPECT_EQ((*child)->wait(), 128 + 15);
    EXPECT_EQ(run_plain(sh("exit 3")).value(), 3);
}

}  // namespace
}  // namespace mrm::cli
