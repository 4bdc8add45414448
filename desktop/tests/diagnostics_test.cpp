#include "diagnostics.hpp"

#include <mrm/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace mrm::desktop::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Export : ::testing::Test {
    fs::path root =
        fs::path(::testing::TempDir()) / ("diag-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path logs = root / "logs";
    ExportInput in{
        .logs_dir = logs,
        .diagnostics_dir = root / "diagnostics",
        .settings = {},
        .about = {.app_version = "0.1.0", .identifier = "dev.murmel", .os = "linux", .arch = "x86_64"},
        .secrets = {},
        .now = rt::WallTime(std::chrono::milliseconds(1'765'000'000'000))};

    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(logs);
    }
    void TearDown() override { fs::remove_all(root); }
    void log(std::string const& name, std::string_view text) {
        std::ofstream(logs / name, std::ios::binary) << text;
    }
    static std::string read(fs::path const& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
};

TEST_F(Export, KeepsTheSevenNewestLogsRedactedThenTheSettingsAboutAndReadme) {
    const std::string key = "dg_0123456789abcdef0123456789abcdef01234567";
    for (int day = 1; day <= 10; ++day)
        log(fmt::format("murmel.2026-12-{:02}.log", day), fmt::format("day {} key={}\n", day, key));
    in.secrets = {key};
    in.about.deepgram_key_present = true;
    auto got = export_to(in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_THAT(
        got->files,
        ElementsAre("logs/murmel.2026-12-10.log", "logs/murmel.2026-12-09.log", "logs/murmel.2026-12-08.log",
                    "logs/murmel.2026-12-07.log", "logs/murmel.2026-12-06.log", "logs/murmel.2026-12-05.log",
                    "logs/murmel.2026-12-04.log", "settings.json", "about.json", "README.txt"));
    fs::path dir = got->path;
    EXPECT_EQ(dir.filename(), "murmel-diagnostics-1765000000000");
    EXPECT_EQ(read(dir / "logs/murmel.2026-12-10.log"), "day 10 key=***\n");
    EXPECT_THAT(read(logs / "murmel.2026-12-10.log"), HasSubstr(key)) << "the log itself is left as it is";
    EXPECT_EQ(read(dir / "settings.json"), "{\n  \"schemaVersion\": 1\n}");
    EXPECT_EQ(read(dir / "about.json"),
              "{\n  \"appVersion\": \"0.1.0\",\n  \"identifier\": \"dev.murmel\",\n  \"os\": \"linux\",\n"
              "  \"arch\": \"x86_64\",\n  \"webview2\": null,\n  \"exe\": null,\n  \"deepgramKeyPresent\": "
              "true\n}");
    EXPECT_EQ(read(dir / "README.txt"),
              "murmel diagnostics. Contains log files, your non-default settings and version info.\r\n"
              "It does not contain your Deepgram key, audio or credentials. Conversation text appears in\r\n"
              "logs only if you enabled it. Review before sharing.\r\n");

    auto second = export_to(in);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path, got->path) << "a second export in the same millisecond gets its own folder";
}

TEST_F(Export, RedactsBeforeCuttingAndWhateverTheSecretsLength) {
    const std::string key = "k3y";
    // The key's occurrence straddles the 2 MiB cut: cut first, then redact, would leak "3y".
    std::string text = "A" + key + std::string(kLogTailBytes - 2, 'x');
    log("murmel.2026-12-01.log", text);
    log("murmel.2026-12-02.log", "ok\xff\xfe done\n");
    in.secrets = {key};
    auto got = export_to(in);
    ASSERT_TRUE(got);
    std::string copy = read(fs::path(got->path) / "logs/murmel.2026-12-01.log");
    EXPECT_EQ(copy.size(), kLogTailBytes);
    EXPECT_THAT(copy, Not(HasSubstr("3y")));
    EXPECT_THAT(copy, HasSubstr("**"));
    EXPECT_EQ(read(fs::path(got->path) / "logs/murmel.2026-12-02.log"), "ok\xEF\xBF\xBD\xEF\xBF\xBD done\n");
}

TEST(Redact, SecretsAndAuthorizationValues) {
    struct Case {
        std::string in, out;
    };
    std::vector<std::string> secrets = {"hunter2", "hunter2hunter2"};
    for (auto const& c : {
             Case{"password=hunter2 ok", "password=*** ok"},
             Case{"x hunter2hunter2 y", "x *** y"},
             Case{"Authorization: Basic dXNlcjpodW50ZXI=\nnext", "Authorization: ***\nnext"},
             Case{"headers authorization=\"Bearer abc.def\" status=200",
                  "headers authorization=\"***\" status=200"},
             Case{R"({"Authorization":"Basic abc","x":1})", R"({"Authorization":"***","x":1})"},
             Case{"authorization failed for user", "authorization failed for user"},
         }) {
        EXPECT_EQ(redact(c.in, secrets), c.out) << c.in;
    }
}

TEST(BuildInfo, OneLineForm) {
    BuildInfo b{"0.1.0", "abc1234", "2026-12-17 09:00", "release", std::nullopt};
    EXPECT_EQ(one_line(b), "0.1.0 (abc1234, 2026-12-17 09:00 UTC)");
    b.profile = "debug";
    EXPECT_EQ(one_line(b), "0.1.0 (abc1234, 2026-12-17 09:00 UTC, debug)");
    auto live = collect_build_info("0.1.0");
    EXPECT_EQ(live.version, "0.1.0");
    // Whatever the tree's build type, the profile is one of the two the one-line form knows.
    EXPECT_TRUE(live.profile == "debug" || live.profile == "release") << live.profile;
    EXPECT_FALSE(live.commit.empty());
    EXPECT_EQ(live.built_at.size(), 16u);
    EXPECT_TRUE(live.exe && live.exe->ends_with("murmel_lib_tests"));
    EXPECT_EQ(json::to_json(b).substr(0, 40), R"({"version":"0.1.0","commit":"abc1234","b)");
}

}  // namespace
}  // namespace mrm::desktop::diagnostics
