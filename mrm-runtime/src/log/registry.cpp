/*
 * Gives each log target one spdlog logger and carries what it emits to the line writer. A Logger
 * looks its target up once through logger_for() and keeps the pointer; emit() passes spdlog's
 * level check and reaches the shared QueueSink, which formats the line and pushes it to the
 * LineWriter in g_writer. The registry's lock covers the filter and the table, not the emitting
 * path. While no writer is installed, lines are discarded.
 */
#include "log/registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "log/line.hpp"
#include "mrm/log/targets.hpp"

namespace mrm::log {

namespace {

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::off:
            break;
    }
    return spdlog::level::off;
}

// spdlog has a level that Level lacks: critical folds into error, and whatever else is unmatched
// becomes off.
Level from_spd(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::error;
        default:
            return Level::off;
    }
}

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// writer fully built.
std::atomic<LineWriter*> g_writer{nullptr};

// Formats on the emitting thread; the queue hand-off never waits.
class QueueSink final : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& msg) override {
        LineWriter* w = g_writer.load(std::memory_order_acquire);
        if (!w) return;
        char name[16];
        const auto thread = thread_label(name);
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        std::string_view text(msg.payload.data(), msg.payload.size());
        // A panic's record keeps its backtrace on lines of their own; every other line is one line.
        std::string escaped;
        if (target != targets::kPanic && std::any_of(text.begin(), text.end(), is_control)) {
            // text then points into escaped, which is declared outside this block so that it lives
            // until format_line() has read it.
            escaped = escape_controls(text);
            text = escaped;
        }
        // The result is ignored because the writer has already counted a refused line and reports
        // it later.
        w->push(Line{msg.time, format_line(msg.time, from_spd(msg.level), thread, target, text)});
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// mu guards filter and loggers. Entries are never removed, so the raw pointers from logger_for()
// stay valid until the process ends.
struct Registry {
    std::shared_mutex mu;
    // A logger created before the first apply_filter() takes its level from this and stays silent.
    Filter filter = *Filter::parse("off");
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<QueueSink> sink = std::make_shared<QueueSink>();
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: loggers are used until the very end
    return *r;
}

}  // namespace

spdlog::logger* logger_for(std::string_view target) {
    auto& r = registry();
    {
        std::shared_lock lock(r.mu);
        if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second.get();
    }
    std::unique_lock lock(r.mu);
    // Another thread may have added the target between the two locks. Without this second look
    // emplace() would keep that logger, and raw would point at one about to be destroyed.
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second.get();
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    lg->set_level(to_spd(r.filter.level_for(target)));
    auto* raw = lg.get();
    r.loggers.emplace(std::string(target), std::move(lg));
    return raw;
}

// Filter and levels change under one exclusive lock, so a logger being created meanwhile is either
// in the table already or reads the new filter.
void apply_filter(const Filter& f) {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    r.filter = f;
    for (auto& [name, lg] : r.loggers) lg->set_level(to_spd(f.level_for(name)));
}

void set_line_writer(LineWriter* w) {
    g_writer.store(w, std::memory_order_release);
}
LineWriter* line_writer() {
    return g_writer.load(std::memory_order_acquire);
}

// ---- the public facade

std::string_view to_text(Level l) noexcept {
    switch (l) {
        case Level::trace:
            return "trace";
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::warn:
            return "warn";
        case Level::error:
            return "error";
        case Level::off:
            break;
    }
    return "off";
}

// Takes a name in any ASCII case or a digit from 0 (off) to 5 (trace): "WARN" and "2" both give
// warn. Nothing is trimmed, so " info" gives nullopt.
std::optional<Level> parse_level(std::string_view w) noexcept {
    std::string lower;
    for (char c : w) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "trace" || lower == "5") return Level::trace;
    if (lower == "debug" || lower == "4") return Level::debug;
    if (lower == "info" || lower == "3") return Level::info;
    if (lower == "warn" || lower == "2") return Level::warn;
    if (lower == "error" || lower == "1") return Level::error;
    if (lower == "off" || lower == "0") return Level::off;
    return std::nullopt;
}

Logger::Logger(std::string_view target) : impl_(logger_for(target)) {}

bool Logger::enabled(Level l) const noexcept {
    // off is spdlog's highest level, so should_log() would say yes to it; it has to be ruled out
    // here.
    return l != Level::off && impl_->should_log(to_spd(l));
}

std::string_view Logger::target() const noexcept {
    const auto& n = impl_->name();
    return {n.data(), n.size()};
}

void Logger::emit(Level l, std::string_view text) const {
    impl_->log(to_spd(l), spdlog::string_view_t(text.data(), text.size()));
}

namespace detail {
void append_text_value(fmt::memory_buffer& out, std::string_view v) {
    // An empty value is quoted as well, so it stays visible as "". The value a b becomes "a b",
    // while abc is written bare.
    const bool plain = !v.empty() && v.find_first_of(" \"=\\") == std::string_view::npos &&
                       std::none_of(v.begin(), v.end(), is_control);
    if (plain) {
        out.append(v);
        return;
    }
    out.push_back('"');
    std::string escaped;
    for (char c : v) {
        if (c == '"') {
            out.append(std::string_view("\\\""));
        } else if (c == '\\') {
            out.append(std::string_view("\\\\"));
        } else if (is_control(c)) {
            escaped.clear();
            append_escaped_control(escaped, c);
            out.append(escaped);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}
}  // namespace detail

}  // namespace mrm::log
