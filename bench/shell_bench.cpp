// The page bridge on loopback: events published on the hub reaching two subscribed pages (each a
// WebSocket client reading in its own thread), beside a bare Beast WebSocket echo of a message of
// the same size in the same run.
//   PublishToTwoPages: one event, until both pages' handlers have it (publish → handler time).
//   Burst/64: 64 events back to back, until both pages have all (events per second).
//   BareEcho: one message to an echo server and back.
#include <mrm/desktop/app/ui_commands.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/json.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace mrm;

// A page: authenticates, subscribes, then counts the events it receives.
class BenchPage {
  public:
    // Connects, shakes hands and sends both requests with blocking calls before the reader thread
    // exists, so set-up and reader never use the socket at the same time. The replies are left for
    // the reader to take.
    BenchPage(shell::ShellServer& server, std::string const& label) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
        // Must be set before handshake(), which is where the decorator is applied to the upgrade
        // request; the Origin header then carries the server's own origin.
        ws_.set_option(websocket::stream_base::decorator(
            [o = server.origin()](websocket::request_type& r) { r.set(beast::http::field::origin, o); }));
        ws_.handshake("127.0.0.1:" + std::to_string(server.port()), "/ipc");
        ws_.write(asio::buffer("{\"auth\":\"" + server.token(label) + "\"}"));
        // The std::string wrapper matters: asio::buffer on a bare literal would also send its
        // closing NUL. The temporary lives until the blocking write returns.
        ws_.write(asio::buffer(std::string(R"({"id":1,"cmd":"ui_subscribe","args":{"events":1,"hot":2}})")));
        reader_ = std::thread([this] {
            beast::flat_buffer b;
            beast::error_code ec;
            for (;;) {
                ws_.read(b, ec);
                if (ec) return;
                // A cheap test instead of parsing: in a text such as {"ch":1,...} index 2 is the c
                // of the first key, while one starting {"id" has an i there and is not counted.
                // The size check keeps the index in range.
                if (b.size() > 5 && static_cast<char const*>(b.data().data())[2] == 'c')
                    received.fetch_add(1);
                // read() appends to the buffer, so without this index 2 would go on looking at the
                // first message.
                b.consume(b.size());
            }
        });
    }
    ~BenchPage() {
        beast::error_code ec;
        // The reader sits in a blocking read; shutting the socket down makes that read fail, so
        // the join can finish. Passing ec keeps an already closed socket from throwing out of the
        // destructor.
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        reader_.join();
    }
    // A running total for the life of the page, never reset; callers therefore wait for totals,
    // not for counts per run.
    std::atomic<std::uint64_t> received{0};

  private:
    // Declared before ws_, which is built on it and must be destroyed first.
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::thread reader_;
};

struct Bridge {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 4}};
    std::shared_ptr<desktop::Hub> hub = std::make_shared<desktop::Hub>(types::settings::Settings{});
    std::unique_ptr<shell::HeadlessShell> shell;
    std::vector<std::unique_ptr<BenchPage>> pages;

    Bridge() {
        shell::Dispatcher d(runtime.executor());
        desktop::app::register_ui_commands(d, {.hub = hub, .windows = {}});
        shell::ServerConfig cfg;
        // Port 0 lets the system pick a free port, which is why BenchPage asks the server for the
        // number.
        cfg.port = 0;
        shell = std::move(*shell::HeadlessShell::start(runtime.executor(), cfg,
                                                       shell::AssetSet::from_files({}), d.invoke_handler()));
        pages.push_back(std::make_unique<BenchPage>(shell->server(), "main"));
        pages.push_back(std::make_unique<BenchPage>(shell->server(), "widget"));
        // The snapshots.
        wait_for(1);
    }
    // The shell stops first, then each page joins its reader, and the runtime whose executor the
    // shell was started on goes last.
    ~Bridge() {
        shell->stop();
        pages.clear();
        runtime.shutdown();
    }
    // Spins until every page has counted at least n events. There is no timeout, so n must not
    // exceed what has been published.
    void wait_for(std::uint64_t n) {
        for (auto& p : pages)
            while (p->received.load(std::memory_order_acquire) < n) std::this_thread::yield();
    }
};

// One bridge for all runs, built on first use. The library may call a benchmark several times, so
// page totals carry over from run to run.
Bridge& bridge() {
    static Bridge b;
    return b;
}

types::ui::UiEvent mic_event(bool muted) {
    return types::ui::ev::Mic{0, muted ? types::ui::MicState::Muted : types::ui::MicState::Live};
}

void PublishToTwoPages(benchmark::State& state) {
    auto& b = bridge();
    // Page 0 can speak for both, since each earlier run ended only when both had reached its
    // target. From a total of 1, the first iteration waits for 2.
    std::uint64_t want = b.pages[0]->received.load();
    bool m = false;
    for (auto _ : state) {
        b.hub->publish(mic_event(m = !m));
        b.wait_for(++want);
    }
    // Each event counts twice, once per page.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(PublishToTwoPages)->UseRealTime();

void Burst(benchmark::State& state) {
    auto& b = bridge();
    std::uint64_t want = b.pages[0]->received.load();
    auto const n = static_cast<std::uint64_t>(state.range(0));
    bool m = false;
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < n; ++i) b.hub->publish(mic_event(m = !m));
        // Raised once per burst, so nothing waits between publishes: from 1 with n = 64 the target
        // is 65.
        want += n;
        b.wait_for(want);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * 2);
}
BENCHMARK(Burst)->Arg(64)->UseRealTime();

// The baseline: a bare echo server on its own thread.
void BareEcho(benchmark::State& state) {
    asio::io_context sio;
    // The acceptor is already listening when its constructor returns, so the client below can
    // connect before the thread reaches accept().
    tcp::acceptor acc(sio, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acc.local_endpoint().port();
    std::thread server([&] {
        tcp::socket s(sio);
        acc.accept(s);
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        beast::flat_buffer buf;
        beast::error_code ec;
        for (;;) {
            ws.read(buf, ec);
            if (ec) return;
            ws.text(true);
            ws.write(buf.data(), ec);
            if (ec) return;
            buf.consume(buf.size());
        }
    });
    asio::io_context cio;
    websocket::stream<tcp::socket> ws(cio);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.handshake("127.0.0.1", "/");
    std::string msg = R"({"ch":1,"msg":{"type":"mic","seq":12345,"mic":"muted"}})";
    beast::flat_buffer buf;
    for (auto _ : state) {
        ws.text(true);
        ws.write(asio::buffer(msg));
        ws.read(buf);
        buf.consume(buf.size());
    }
    state.SetItemsProcessed(state.iterations());
    // The close makes the server's read fail with an error, which ends its loop and lets join()
    // return.
    ws.close(websocket::close_code::normal);
    server.join();
}
BENCHMARK(BareEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
