// Scriptable fake agent speaking newline-delimited JSON-RPC 2.0 (see README.md).
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// The parsed script, or an empty object when no path is given, so that lookups find nothing and
// default_handler supplies the answers. main copies the chosen `starts` entry into it before the
// log, timeline and handler keys are read.
json script = json::object();
std::ofstream log_file;
int signal_log_fd = -1;  // the log again, for the signal handler (write(2) only)

// Keeps to write(2) on a descriptor opened beforehand, because stream and allocation calls are not
// async-signal-safe. While the descriptor is -1 nothing is written, yet the signal is still
// swallowed.
void note_sigterm(int) {
    static const char kLine[] = "{\"signal\":\"TERM\"}\n";
    if (signal_log_fd >= 0) {
        ssize_t ignored = ::write(signal_log_fd, kLine, sizeof kLine - 1);
        (void)ignored;
    }
}

// Replaces every "{n}" of `text` with `n`.
std::string numbered(const std::string& text, long n) {
    std::string out;
    const std::string mark = "{n}";
    std::size_t from = 0;
    // The search resumes behind the mark in the original text, so inserted digits are not scanned
    // again. "a{n}b{n}" with 7 appends "a", "7", "b", "7" and then an empty tail.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
        out.append(text, from, at - from);
        out += std::to_string(n);
        from = at + mark.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}
std::ofstream timeline_file;
// Calls seen so far per method; handle uses the count to index a handler's `calls` list.
std::map<std::string, int> calls;
long next_id = 1000;
long last_request = -1;  // the id of the last request we sent

// Flushed line by line, so a test can read the log while the agent runs, and nothing is lost when
// _Exit or SIGKILL skips the stream destructors.
void log_line(const std::string& line) {
    if (log_file.is_open()) {
        log_file << line << '\n';
        log_file.flush();
    }
}

// A timing mark: wall-clock microseconds, which way, and what the message was.
void mark(const char* way, const json& msg) {
    if (!timeline_file.is_open()) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    json m = {{"us", us}, {"way", way}};
    if (msg.is_object() && msg.contains("method")) m["method"] = msg["method"];
    if (msg.is_object() && msg.contains("id")) m["id"] = msg["id"];
    // Each level is checked before it is indexed: operator[] on a const json needs the key to
    // exist, and value() throws on anything but an object.
    if (msg.is_object() && msg.contains("params") && msg["params"].is_object() &&
        msg["params"].contains("update") && msg["params"]["update"].is_object())
        m["update"] = msg["params"]["update"].value("sessionUpdate", "");
    timeline_file << m.dump() << '\n';
    timeline_file.flush();
}

// dump() without indentation escapes line feeds inside strings, so the only raw one is the
// terminator. Flushing at once puts the message out before a following sleep, hang or crash
// action.
void send(const json& msg) {
    std::cout << msg.dump() << '\n';
    std::cout.flush();
    mark("out", msg);
}

// Copies a script value, filling placeholders from the request being handled. Only a whole string
// counts: "$id" becomes the id with its JSON type kept, while "id $id" stays as it is. Whatever
// the request lacks becomes null.
json substitute(const json& v, const json& req) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "$id") return req.value("id", json());
        // The prefix is 8 characters long, and all that follows is one top-level key:
        // "$params.a.b" looks up "a.b", not b inside a.
        if (s.rfind("$params.", 0) == 0) {
            auto params = req.value("params", json::object());
            auto key = s.substr(8);
            return params.is_object() && params.contains(key) ? params[key] : json();
        }
        return v;
    }
    if (v.is_object()) {
        json out = json::object();
        for (auto& [k, x] : v.items()) out[k] = substitute(x, req);
        return out;
    }
    if (v.is_array()) {
        json out = json::array();
        for (auto& x : v) out.push_back(substitute(x, req));
        return out;
    }
    return v;
}

// Returns false only when input ends. Lines that are empty or do not parse are logged and skipped,
// so the log can hold more lines than the timeline.
bool read_message(json& out) {
    std::string line;
    while (std::getline(std::cin, line)) {
        log_line(line);
        if (line.empty()) continue;
        try {
            out = json::parse(line);
            mark("in", out);
            return true;
        } catch (...) {
            continue;
        }
    }
    return false;
}

// Declared early because the calls form a cycle: handle runs actions, an action may await an
// answer, and await_answer handles the messages that come in between.
void handle(const json& req);

