/*
 * Runs the Unix-domain socket server, its connection reader and writer, and the peer and path
 * checks against real sockets and processes. The server's coroutines run on a background
 * io_context thread while the test body plays the client with blocking descriptors and collects
 * coroutine results through futures. An accept is started before the client connects, so one
 * pending future shows both who is refused and who is let in. Objects that the server or a
 * coroutine refers to are declared before it, so they are destroyed after it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "helpers.hpp"
#include "mrm/platform/ipc/socket_server.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace socket_server_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mrm::platform;
using namespace mrm::types::pipe;
using test_support::TempDir;

namespace {

// An io_context running on its own thread for the test's coroutines.
struct Loop {
    // Members are built in this order, so the thread starts last, when the context and its work
    // guard already exist.
    asio::io_context io;
    // Without the guard, run() would return as soon as no work is queued, and coroutines spawned
    // later would never be resumed.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        work.reset();
        // stop() makes run() return even if a coroutine is still waiting, as after a failed
        // assertion. The join must come before io is destroyed, because the thread is using it.
        io.stop();
        thread.join();
    }
    template <class F>
    auto run(F f) {
        // The coroutine runs on the loop thread. The future carries its result, or rethrows its
        // exception from get(). What the callable captures by reference must live until the
        // coroutine ends.
        return asio::co_spawn(io, std::move(f), asio::use_future);
    }
};

void send_all(int fd, std::string_view bytes) {
    // A write may take only part of the bytes, so the loop drops what was sent and goes on. A
    // failed assertion returns from this helper only, not from the calling test.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the peer sends until it closes (blocking).
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    // Both end of file (0) and an error (-1) end the loop. The descriptor therefore has to be
    // blocking, or "nothing yet" would be taken for the end.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A client that is another program: perl connects, and says what became of the connection.
std::string foreign_client(const fs::path& socket, std::vector<std::string> prefix = {}) {
    std::vector<std::string> args = std::move(prefix);
    // A prefix goes before perl and becomes the program that is started. With the setpriv prefix,
    // program is /usr/bin/setpriv and perl with its script are its last arguments. Without one,
    // program is perl itself.
    args.insert(args.end(),
                {"/usr/bin/perl", "-MIO::Socket::UNIX", "-e",
                 "my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or do { print \"no: $!\"; exit };"
                 " my $n = sysread($s, my $b, 10); print defined $n && $n == 0 ? 'closed' : 'open';",
                 socket.string()});
    std::string program = args.front();
    args.erase(args.begin());
    auto child = spawn({program, args, {}, {}});
    if (!child) return "spawn failed: " + child.error().text();
    auto out = child->take_stdout();
    // drain() would stop at the first read that finds the pipe empty, so the non-blocking flag is
    // cleared first.
    int flags = ::fcntl(out.get(), F_GETFL);
    ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Output is read to its end before the wait, so the child cannot get stuck on a full pipe
    // while this side waits for it to exit.
    std::string said = drain(out.get());
    child->wait();
    return said;
}

fs::path self_exe() {
    return current_exe().value();
}

ipc::ServerConfig config(const fs::path& dir, std::vector<fs::path> allowed) {
    ipc::ServerConfig cfg;
    // The murmel folder is not created here; binding the server has to make it.
    cfg.path = dir / "murmel" / "companion-v1.sock";
    cfg.allowed_clients = std::move(allowed);
    return cfg;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself, so a link standing in the path would show its own mode and
    // not its target's. The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(SocketServer, AdmitsOnlyOurUserRunningAnAllowedExecutable) {
    TempDir dir;
    Loop loop;
    // The allowed entry is a link to this test program: it is compared by its canonical path.
    fs::create_symlink(self_exe(), dir.path / "mrm");
    // The first entry does not exist, and it must neither make the bind fail nor keep the second
    // entry from matching.
    auto cfg = config(dir.path, {dir.path / "absent" / "mrm", dir.path / "mrm"});
    std::atomic<int> calls{0};
    cfg.creds = [&calls](int fd) -> std::expected<ipc::PeerCred, std::error_code> {
        // The perl client has another pid, so the && stops before calls++ and uses up no count.
        // The first connection from this process sees calls at 0 and gets uid + 1; the second sees
        // 1 and gets its real credentials.
        auto real = ipc::peer_cred(fd);
        // The first admitted-looking caller claims to be someone else.
        if (real && real->pid == static_cast<std::uint32_t>(::getpid()) && calls++ == 0)
            return ipc::PeerCred{real->pid, real->uid + 1};
        return real;
    };
    auto server = ipc::SocketServer::bind(loop.io.get_executor(), cfg);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(mode_of(cfg.path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(cfg.path), 0600u);

    // One accept stays pending through both refusals; it may complete only for an admitted client.
    auto accepted = loop.run([&]() -> asio::awaitable<std::expected<ipc::AcceptedClient, std::error_code>> {
        co_return co_await server->accept();
    });
    // Another program, then this program under another uid: both are closed unserved.
    EXPECT_EQ(foreign_client(cfg.path), "closed");
    auto other_user = ipc::connect_socket(cfg.path).value();
    // The connect itself succeeds; the refusal shows as an end of file with no bytes sent.
    EXPECT_EQ(drain(other_user.get()), "");
    // A zero wait only polls: the future is not ready, so neither refused client was handed out by
    // accept.
    EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The server still serves: this program as itself is admitted.
    auto ours = ipc::connect_socket(cfg.path).value();
    auto client = accepted.get();
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->pid, static_cast<std::uint32_t>(::getpid()));
    // The image is the real executable path, not the link through which it was allowed.
    EXPECT_EQ(client->image, self_exe());

    // The companion's own check of the server.
    EXPECT_TRUE(ipc::verify_server(ours.get(), dir.path / "mrm"));
    EXPECT_EQ(ipc::verify_server(ours.get(), "/usr/bin/perl").error(),
              "pipe server is " + self_exe().string() + " (expected /usr/bin/perl)");
}

TEST(SocketServer, AnotherUserCannotReachTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    TempDir dir;
    Loop loop;
    auto cfg = config(dir.path, {self_exe()});
    auto server = ipc::SocketServer::bind(loop.io.get_executor(), cfg);
    ASSERT_TRUE(server);
    std::string said =
        foreign_client(cfg.path, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // The "no: " comes from the perl script when its connect fails, so this client is stopped by
    // file permissions before the server sees a connection.
    EXPECT_TRUE(said.starts_with("no: Permission denied")) << said;
}

TEST(SocketServer, OneInstanceAndAPrivateFolder) {
    TempDir dir;
    Loop loop;
    auto cfg = config(dir.path, {self_exe()});
    {
        auto first = ipc::SocketServer::bind(loop.io.get_executor(), cfg);
        ASSERT_TRUE(first);
        // Both binds are in one process, so the refusal must not depend on the holder being a
        // different process.
        auto second = ipc::SocketServer::bind(loop.io.get_executor(), cfg);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), std::make_error_code(std::errc::address_in_use));
    }
    // The first one is gone and left its socket file: the next one replaces it.
    ASSERT_TRUE(fs::exists(fs::symlink_status(cfg.path)));
    EXPECT_TRUE(ipc::SocketServer::bind(loop.io.get_executor(), cfg));

    // A socket folder that is someone else's is never used.
    if (::geteuid() == 0) {
        fs::path theirs = dir.path / "theirs";
        fs::create_directory(theirs);
        // Giving a folder away needs root, hence the check around this part. The path inside it is
        // otherwise ordinary, so the owner is what the refusal rests on.
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        auto c = cfg;
        c.path = theirs / "companion-v1.sock";
        EXPECT_EQ(ipc::SocketServer::bind(loop.io.get_executor(), c).error(),
                  std::make_error_code(std::errc::operation_not_permitted));
    }
}

// What the server told of its path, in order.
struct Notices {
    // Guards got, which the server's callback fills while the test thread takes from it.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ipc::PathNotice> got;
    std::function<void(const ipc::PathNotice&)> sink() {
        // The callback keeps a pointer to this object, so a Notices must outlive the server it is
        // given to.
        return [this](const ipc::PathNotice& n) {
            std::lock_guard l(mu);
            got.push_back(n);
            cv.notify_all();
        };
    }
    std::optional<ipc::PathNotice> next() {
        std::unique_lock l(mu);
        // The predicate covers a notice that came before the wait began as well as spurious
        // wakeups. An empty result means that nothing came within 20 seconds.
        if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return !got.empty(); })) return std::nullopt;
        auto n = got.front();
        got.pop_front();
        return n;
    }
};

// A socket file bound at `path` (by way of a name beside it, renamed into place at once, so the
// server never sees the path empty); `serve` keeps it listening, else it is left stale.
UniqueFd socket_at(const fs::path& path, bool serve) {
    // The temporary name is in the same folder, hence on the same file system, so the rename
    // replaces the target in one step.
    fs::path tmp = path.parent_path() / "made.sock";
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The extra byte copies the terminating null. The path with that byte must fit in sun_path,
    // which is 108 bytes on Linux.
    std::memcpy(a.sun_path, tmp.c_str(), tmp.native().size() + 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (serve) {
        // Listening is enough for a connect to succeed; nobody has to accept. That is what makes
        // the path look served.
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    fs::rename(tmp, path);
    // Closing a bound socket does not remove its file, so an entry stays behind that refuses
    // connections. The caller then gets an empty descriptor; when serving, it must keep the
    // returned one open.
    if (!serve) fd.reset();
    return fd;
}

// The runtime folder, the socket or its lock removed under a running server: it listens on the
// same path again, takes the lock again (a later start is refused), and the companion's own connect
// and check reach it. What is not ours in the path's place is left and told once.
TEST(SocketServer, ListensAgainWhenItsPathIsTakenAway) {
    TempDir dir;
    Loop loop;
    auto cfg = config(dir.path, {self_exe()});
    // A short interval lets the server notice each change soon, well inside the 20 seconds that
    // next() waits.
    cfg.recheck_every = std::chrono::milliseconds(10);
    Notices notices;
    cfg.on_path = notices.sink();
    auto server = ipc::SocketServer::bind(loop.io.get_executor(), cfg);
    ASSERT_TRUE(server) << server.error().message();
    const fs::path folder = cfg.path.parent_path();
    const fs::path lock = cfg.path.string() + ".lock";
    using Kind = ipc::PathNotice::Kind;
    const std::string path = cfg.path.string();

    // These outlive the single steps: take fills them, and give_back closes them to end the block.
    UniqueFd squatter, other_lock;
    struct Case {
        const char* what;
        std::function<void()> take;          // done to the path
        std::optional<std::string> blocked;  // what is told of something not ours
        std::function<void()> give_back;     // after a block: what clears it
        std::string renewed;                 // what is told when taken again
    } const cases[] = {
        {"the folder removed",
         [&] {
             // Moving the folder away first makes it vanish in one step, so the server cannot
             // catch it half emptied and report a missing socket or lock instead.
             fs::rename(folder, dir.path / "gone");
             fs::remove_all(dir.path / "gone");
         },
         {},
         {},
         "the folder was removed"},
        {"the folder replaced by a link to another",
         [&] {
             fs::create_directory(dir.path / "elsewhere");
             fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "link");
             // Swapped in one step, so the server never sees the path empty.
             ASSERT_EQ(::renameat2(AT_FDCWD, (dir.path / "link").c_str(), AT_FDCWD, folder.c_str(),
                                   RENAME_EXCHANGE),
                       0)
                 << std::strerror(errno);
             // After the exchange, "link" names the real folder with the old socket and lock in
             // it. It is put aside and deleted in give_back.
             fs::rename(dir.path / "link", dir.path / "gone");
         },
         "the folder " + folder.string() + " cannot be used: Not a directory",
         [&] {
             EXPECT_TRUE(fs::is_empty(dir.path / "elsewhere")) << "nothing is made through the link";
             // This removes the link, not the folder it points to, so the server next finds the
             // path empty and reports the folder as removed.
             fs::remove(folder);
             fs::remove_all(dir.path / "gone");
         },
         "the folder was removed"},
        {"the socket removed", [&] { fs::remove(cfg.path); }, {}, {}, "the socket was removed"},
        {"the lock removed", [&] { fs::remove(lock); }, {}, {}, "the lock file was removed"},
        {"a stale socket in its place",
         [&] { socket_at(cfg.path, false); },
         {},
         {},
         "a socket nobody serves stood in its place"},
        {"a file in its place",
         [&] {
             // The file is written beside the socket and renamed over it. Removing the socket
             // first could bring a "socket was removed" notice before the expected one.
             test_support::write_file(folder / "made", "theirs");
             fs::rename(folder / "made", cfg.path);
         },
         path + " is now a file that murmel did not make",
         [&] {
             EXPECT_EQ(test_support::read_file(cfg.path), "theirs") << "left as it is";
             fs::remove(cfg.path);
         },
         "the socket was removed"},
        {"its lock file replaced by one another process holds",
         [&] {
             other_lock = UniqueFd(::open((folder / "made").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
             // flock belongs to the open file, not the process, so this separate open stands in
             // for another process. The lock stays with the file through the rename and ends when
             // other_lock is closed.
             ASSERT_EQ(::flock(other_lock.get(), LOCK_EX | LOCK_NB), 0);
             fs::rename(folder / "made", lock);
         },
         "another process holds " + lock.string(), [&] { other_lock.reset(); }, "the lock file was removed"},
        {"a socket another program serves", [&] { squatter = socket_at(cfg.path, true); },
         path + " is now served by another program", [&] { squatter.reset(); },
         "a socket nobody serves stood in its place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The accept starts before the path is disturbed, so the same pending call has to deliver
        // a client that arrives through the renewed socket.
        auto accepted =
            loop.run([&]() -> asio::awaitable<std::expected<ipc::AcceptedClient, std::error_code>> {
                co_return co_await server->accept();
            });
        c.take();
        // A case with a block must give exactly two notices, Blocked and then Renewed after
        // give_back; the others give Renewed alone.
        if (c.blocked) {
            auto n = notices.next();
            ASSERT_TRUE(n);
            EXPECT_EQ(n->kind, Kind::Blocked);
            EXPECT_EQ(n->text, *c.blocked);
            c.give_back();
        }
        // This also synchronises the test: the modes, the lock and the connect below are checked
        // only after the server has said that it is back.
        auto n = notices.next();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->kind, Kind::Renewed);
        EXPECT_EQ(n->text, c.renewed);
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(cfg.path), 0600u);
        EXPECT_EQ(ipc::SocketServer::bind(loop.io.get_executor(), cfg).error(),
                  std::make_error_code(std::errc::address_in_use))
            << "the lock is held again";

        auto fd = ipc::connect_socket(cfg.path);
        ASSERT_TRUE(fd) << fd.error().message();
        EXPECT_TRUE(ipc::verify_server(fd->get(), self_exe()));
        auto client = accepted.get();
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_EQ(client->pid, static_cast<std::uint32_t>(::getpid()));
    }
    // The server is still running and may call the sink, so the queue is read under its lock. With
    // a recheck every 10 ms, a repeated notice would have been left here.
    std::lock_guard l(notices.mu);
    EXPECT_TRUE(notices.got.empty()) << "each trouble is told once";
}

TEST(PipeConnection, ReadsMessagesAndWritesLines) {
    TempDir dir;
    Loop loop;
    auto cfg = config(dir.path, {self_exe()});
    auto server = ipc::SocketServer::bind(loop.io.get_executor(), cfg).value();

    using Halves = std::pair<ipc::PipeReader, ipc::PipeWriter>;
    // Gives the client's descriptor with the server's two halves of the same connection. The
    // accept is spawned first, then the connect completes it.
    auto next_connection = [&] {
        auto f = loop.run([&]() -> asio::awaitable<std::optional<Halves>> {
            auto c = co_await server.accept();
            if (!c) co_return std::nullopt;
            auto halves = ipc::split(std::move(*c), loop.io.get_executor());
            if (!halves) co_return std::nullopt;
            co_return std::move(*halves);
        });
        auto fd = ipc::connect_socket(cfg.path).value();
        auto halves = f.get();
        EXPECT_TRUE(halves);
        return std::pair(std::move(fd), std::move(*halves));
    };
    auto [fd, halves] = next_connection();
    auto& [reader, writer] = halves;

    auto read_all = [&](ipc::PipeReader& r) {
        return loop.run([&r]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            for (;;) {
                // There are three outcomes: an error, an empty value at the end of the stream, or
                // a message. An error is recorded, and reading goes on unless it ends the
                // connection, so one bad line does not hide the next.
                auto m = co_await r.read_message<MrmToApp>();
                if (!m)
                    seen.push_back("err: " + m.error().text());
                else if (!*m)
                    break;
                else
                    seen.push_back(mrm::json::to_json(**m));
                if (!m && m.error().ends_connection()) break;
            }
            co_return seen;
        });
    };
    auto seen = read_all(reader);
    // The cut falls inside the key "mrmPid", so the reader has to join two writes into one line.
    send_all(fd.get(), "{\"t\":\"hello\",\"v\":1,\"mrm");
    // This holds the end of the hello with a carriage return, an empty line, a line of blanks, an
    // invalid line and an unfinished last one. The blank lines yield nothing, which leaves three
    // results.
    send_all(fd.get(), "Pid\":42,\"cwd\":\"/w\"}\r\n\n  \noops\n{\"t\":\"ready\"}");
    // A reply goes out while the read is pending.
    auto wrote = loop.run([&]() -> asio::awaitable<std::expected<void, PipeError>> {
        co_return co_await writer.write_message(AppToMrm(app_to_mrm::Ping{}));
    });
    ASSERT_TRUE(wrote.get());
    char buf[64];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0)), "{\"t\":\"ping\"}\n");
    ::shutdown(fd.get(), SHUT_WR);  // the last line has no line feed
    auto got = seen.get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].starts_with("{\"t\":\"hello\",\"v\":1,\"mrmPid\":42,")) << got[0];
    EXPECT_EQ(got[1], "err: invalid message: expected value at line 1 column 1");
    EXPECT_EQ(got[2], "{\"t\":\"ready\"}");

    // An endless line ends the connection without being held; a silent peer is dropped in time.
    auto [fd2, halves2] = next_connection();
    auto seen2 = read_all(halves2.first);
    // Only the last byte passes the limit, so the reader has no cause to give up before everything
    // is sent. It is already running, which keeps this blocking write from stalling on a full
    // socket buffer.
    send_all(fd2.get(), std::string(kMaxLineBytes + 1, 'x'));
    // The single entry shows that this error ends the connection. The client is still open, so a
    // reader that went on would wait forever.
    EXPECT_EQ(seen2.get(), (std::vector<std::string>{"err: message exceeds 1048576 bytes"}));

    auto [fd3, halves3] = next_connection();
    auto silent = loop.run([&]() -> asio::awaitable<ipc::ReadResult<HookToApp>> {
        // fd3 stays open and sends nothing, so only the 20 ms limit can end this read.
        co_return co_await halves3.first.read_message<HookToApp>(std::chrono::milliseconds(20));
    });
    auto timed_out = silent.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "no message within 20 ms");
}

TEST(PipeConnection, FirstMessageNamesTheRealPeer) {
    mrm_to_app::Hello hello;
    hello.mrm_pid = 42;
    EXPECT_TRUE(ipc::check_hello(hello, 42));
    EXPECT_EQ(ipc::check_hello(hello, 43).error(), "hello names pid 42 but the peer is pid 43");
    // The pid still matches here, so the version alone causes the refusal.
    hello.v = 2;
    EXPECT_EQ(ipc::check_hello(hello, 42).error(), "protocol version 2 is not supported (expected 1)");
    // The first two values are the protocol version and the pid: version 1 is accepted, and 7 is
    // compared with the peer's 8.
    EXPECT_EQ(ipc::check_stop(hook_to_app::Stop{1, 7, "s", "/w"}, 8).error(),
              "stop names pid 7 but the peer is pid 8");
    EXPECT_TRUE(ipc::check_stop(hook_to_app::Stop{1, 7, "s", "/w"}, 7));
}

TEST(LocalSocket, NamesAndAllowedCompanions) {
    DataRoots roots;
    roots.home = "/home/u";
    roots.data = "/home/u/.local/share";
    roots.runtime = "/run/user/1000/murmel";
    EXPECT_EQ(ipc::companion_socket(roots), fs::path("/run/user/1000/murmel/companion-v1.sock"));
    EXPECT_EQ(ipc::hook_socket(roots), fs::path("/run/user/1000/murmel/hook-v1.sock"));
    // There are two candidates, in this order: mrm in the murmel folder under the data root, and
    // mrm beside the given executable.
    EXPECT_EQ(ipc::allowed_companions(roots, "/opt/murmel/murmel"),
              (std::vector<fs::path>{"/home/u/.local/share/murmel/mrm", "/opt/murmel/mrm"}));
    // The executable is itself in the data root's murmel folder, so both candidates are the same
    // path and it is listed once.
    EXPECT_EQ(ipc::allowed_companions(roots, "/home/u/.local/share/murmel/murmel"),
              (std::vector<fs::path>{"/home/u/.local/share/murmel/mrm"}));
    roots.home.reset();  // without a home nothing in the product folder is trusted
    // roots.data is still set, yet its entry is gone; only the one beside the executable remains.
    EXPECT_EQ(ipc::allowed_companions(roots, "/opt/murmel/murmel"),
              (std::vector<fs::path>{"/opt/murmel/mrm"}));
}

}  // namespace socket_server_test
}  // namespace
