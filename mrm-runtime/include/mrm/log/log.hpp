#pragma once
// Structured log events: a level, a target (the module path, e.g. "murmel_lib::settings"),
// a message and named fields. The filter is checked before anything is formatted.
//
//   static const mrm::log::Logger lg("mrm_agents::acp::runner");
//   lg.info("agent started", kv("pid", pid), kv("engine", name));
//   lg.warnf("retrying in {} ms", ms);
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace mrm::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };
// "trace", "debug", "info", "warn", "error", "off"
std::string_view to_text(Level l) noexcept;
// Level words (any case) and the digits 0 (off) to 5 (trace).
std::optional<Level> parse_level(std::string_view word) noexcept;

// A named field; holds a reference, so build it in the logging call itself.
template <class T>
struct Field {
    std::string_view name;
    const T& value;
};
template <class T>
Field<T> kv(std::string_view name, const T& value) {
    return {name, value};
}

namespace detail {
void append_text_value(fmt::memory_buffer& out, std::string_view v);
template <class T>
void append_field(fmt::memory_buffer& out, const Field<T>& f) {
    out.push_back(' ');
    out.append(f.name);
    out.push_back('=');
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        append_text_value(out, std::string_view(f.value));
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(f.value ? std::string_view("true") : std::string_view("false"));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", f.value);
    }
}
}  // namespace detail

class Logger {
  public:
    // Finds or creates the logger of `target`; keep it (e.g. in a static), the lookup takes a lock.
    explicit Logger(std::string_view target);

    [[nodiscard]] bool enabled(Level l) const noexcept;
    [[nodiscard]] std::string_view target() const noexcept;

    template <class... Ts>
    void log(Level l, std::string_view message, const Field<Ts>&... fields) const {
        if (!enabled(l)) return;
        fmt::memory_buffer buf;
        buf.append(message);
        (detail::append_field(buf, fields), ...);
        emit(l, std::string_view(buf.data(), buf.size()));
    }
    template <class... Args>
    void logf(Level l, fmt::format_string<Args...> f, Args&&... args) const {
        if (!enabled(l)) return;
        fmt::memory_buffer buf;
        fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
        emit(l, std::string_view(buf.data(), buf.size()));
    }

    template <class... Ts>
    void trace(std::string_view m, const Field<Ts>&... f) const {
        log(Level::trace, m, f...);
    }
    template <class... Ts>
    void debug(std::string_view m, const Field<Ts>&... f) const {
        log(Level::debug, m, f...);
    }
    template <class... Ts>
    void info(std::string_view m, const Field<Ts>&... f) const {
        log(Level::info, m, f...);
    }
    template <class... Ts>
    void warn(std::string_view m, const Field<Ts>&... f) const {
        log(Level::warn, m, f...);
    }
    template <class... Ts>
    void error(std::string_view m, const Field<Ts>&... f) const {
        log(Level::error, m, f...);
    }

    template <class... A>
    void debugf(fmt::format_string<A...> f, A&&... a) const {
        logf(Level::debug, f, std::forward<A>(a)...);
    }
    template <class... A>
    void infof(fmt::format_string<A...> f, A&&... a) const {
        logf(Level::info, f, std::forward<A>(a)...);
    }
    template <class... A>
    void warnf(fmt::format_string<A...> f, A&&... a) const {
        logf(Level::warn, f, std::forward<A>(a)...);
    }
    template <class... A>
    void errorf(fmt::format_string<A...> f, A&&... a) const {
        logf(Level::error, f, std::forward<A>(a)...);
    }

  private:
    void emit(Level l, std::string_view text) const;
    spdlog::logger* impl_;
};

}  // namespace mrm::log
