/*
 * Checks how a level becomes a directive string, how such a string is parsed into per-target
 * levels, and how a log line is laid out. The filter tests pass the text from directive_for, or a
 * handwritten string, to Filter::parse and then ask the result for a target's level, so writer and
 * parser are held to the same syntax. startup_filter takes the raw environment value instead,
 * which may be null or malformed. The line tests need no filter: they format fixed times and read
 * labels on threads in known states.
 */
#include <gtest/gtest.h>

#include <thread>

#include "log/filter.hpp"
#include "log/line.hpp"
#include "log/setup.hpp"
#include "mrm/log/logging.hpp"
#include "mrm/rt/thread.hpp"

using namespace mrm::log;

namespace {

TEST(LogFilterTest, DefaultDirectiveText) {
    EXPECT_EQ(directive_for(Level::debug),
              "info,murmel=debug,murmel_lib=debug,mrm_=debug,mrm_shell::gtk=warn,mrm_shell::webview=warn,"
              "mrm_net::websocket=warn,mrm_shell::ipc=warn,mrm_net::tls=warn,mrm_net::http=warn,"
              "mrm_net::http_client=warn,mrm_platform::keyring=warn");
    EXPECT_TRUE(directive_for(Level::info).starts_with("info,murmel=info,murmel_lib=info,mrm_=info,"));
}

TEST(LogFilterTest, TargetsMatchByPrefixAndTheLongestItemWins) {
    const auto f = Filter::parse(directive_for(Level::debug)).value();
    const struct {
        const char* target;
        Level expected;
    } rows[] = {
        {"murmel_lib", Level::debug},
        {"murmel_lib::settings", Level::debug},
        {"murmel::panic", Level::debug},
        {"mrm_agents::acp::runner", Level::debug},  // every library module through "mrm_"
        {"mrm_voice", Level::debug},
        {"mrm_net::http_client", Level::warn},
        {"mrm_net::http_client::pool", Level::warn},
        {"mrm_net::http", Level::warn},
        {"mrm_platform::keyring", Level::warn},
        {"mrmx", Level::info},  // not "mrm_"
        {"mrm", Level::info},
        {"spdlog", Level::info},
    };
    // With several matching prefixes the length decides, not the position: "mrm_net::http_client"
    // matches both "mrm_=debug" and its own full item, and the longer one gives warn. "mrmx"
    // matches no prefix and falls back to the leading info.
    for (const auto& r : rows) EXPECT_EQ(f.level_for(r.target), r.expected) << r.target;
    EXPECT_TRUE(f.enabled("mrm_voice::dsp", Level::debug));
    // A record passes when it is at least as severe as its target's level, so a warn target drops
    // info and keeps error.
    EXPECT_FALSE(f.enabled("mrm_net::tls", Level::info));
    EXPECT_TRUE(f.enabled("mrm_net::tls", Level::error));
}

TEST(LogFilterTest, ParsingTable) {
    const struct {
        const char* directive;
        bool valid;
        const char* target;
        Level expected;
    } rows[] = {
        {"debug", true, "anything", Level::debug},
        {"WARN", true, "anything", Level::warn},
        {"", true, "anything", Level::off},  // no item: nothing is kept
        {"mrm_voice=debug", true, "murmel_lib", Level::off},
        {" mrm_voice = debug , info ", true, "mrm_voice::x", Level::debug},
        {"mrm_voice", true, "mrm_voice", Level::trace},  // a bare target keeps every level
        {"info,,mrm_a=4", true, "mrm_a", Level::debug},
        {"info,mrm_a=debug,mrm_a=error", true, "mrm_a", Level::error},  // later item of equal length wins
        {"mrm_a=loud", false, "", Level::off},
        {"=debug", false, "", Level::off},
        {"mrm_a[span]=debug", false, "", Level::off},
        {"info,mrm_a=debug=x", false, "", Level::off},
    };
    for (const auto& r : rows) {
        auto f = Filter::parse(r.directive);
        // Stops at the first row whose validity is wrong. For rejected rows the target and level
        // columns are not read.
        ASSERT_EQ(f.has_value(), r.valid) << '"' << r.directive << '"';
        if (f) {
            EXPECT_EQ(f->level_for(r.target), r.expected) << '"' << r.directive << '"';
        }
    }
}

TEST(LogFilterTest, StartupFilterFromEnvironment) {
    EXPECT_EQ(startup_filter(nullptr).level_for("mrm_net::http_client"), Level::warn);
    EXPECT_EQ(startup_filter(nullptr).level_for("murmel_lib"), Level::info);
    // A valid value replaces the default directive as a whole, including its warn items, so plain
    // "debug" reaches the HTTP client too.
    EXPECT_EQ(startup_filter("debug").level_for("mrm_net::http_client"), Level::debug);
    // Not a directive: the "info" default.
    EXPECT_EQ(startup_filter("mrm_a=[oops").level_for("murmel_lib"), Level::info);
    // The fallback is the full default directive, not a bare "info": the tls item still holds its
    // target at warn.
    EXPECT_EQ(startup_filter("mrm_a=[oops").level_for("mrm_net::tls"), Level::warn);
}

TEST(LogLineTest, Layout) {
    using namespace std::chrono;
    const auto t = sys_days(year(2026) / 12 / 16) + 19h + 33min + 8s + 123456us;
    EXPECT_EQ(format_line(t, Level::info, "main", "murmel_lib::settings", "settings saved took_ms=3"),
              "2026-12-16T19:33:08.123456Z  INFO main murmel_lib::settings: settings saved took_ms=3");
    // The timestamp takes 27 characters, so the rest starts at its separating space. ERROR fills
    // the five-character level column that INFO is padded to.
    EXPECT_EQ(format_line(t, Level::error, "mrm-rt", "x", "m").substr(27), " ERROR mrm-rt x: m");
    EXPECT_EQ(utc_date(sys_days(year(2024) / 2 / 29) + 23h + 59min + 59s), "2024-02-29");
    // This time is 23 hours before the epoch. The day must be rounded down, since rounding towards
    // zero would give 1970-01-01.
    EXPECT_EQ(utc_date(sys_days(year(1969) / 12 / 31) + 1h), "1969-12-31");
}

TEST(LogLineTest, ThreadLabels) {
    char buf[16];
    EXPECT_EQ(thread_label(buf), "main");
    std::string unnamed, named;
    // Each label is copied into a string on its own thread, and the join before the next step
    // keeps buf and the results free of concurrent use.
    std::thread([&] { unnamed = std::string(thread_label(buf)); }).join();
    std::thread([&] {
        char b[16];
        mrm::rt::set_current_thread_name("mrm-audio");
        named = std::string(thread_label(b));
    }).join();
    EXPECT_EQ(unnamed, "<unnamed>");
    EXPECT_EQ(named, "mrm-audio");
}

}  // namespace
