/*
 * Checks the rules of the settings tree and of the file that holds it. Patches go through
 * apply_patch and are accepted or refused with a text, and a compile-time walk over the tree
 * confirms that validate limits its texts and lists. The file tests then take bytes through load,
 * which tells usable, damaged and unreadable files apart, and trees through save, which replaces
 * the file whole or leaves it alone. The two halves meet in one rule: a tree that validate accepts
 * must fit within the size that load will read back.
 */
#include "settings/store.hpp"

#include <mrm/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/mp11/algorithm.hpp>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace mrm::desktop::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text must be valid JSON, since the result is unwrapped unchecked; "[]" or "null" is fine
// here and is left for apply_patch to refuse.
Value parse(std::string_view text) {
    return *json::parse(text);
}

// Builds a patch with n lexicon entries, each with written_chars letters in written. The doubled
// braces are fmt's escape for a single one, so lexicon(1, 2) holds {"written":"ww","spoken":"s"}.
std::string lexicon(std::size_t n, std::size_t written_chars = 1) {
    std::string entries;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) entries += ',';
        entries += fmt::format(R"({{"written":"{}","spoken":"s"}})", std::string(written_chars, 'w'));
    }
    return R"({"speak":{"lexicon":[)" + entries + "]}}";
}

// Repeats one word n times, which works because extraStopWords may hold duplicates, unlike
// engine.order.
std::string words(std::size_t n, std::string const& word = "halt") {
    std::string out = R"({"commands":{"extraStopWords":[)";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + word + "\"";
    return out + "]}}";
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SettingsPatch, TableOfPatchesAndBounds) {
    struct Case {
        std::string patch;
        std::string error;  // empty: accepted
    };
    // Shows that limits count characters and not bytes: 40 of these take 80 bytes and pass, while
    // 41 are refused.
    const std::string e_acute = "\xc3\xa9";  // one precomposed character, two bytes
    // Most bounds are tried on both sides, such as speed 1.5 and 1.51. The huge rows must be
    // refused with the same short texts as small ones, and where two sections are wrong the answer
    // names tts.speed.
    const Case cases[] = {
        {"[]", "settings patch must be an object"},
        {"\"x\"", "settings patch must be an object"},
        {"null", "settings patch must be an object"},
        {R"({"tts":{"speed":1.5}})", ""},
        {R"({"tts":{"speed":0.5}})", ""},
        {R"({"tts":{"speed":1.51}})", "tts.speed must be between 0.5 and 1.5"},
        {R"({"tts":{"speed":0.49}})", "tts.speed must be between 0.5 and 1.5"},
        {R"({"turn":{"patience":0.6}})", ""},
        {R"({"turn":{"patience":0.9}})", ""},
        {R"({"turn":{"patience":0.91}})", "turn.patience must be between 0.6 and 0.9"},
        {R"({"speak":{"floorLength":0}})", "speak.floorLength must be between 1 and 5"},
        {R"({"speak":{"floorLength":5}})", ""},
        {R"({"tts":{"voice":")" + std::string(65, 'v') + "\"}}", "tts.voice is longer than 64 characters"},
        {R"({"tts":{"offlineVoice":")" + std::string(65, 'v') + "\"}}",
         "tts.offlineVoice is longer than 64 characters"},
        {lexicon(500), ""},
        {lexicon(501), "speak.lexicon has more than 500 entries"},
        {lexicon(1, 201), "lexicon.written is longer than 200 characters"},
        {words(32), ""},
        {words(33), "commands.extraStopWords has more than 32 entries"},
        {words(1, repeat(e_acute, 40)), ""},
        {words(1, repeat(e_acute, 41)), "commands.extraStopWords is longer than 40 characters"},
        {R"({"cost":{"sttPerMin":-0.01}})", "cost.sttPerMin must be between 0 and 100"},
        {R"({"cost":{"auraTtsPer1kChars":100.5}})", "cost.auraTtsPer1kChars must be between 0 and 100"},
        {R"({"shortcuts":{"muteMic":")" + std::string(65, 'k') + "\"}}",
         "shortcuts.muteMic is longer than 64 characters"},
        {R"({"agents":{"kiro":{"model":")" + std::string(257, 'm') + "\"}}}",
         "agents.kiro.model is longer than 256 characters"},
        {R"({"agents":{"opencode":{"path":")" + std::string(1025, 'p') + "\"}}}",
         "agents.opencode.path is longer than 1024 characters"},
        {R"({"engine":{"order":[]}})", "engine.order must not be empty"},
        {R"({"engine":{"order":["windows","deepgram","localPack"]}})", ""},
        {R"({"engine":{"order":["windows","deepgram","windows"]}})",
         R"(engine.order lists "windows" more than once)"},
        {R"({"engine":{"order":[)" + repeat(R"("deepgram",)", 10'000) + R"("deepgram"]}})",
         R"(engine.order lists "deepgram" more than once)"},
        {R"({"speak":{"lexicon":[{"written":"w","spoken":"s","engine":")" + std::string(64, 'e') + "\"}]}}",
         ""},
        {R"({"speak":{"lexicon":[{"written":"w","spoken":"s","engine":")" + std::string(5'000'000, 'e') +
             "\"}]}}",
         "lexicon.engine is longer than 64 characters"},
        {R"({"tts":{"voice":null}})", "invalid type: null, expected a string"},
        {R"({"tts":{"speed":2},"turn":{"patience":0.1}})", "tts.speed must be between 0.5 and 1.5"},
        {R"({"noSuchSection":{"x":1}})", ""},
    };
    for (auto const& c : cases) {
        // Each case starts from the defaults, so no row depends on an earlier one.
        auto got = apply_patch(Settings{}, parse(c.patch));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.patch.substr(0, 80) << ": " << (got ? "" : got.error());
        } else {
            // Stops the test if the patch was accepted, because error() below needs a refusal.
            // Only 80 characters of the patch are printed, as some run to megabytes.
            ASSERT_FALSE(got) << c.patch.substr(0, 80);
            EXPECT_THAT(got.error(), HasSubstr(c.error)) << c.patch.substr(0, 80);
        }
    }
}