// Waits for the answer to our own request `id`, serving other client messages meanwhile.
void await_answer(long id) {
    json msg;
    while (read_message(msg)) {
        // Answers with another id match neither test and are dropped, so they cannot be awaited
        // afterwards.
        if (msg.contains("id") && !msg.contains("method") && msg["id"] == id) return;
        if (msg.contains("method")) handle(msg);
    }
    // End of input during a wait ends the process here with status 0, without returning to main
    // and its `onEof` actions.
    std::exit(0);
}

// Runs the actions in order on the one thread. The first key found in the order below decides, so
// an object with both "reply" and "sleep" only replies, and one with no known key is skipped.
// `req` supplies the id and the placeholders; main passes an empty object for `onStart` and
// `onEof`.
void run_actions(const json& actions, const json& req) {
    for (const auto& a : actions) {
        if (a.contains("reply")) {
            send({{"jsonrpc", "2.0"},
                  {"id", req.value("id", json())},
                  {"result", substitute(a["reply"], req)}});
        } else if (a.contains("error")) {
            send({{"jsonrpc", "2.0"},
                  {"id", req.value("id", json())},
                  {"error", substitute(a["error"], req)}});
        } else if (a.contains("notify")) {
            json n = substitute(a["notify"], req);
            send(
                {{"jsonrpc", "2.0"}, {"method", n["method"]}, {"params", n.value("params", json::object())}});
        } else if (a.contains("request")) {
            json r = substitute(a["request"], req);
            long id = next_id++;
            // Remembered whether or not this action awaits, so a later awaitLast can wait for the
            // newest request while other actions run in between.
            last_request = id;
            send({{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", r["method"]},
                  {"params", r.value("params", json::object())}});
            if (a.value("await", false)) await_answer(id);
        } else if (a.contains("awaitLast")) {
            if (last_request >= 0) await_answer(last_request);
        } else if (a.contains("sleep")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(a["sleep"].get<long>()));
        } else if (a.contains("waitFile")) {
            // Until the test has seen what it waits for; a minute at most, a hang guard.
            const std::string path = a["waitFile"].get<std::string>();
            // When the 12000 rounds of 5 ms are used up, the next action runs all the same and no
            // error is reported.
            for (int i = 0; i < 12000 && ::access(path.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (a.contains("stderr")) {
            auto text = a["stderr"].get<std::string>();
            long n = a.value("repeat", 1L);
            for (long i = 0; i < n; ++i) std::cerr << text;
            std::cerr.flush();
        } else if (a.contains("write")) {
            // Written as it stands, without JSON encoding or a timeline mark, so a script can also
            // send malformed lines.
            std::cout << a["write"].get<std::string>() << '\n';
            std::cout.flush();
        } else if (a.contains("exit")) {
            // _Exit does not flush streams, so pending output has to go out first.
            std::cout.flush();
            std::_Exit(a["exit"].get<int>());
        } else if (a.contains("crash")) {
            ::kill(::getpid(), SIGKILL);
        } else if (a.contains("hang")) {
            // Input is no longer read from here on, so closing it does not end the agent; that
            // takes a signal.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        } else if (a.contains("spawn")) {
            // The child inherits the standard streams and is not waited for, so it can outlive the
            // agent and keep its pipes open. If exec fails, _exit leaves without flushing the
            // copied stream buffers a second time.
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/bin/sh", "sh", "-c", a["spawn"].get<std::string>().c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            log_line(json({{"grandchild", pid}}).dump());
        } else if (a.contains("flood")) {
            // The same line `count` times as fast as the pipe takes it, "{n}" numbered from 0.
            const auto& f = a["flood"];
            const auto line = f["line"].is_string() ? f["line"].get<std::string>() : f["line"].dump();
            const long count = f.value("count", 1L);
            // Bypasses send, so there is no flush per line and no timeline mark.
            for (long i = 0; i < count; ++i) std::cout << numbered(line, i) << '\n';
            std::cout.flush();
        } else if (a.contains("bigLine")) {
            // prefix + unit × count + suffix, one line.
            const auto& b = a["bigLine"];
            // Prefix "[", the default unit, count 2 and suffix "0]" give "[[],[],0]". It is
            // written piece by piece, so the line is never held whole in memory.
            const auto unit = b.value("unit", std::string("[],"));
            std::cout << b.value("prefix", std::string());
            for (long i = 0, n = b.value("count", 1L); i < n; ++i) std::cout << unit;
            std::cout << b.value("suffix", std::string()) << '\n';
            std::cout.flush();
        } else if (a.contains("ignoreSigterm")) {
            struct sigaction sa {};
            sa.sa_handler = note_sigterm;
            sigemptyset(&sa.sa_mask);
            ::sigaction(SIGTERM, &sa, nullptr);
        } else if (a.contains("closeStdout")) {
            // Buffered text must leave before descriptor 1 closes; the agent goes on reading input
            // afterwards.
            std::cout.flush();
            ::close(1);
        }
    }
}

// Returns an action list in the form scripts use, so built-in answers also pass through
// run_actions. Null stands for an unknown method.
json default_handler(const std::string& method) {
    if (method == "initialize")
        return json::array({{{"reply",
                              {{"protocolVersion", 1},
                               {"agentCapabilities", {{"loadSession", true}}},
                               {"authMethods", json::array()}}}}});
    if (method == "session/new") return json::array({{{"reply", {{"sessionId", "sess-1"}}}}});
    if (method == "session/load") return json::array({{{"reply", nullptr}}});
    if (method == "session/prompt") return json::array({{{"reply", {{"stopReason", "end_turn"}}}}});
    return json();
}

void handle(const json& req) {
    if (!req.contains("method")) return;  // an answer nobody awaits
    const auto method = req["method"].get<std::string>();
    const bool is_request = req.contains("id");
    // Post-increment: n is 0 for the first call of a method.
    int n = calls[method]++;
    json handler;
    // The script's entry for the method wins, then "*", then the built-in default. A "*" entry
    // therefore also replaces the built-in initialize answer unless the script names that method.
    auto& handlers = script["handlers"];
    if (handlers.is_object() && handlers.contains(method))
        handler = handlers[method];
    else if (handlers.is_object() && handlers.contains("*"))
        handler = handlers["*"];
    else
        handler = default_handler(method);

    if (handler.is_object() && handler.contains("calls")) {
        const auto& list = handler["calls"];
        // The last entry repeats: with two entries, calls 0, 1 and 5 use entries 0, 1 and 1. An
        // empty list gives no actions and so no answer. The conditional yields a copy, which is
        // needed because `list` lives inside the `handler` being overwritten.
        handler = list.empty() ? json::array() : list[std::min<std::size_t>(n, list.size() - 1)];
    }
    if (handler.is_null()) {
        // A notification has no id and gets no answer, as JSON-RPC demands.
        if (is_request)
            send({{"jsonrpc", "2.0"},
                  {"id", req["id"]},
                  {"error", {{"code", -32601}, {"message", "Method not found"}, {"data", method}}}});
        return;
    }
    run_actions(handler, req);
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const char* path = std::getenv("MRM_FAKE_ACP_SCRIPT");
    // The environment variable wins over the argument.
    if (path == nullptr && argc > 1) path = argv[1];
    if (path != nullptr) {
        std::ifstream in(path);
        if (!in) {
            std::cerr << "fake-acp-agent: cannot read " << path << '\n';
            return 2;
        }
        script = json::parse(in, nullptr, false);
        if (script.is_discarded()) {
            std::cerr << "fake-acp-agent: bad script " << path << '\n';
            return 2;
        }
    }
    // Lets successive processes behave differently: the counter file carries the number of earlier
    // starts, and a missing file counts as 0. With two entries and a file holding 1, this start
    // uses entry 1 and writes 2; later starts stay on entry 1. The inner block closes the reader
    // before the file is rewritten.
    if (script.contains("counter") && script.contains("starts")) {
        auto counter = script["counter"].get<std::string>();
        long n = 0;
        {
            std::ifstream c(counter);
            if (c) c >> n;
        }
        std::ofstream(counter) << (n + 1);
        const auto& starts = script["starts"];
        if (!starts.empty()) {
            const auto& chosen = starts[std::min<std::size_t>(n, starts.size() - 1)];
            // Replaces whole top-level keys: an entry's `handlers` takes the place of the script's
            // and is not merged with it.
            for (auto& [k, v] : chosen.items()) script[k] = v;
        }
    }
    if (script.contains("argsLog")) {
        json args = json::array();
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        std::ofstream(script["argsLog"].get<std::string>(), std::ios::app) << args.dump() << '\n';
    }
    if (script.contains("log")) {
        log_file.open(script["log"].get<std::string>(), std::ios::app);
        // Both openings append, so lines from the handler and from the stream do not overwrite
        // each other. O_CLOEXEC keeps this descriptor out of spawned shells.
        signal_log_fd = ::open(script["log"].get<std::string>().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (script.contains("timeline")) timeline_file.open(script["timeline"].get<std::string>(), std::ios::app);
    if (script.contains("onStart")) run_actions(script["onStart"], json::object());

    json msg;
    while (read_message(msg)) handle(msg);
    if (script.contains("onEof")) {
        log_line(R"({"eof":true})");
        run_actions(script["onEof"], json::object());
    }
    return 0;
}
