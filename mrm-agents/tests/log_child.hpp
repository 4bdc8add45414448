#pragma once
// Checks of what the log holds: logging is process-wide and set up once per process, so each runs
// in a child process of its own (a death test), which ends with _Exit, logging never torn down.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mrm/log/logging.hpp"

namespace mrm::agents::testing {

// What the check in the child has to hand.
class LogChild {
  public:
    // Logs into `logs`, at `directive` when one is given.
    void log_to(const std::filesystem::path& logs, std::string_view directive = {}) {
        logs_ = logs;
        if (!mrm::log::init(logs)) fail("log init");
        if (!directive.empty() && !mrm::log::set_directive(directive)) fail("directive");
    }
    // Removed when the child ends, as _Exit runs no destructor.
    void remove_at_end(std::filesystem::path p) { remove_.push_back(std::move(p)); }
    // All the log files' text, written out first.
    std::string logged() const {
        mrm::log::flush();
        std::string text;
        for (const auto& f : std::filesystem::directory_iterator(logs_)) {
            std::ifstream in(f.path());
            text.append(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }
    // Ends the child: the death test fails and shows `why`.
    [[noreturn]] void fail(const std::string& why) const {
        std::fprintf(stderr, "%s\n", why.c_str());
        end(1);
    }
    [[noreturn]] void end(int code) const {
        std::error_code ec;
        for (const auto& p : remove_) std::filesystem::remove_all(p, ec);
        std::_Exit(code);
    }

  private:
    std::filesystem::path logs_;
    std::vector<std::filesystem::path> remove_;
};

// Runs `check` in a child of its own, without the user's MRM_LOG; it passes when `check` returns.
inline void in_log_child(const std::function<void(LogChild&)>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        ::unsetenv("MRM_LOG");
        LogChild child;
        check(child);
        child.end(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace mrm::agents::testing