// Every text and every list of the tree, walked through its declaration: a value far past any
// sensible size must be refused, or a change that was accepted could make a file too large to load
// again. A member added without a bound fails here, named by its path.
template <class T>
inline constexpr bool is_vector = false;
// Lets find_unbounded choose its list branch at compile time; other types keep the false above.
template <class E>
inline constexpr bool is_vector<std::vector<E>> = true;

// Walks type T depth first and adds to out the path of each text or list that validate lets grow
// too large. access maps a Settings to the member under test, and each level wraps the one above,
// so a missing limit on a lexicon text would be reported as speak.lexicon[0].written.
template <class T, class Access>
void find_unbounded(Access access, std::string const& path, std::vector<std::string>& out) {
    // Changes one member of a fresh default tree, so a refusal can only come from that member.
    // validate returns the error text, and nothing when it accepts.
    auto refused = [&](auto set) {
        Settings s;
        set(access(s));
        return validate(s).has_value();
    };
    // An optional text takes the same probe, since assigning a string also fills the optional.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
        if (!refused([](T& v) { v = std::string(5'000'000, 'x'); })) out.push_back(path);
    } else if constexpr (is_vector<T>) {
        using E = typename T::value_type;
        // Probes the length of the list alone, with default elements. The path ends in [] for the
        // list itself and in [0] for what lies inside an element.
        if (!refused([](T& v) { v.assign(600'000, E{}); })) out.push_back(path + "[]");
        if constexpr (json::DescribedRecord<E>)
            find_unbounded<E>(
                [access](Settings& s) -> E& {
                    // A default list may be empty, so one element is put in place to give the
                    // inner probes something to change. The reference stays valid because the list
                    // belongs to the caller's s.
                    auto& v = access(s);
                    v.assign(1, E{});
                    return v.front();
                },
                path + "[0]", out);
    } else if constexpr (json::DescribedRecord<T>) {
        boost::mp11::mp_for_each<json::members_of<T>>([&](auto d) {
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
            // The member pointer is copied into the accessor, and the declared M& return makes a
            // probe write into s; without it the lambda would return a copy. The root has an empty
            // path, so top-level names get no leading dot.
            find_unbounded<M>([access, p = d.pointer](Settings& s) -> M& { return access(s).*p; },
                              path.empty() ? std::string(d.name) : path + "." + d.name, out);
        });
    }
    // Numbers, flags and enumerations are bounded by their types.
}

TEST(SettingsBounds, EveryTextAndListOfTheTreeIsBounded) {
    std::vector<std::string> unbounded;
    // The walk starts at the tree itself, so its first accessor hands back s unchanged.
    find_unbounded<Settings>([](Settings& s) -> Settings& { return s; }, "", unbounded);
    EXPECT_THAT(unbounded, ::testing::IsEmpty());
}

TEST(SettingsBounds, TheLargestAcceptedTreeIsSavedAndLoadsAgainWhole) {
    // Each text at its limit in the characters that take most room once written (a control
    // character is six bytes: \u0001), each list at its longest.
    auto text = [](std::size_t n) { return std::string(n, '\x01'); };
    Settings s;
    s.tts.voice = text(64);
    s.tts.offline_voice = text(64);
    // The lexicon is the bulk of the file: 500 entries of 200 + 200 + 64 characters are 232,000,
    // and at six bytes each 1,392,000 bytes once written.
    s.speak.lexicon.assign(500, types::settings::LexiconEntry{text(200), text(200), text(64)});
    s.commands.extra_stop_words.assign(32, text(40));
    s.shortcuts = {text(64), text(64), text(64)};
    for (auto* o :
         {&s.input.ptt_key, &s.mic.device, &s.mic.output_device, &s.agents.kiro.agent, &s.agents.kiro.model,
          &s.agents.kiro.effort, &s.agents.kiro.ide_chat, &s.agents.opencode.model})
        *o = text(256);
    s.agents.kiro.path = text(1024);
    s.agents.opencode.path = text(1024);
    // Each choice stands once, because a repeated engine would be refused.
    s.engine.order = {types::settings::EngineChoice::Windows, types::settings::EngineChoice::LocalPack,
                      types::settings::EngineChoice::Deepgram};
    // The size check below means something only for a tree that validate accepts, so anything else
    // ends the test here.
    ASSERT_EQ(validate(s), std::nullopt);

    auto dir = fs::path(::testing::TempDir()) / ("largest-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The folder was just removed and is not made again here: save has to create it.
    ASSERT_TRUE(save(dir / "settings.json", s));
    EXPECT_LE(fs::file_size(dir / "settings.json"), kMaxFileBytes);
    auto loaded = load(dir / "settings.json", rt::WallTime{});
    EXPECT_FALSE(loaded.needs_notice());
    EXPECT_FALSE(loaded.unreadable);
    EXPECT_TRUE(loaded.settings == s);
    fs::remove_all(dir);
}

TEST(SettingsPatch, ListsReplaceWholeNullClearsAndTheSchemaVersionStaysOne) {
    Settings current;
    current.speak.lexicon = {{"a", "b"}, {"c", "d"}};
    current.mic.device = "usb";
    // The two lexicon entries give way to the single new one instead of being merged by position.
    // Null is allowed for mic.device because it is optional, while the table above refuses it for
    // tts.voice.
    auto got =
        apply_patch(current, parse(R"({"schemaVersion":7,"speak":{"lexicon":[{"written":"x","spoken":"y"}]},
                                           "mic":{"device":null},"noSuch":1})"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->schema_version, 1u);
    ASSERT_EQ(got->speak.lexicon.size(), 1u);
    EXPECT_EQ(got->speak.lexicon[0].written, "x");
    EXPECT_FALSE(got->mic.device);
    // A patch with nothing known in it succeeds and returns an equal tree.
    EXPECT_EQ(apply_patch(current, parse(R"({"noSuch":{"x":1}})")).value(), current);
}

struct SettingsFiles : ::testing::Test {
    fs::path dir =
        fs::path(::testing::TempDir()) / ("settings-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path file = dir / "settings.json";
    // A fixed clock makes the name of a kept copy predictable: load puts these milliseconds at its
    // end, as broken() expects.
    rt::WallTime now = rt::WallTime(std::chrono::milliseconds(1'765'000'000'123));

    // Table tests also call this by hand before each case, so it must give an empty folder however
    // often it runs.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode on both sides lets tests compare the exact bytes of a file and its copy.
    void write(std::string_view text) { std::ofstream(file, std::ios::binary) << text; }
    static std::string read(fs::path const& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path broken() const { return dir / "settings.json.broken-1765000000123"; }
    // Sorted, because directory iteration has no fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(SettingsFiles, LoadTable) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        bool notice;
        std::vector<std::string> reset;
        std::vector<std::string> files;  // what the folder holds afterwards
    };
    const std::string good = R"({"schemaVersion":1,"tts":{"speed":1.2}})";
    // Three outcomes are told apart. Empty, blank or marked files load without a notice. A file
    // that is damaged as a whole is moved, so only the broken name remains. With one bad part the
    // file is copied and both names remain; reset then names the section "tts" for a wrong type,
    // but just "tts.speed" for a value out of range.
    const Case cases[] = {
        {"no file", std::nullopt, false, {}, {}},
        {"empty", "", false, {}, {"settings.json"}},
        {"white space only", " \n\t ", false, {}, {"settings.json"}},
        {"byte-order mark", "\xEF\xBB\xBF" + good, false, {}, {"settings.json"}},
        {"not JSON", "{\"tts\":", true, {}, {"settings.json.broken-1765000000123"}},
        {"not an object", "[1]", true, {}, {"settings.json.broken-1765000000123"}},
        {"a section of the wrong type",
         R"({"tts":{"speed":"fast"},"turn":{"patience":0.8}})",
         true,
         {"tts"},
         {"settings.json", "settings.json.broken-1765000000123"}},
        {"a value out of range",
         R"({"tts":{"speed":2.0,"voice":"v"},"turn":{"patience":0.8}})",
         true,
         {"tts.speed"},
         {"settings.json", "settings.json.broken-1765000000123"}},
        // Settings as text, then more than the limit of blanks: not a file murmel wrote, kept whole.
        {"larger than the limit",
         good + std::string(kMaxFileBytes, ' '),
         true,
         {},
         {"settings.json.broken-1765000000123"}},
    };
    for (auto const& c : cases) {
        SetUp();
        if (c.text) write(*c.text);
        auto loaded = load(file, now);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loaded.needs_notice(), c.notice);
        EXPECT_EQ(loaded.reset_sections, c.reset);
        EXPECT_EQ(names(), c.files);
        EXPECT_FALSE(loaded.unreadable);
        if (c.notice) {
            // Must hold before the pointer-like access on the next line.
            ASSERT_TRUE(loaded.kept_copy);
            EXPECT_EQ(*loaded.kept_copy, broken());
            EXPECT_EQ(read(broken()), *c.text) << "the copy holds the bytes as read";
        }
        // Without this the case would also pass if the mark made load fall back to the defaults,
        // where speed is 1.0.
        if (std::string_view(c.name) == "byte-order mark") {
            EXPECT_FLOAT_EQ(loaded.settings.tts.speed, 1.2f);
        }
        // Both rows that reset something carry patience 0.8 and a bad speed, so one check serves
        // them: speed returns to its default of 1.0.
        if (!c.reset.empty()) {
            EXPECT_FLOAT_EQ(loaded.settings.turn.patience, 0.8f) << "the other sections keep their values";
            EXPECT_FLOAT_EQ(loaded.settings.tts.speed, 1.0f);
            EXPECT_EQ(read(file), *c.text) << "settings.json stays until the first saved change";
        }
    }
}

TEST_F(SettingsFiles, AHandEditedValueOutOfRangeNeverBlocksLaterChanges) {
    write(R"({"tts":{"speed":2}})");
    auto loaded = load(file, now);
    // False means valid here, since validate returns an error or nothing. Speed 2 was already
    // reset while loading; had it stayed, the change to patience would be refused for a value it
    // never touched.
    EXPECT_FALSE(validate(loaded.settings));
    EXPECT_TRUE(apply_patch(loaded.settings, parse(R"({"turn":{"patience":0.8}})")));
}

TEST_F(SettingsFiles, AFailedReadLeavesTheFileWhereItIs) {
    write(R"({"tts":{"speed":1.2}})");
    // A failed read says nothing about the content, so unlike damage it leads to no move and no
    // copy.
    auto loaded =
        load(file, now, [](fs::path const&) -> ReadResult { return std::unexpected("Permission denied"); });
    EXPECT_EQ(loaded.unreadable, "Permission denied");
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_FALSE(loaded.kept_copy);
    EXPECT_THAT(names(), ElementsAre("settings.json"));
}

// A full or closed folder: no copy can be kept, so the file stays as it is, nothing may be saved over
// it, and the notice must not say a copy was kept.
TEST_F(SettingsFiles, ADamagedFileWithoutACopyIsLeftAndHeld) {
    struct Case {
        const char* name;
        std::string text;
        fs::path blocker;  // a folder in the copy's way
    };
    // The two cases need different blockers: a move lands directly on the broken name, while a
    // copy is first written under that name plus .tmp. The inner x keeps the blocking folder from
    // being empty, so a plain remove cannot clear it.
    const Case cases[] = {
        {"not JSON (moved aside)", "{\"tts\":", broken() / "x"},
        {"a section of the wrong type (copied)", R"({"tts":{"speed":"fast"},"turn":{"patience":0.8}})",
         fs::path(broken().string() + ".tmp") / "x"},
    };
    for (auto const& c : cases) {
        SetUp();
        SCOPED_TRACE(c.name);
        write(c.text);
        fs::create_directories(c.blocker);
        auto loaded = load(file, now);
        EXPECT_FALSE(loaded.kept_copy);
        EXPECT_FALSE(loaded.needs_notice());
        ASSERT_TRUE(loaded.no_copy);
        EXPECT_FALSE(loaded.unreadable);
        EXPECT_EQ(read(file), c.text);
        // The file name is passed for the message. A result is a reason not to save over the file,
        // and a default LoadedSettings gives none, as the last check shows.
        auto held = loaded.held_because("settings.json");
        ASSERT_TRUE(held);
        EXPECT_THAT(*held, HasSubstr("no copy of it could be made"));
    }
    EXPECT_FALSE(LoadedSettings{}.held_because("settings.json"));
}

// Only a regular file is read: a FIFO in its place (which would block the start for good) or a
// folder is an unreadable file, left where it is. The user is told what stands there and to move
// it away, not to change its permissions.
TEST_F(SettingsFiles, WhatIsNotARegularFileIsUnreadableAtOnce) {
    // The FIFO has no writer, so an ordinary blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto loaded = load(file, now);
    EXPECT_EQ(loaded.unreadable, "a named pipe (FIFO) is in its place");
    EXPECT_THAT(names(), ElementsAre("settings.json"));
    EXPECT_EQ(loaded.unreadable_text(file),
              file.string() +
                  " could not be read: a named pipe (FIFO) is in its place, so murmel uses the defaults "
                  "and saves no change over it. Move it out of the way, then restart murmel.");
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(read_file(file).error(), "a folder is in its place");
    EXPECT_THAT(*load(file, now).unreadable_text(file), HasSubstr(": a folder is in its place, so murmel"));

    // Filled in by hand because removing permissions would not stop root from reading. The
    // expected text calls strerror too, so it matches the platform's wording.
    LoadedSettings denied;
    denied.unreadable = std::strerror(EACCES);
    EXPECT_EQ(denied.unreadable_text(file),
              file.string() + " could not be read (" + std::strerror(EACCES) +
                  "), so murmel uses the defaults and saves no change over it. Let your account read and "
                  "write it, then restart murmel.");
    EXPECT_FALSE(LoadedSettings{}.unreadable_text(file));
}

TEST_F(SettingsFiles, SaveIsAtomicPrivateAndSparse) {
    Settings s;
    // 1.25 is exact in binary, so the text written below has no rounding digits.
    s.tts.speed = 1.25f;
    ASSERT_TRUE(save(dir / "new" / "settings.json", s));
    auto saved = dir / "new" / "settings.json";
    // Only the speed that differs from its default is written, next to the schema version; the
    // other sections are left out and load fills them in again.
    EXPECT_EQ(read(saved), "{\n  \"tts\": {\n    \"speed\": 1.25\n  },\n  \"schemaVersion\": 1\n}");
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir / "new" / "settings.json.tmp"));
    auto again = load(saved, now);
    EXPECT_EQ(again.settings, s);
    EXPECT_FALSE(again.needs_notice());
}

TEST_F(SettingsFiles, AFailedSaveKeepsTheOldFileAndSaysWhy) {
    write("{\"tts\":{\"speed\":1.2}}");
    fs::create_directory(dir / "settings.json.tmp");  // the temporary file cannot be made
    auto r = save(file, Settings{});
    ASSERT_FALSE(r);
    // The error names the path that failed, here the temporary file and not settings.json.
    EXPECT_THAT(r.error(), HasSubstr("settings.json.tmp"));
    EXPECT_EQ(read(file), "{\"tts\":{\"speed\":1.2}}");

    std::ofstream(dir / "blocker") << "x";  // a folder that cannot be made
    // The parent is a regular file, so the failure comes at making the folder, before a temporary
    // file can exist.
    EXPECT_FALSE(save(dir / "blocker" / "settings.json", Settings{}));
}

}  // namespace
}  // namespace mrm::desktop::settings
