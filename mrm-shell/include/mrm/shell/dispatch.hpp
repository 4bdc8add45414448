// Routing a page's call to the application command of that name, with typed argument reading.
//
// The command table has already allowed the call for its window. A known name starts its
// handler as a task on the runtime and the dispatcher returns at once; an unknown one is not
// handled (the shell answers "command … not found"). A handler reads its payload arguments by
// key; a missing or ill-typed one is answered with the shell's invalid-arguments error naming the
// key and the command, before the command's body runs.
#pragma once

#include <mrm/json.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/invoke.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::shell {

// "invalid args `{key}` for command `{cmd}`: {reason}"
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view reason);
// The same for an absent argument: the reason "command {cmd} missing required key {key}".
std::string missing_key(std::string_view cmd, std::string_view key);

class Args {
  public:
    Args(json::Value const& payload, std::string_view cmd) : payload_(payload), cmd_(cmd) {}

    // The argument under `key`, read as T; the missing-key refusal when it is absent.
    template <class T>
    std::expected<T, std::string> get(std::string_view key) const {
        auto it = payload_.find(key);
        if (it == payload_.end()) return std::unexpected(missing_key(cmd_, key));
        auto v = json::from_value<T>(*it);
        if (!v) return std::unexpected(invalid_args(cmd_, key, v.error().text()));
        return std::move(*v);
    }
    // Absent or null: none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        auto it = payload_.find(key);
        if (it == payload_.end() || it->is_null()) return std::optional<T>{};
        auto v = json::from_value<T>(*it);
        if (!v) return std::unexpected(invalid_args(cmd_, key, v.error().text()));
        return std::optional<T>(std::move(*v));
    }

  private:
    json::Value const& payload_;
    std::string_view cmd_;
};

class Dispatcher {
  public:
    using Handler = std::function<rt::Task<void>(Call)>;

    explicit Dispatcher(rt::Executor ex);

    // `name` must be one of the application's commands (commands.hpp); a second add replaces.
    void add(std::string_view name, Handler handler);
    // True for a known name (its task has started, the call moved into it).
    bool handle(Call& call) const;
    // For ShellServer: shares this dispatcher's table.
    [[nodiscard]] InvokeHandler invoke_handler() const;
    [[nodiscard]] std::vector<std::string_view> missing() const;  // commands without a handler

  private:
    struct Table;
    rt::Executor ex_;
    std::shared_ptr<Table> table_;
};

}  // namespace mrm::shell
