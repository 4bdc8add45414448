#include "mrm/cli/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "log.hpp"
#include "temp_dir.hpp"

namespace mrm::cli::console {
namespace {

TEST(Console, ResetRunIsTheTwelveSequences) {
    EXPECT_EQ(kResetRun.size(), 85u);
    EXPECT_TRUE(kResetRun.starts_with("\x1b[?9001l"));
    EXPECT_TRUE(kResetRun.ends_with("\x1b[0m\x1b[?25h"));
}

TEST(Console, OutputFilterDropsTheWin32InputRequest) {
    const std::string req = "\x1b[?9001h";
    // Split after each of the first seven bytes: removed all the same.
    for (std::size_t cut = 1; cut < req.size(); ++cut) {
        OutputFilter f;
        std::string out = f.filter("a" + req.substr(0, cut));
        out += f.filter(req.substr(cut) + "b");
        EXPECT_EQ(out, "ab") << cut;
    }
    const struct {
        std::vector<std::string> chunks;
        std::vector<std::string> outs;
    } cases[] = {
        {{"x" + req + req + "y"}, {"xy"}},
        {{"a\x1b[?90", "02h"}, {"a", "\x1b[?9002h"}},  // not the request: held, then passed whole
        {{"a\x1b", "[A"}, {"a", "\x1b[A"}},            // a lone ESC waits for the next chunk
        {{"\x1b[?9001l"}, {"\x1b[?9001l"}},
    };
    for (const auto& c : cases) {
        OutputFilter f;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(f.filter(c.chunks[i]), c.outs[i]);
    }
}

std::string drain(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(Console, WriterNeverCutsACharacter) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    StdoutWriter w(p[1]);
    EXPECT_FALSE(w.write("ab\xe2\x82"));  // the first two bytes of a three-byte character
    EXPECT_EQ(drain(p[0]), "ab");
    EXPECT_FALSE(w.write("\xac!"));
    EXPECT_EQ(drain(p[0]), "\xe2\x82\xac!");
    EXPECT_FALSE(w.write("\xff\x80\x80\x80"));  // not UTF-8: written as it is
    EXPECT_EQ(drain(p[0]), "\xff\x80\x80\x80");
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Log, AppendsLinesAndRefusesALink) {
    test::TempDir dir;
    const auto path = dir.path() / "logs" / "mrm.log";
    log::line("before open: nowhere");
    log::open(path);
    log::line("one");
    log::line("two\n1700000000000 forged\r\t\x7f");  // one entry, however its text ends lines
    log::close();
    log::line("after close: nowhere");
    std::ifstream f(path);
    std::string l1, l2, rest;
    std::getline(f, l1);
    std::getline(f, l2);
    std::getline(f, rest);
    EXPECT_TRUE(l1.ends_with(" one")) << l1;
    EXPECT_TRUE(l2.ends_with(" two\\x0A1700000000000 forged\\x0D\\x09\\x7F")) << l2;
    EXPECT_GT(std::stoll(l1.substr(0, l1.find(' '))), 1'700'000'000'000);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A link planted where the log goes is not followed.
    const auto target = dir.path() / "elsewhere";
    std::ofstream(target) << "keep\n";
    const auto link = dir.path() / "planted.log";
    std::filesystem::create_symlink(target, link);
    log::open(link);
    log::line("must not arrive");
    log::close();
    std::ifstream t(target);
    std::string all((std::istreambuf_iterator<char>(t)), {});
    EXPECT_EQ(all, "keep\n");

    // Nor is a FIFO waited on for a reader (this would block for good): the log stays closed.
    const auto fifo = dir.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log::open(fifo);
    log::line("must not arrive");
    log::close();
    char buf[64];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
    ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace mrm::cli::console
