// The connector factory's run configurations and the conversation log file.
#include "session/conversation_log.hpp"
#include "session/factory.hpp"

#include <mrm/rt/runtime.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mrm::desktop::session {
namespace {

namespace fs = std::filesystem;
namespace spawn = agents::acp::spawn;
using types::ui::AgentBrand;

// Folds the two ways of naming a program into one string, so a single comparison checks both which
// alternative is held and its value. A config holding neither alternative makes std::get throw,
// which fails the test.
std::string program(const agents::acp::RunnerConfig& c) {
    if (auto const* n = std::get_if<spawn::ProgramName>(&c.program)) return "name:" + n->name;
    return "path:" + std::get<spawn::ProgramPath>(c.program).path.string();
}

TEST(ConnectorFactory, KiroAndOpenCodeFromTheSettings) {
    types::settings::Settings s;
    // A path of nothing but spaces counts as no path, so the config below falls back to the bare
    // name kiro-cli. The spaces around the model are trimmed off.
    s.agents.kiro.path = "   ";
    s.agents.kiro.model = "  claude-sonnet  ";
    s.agents.kiro.agent = "planner";
    s.agents.kiro.edit_without_asking = true;
    s.agents.kiro.engine = types::settings::KiroEngine::V2;
    auto kiro =
        runner_config_for(ConnectRequest{AgentBrand::Kiro, "/work/p", std::string("sess_1"), false}, s);
    ASSERT_TRUE(kiro);
    EXPECT_EQ(program(*kiro), "name:kiro-cli");
    EXPECT_EQ(kiro->preferred_model, std::optional<std::string>("claude-sonnet"));
    EXPECT_EQ(kiro->kiro.agent, std::optional<std::string>("planner"));
    EXPECT_EQ(kiro->kiro.policy_preset, std::vector<std::string>{"edit-workspace"});
    EXPECT_EQ(kiro->resume_session, std::optional<std::string>("sess_1"));
    EXPECT_EQ(kiro->cwd, fs::path("/work/p"));
    EXPECT_EQ(std::get<agents::spec::Kiro>(kiro->spec).engine, types::settings::KiroEngine::V2);

    s.agents.opencode.path = "/opt/oc/bin/opencode";
    // A blank model counts as unset, and only then does the lookup get its say. Its answer is
    // trimmed like a typed one: " anthropic/fast " becomes "anthropic/fast".
    s.agents.opencode.model = " ";
    int asked = 0;
    ModelLookup lookup = [&](std::string_view folder) -> std::optional<std::string> {
        ++asked;
        EXPECT_EQ(folder, "/work/p");
        return std::string(" anthropic/fast ");
    };
    auto oc = runner_config_for(ConnectRequest{AgentBrand::Opencode, "/work/p", {}, false}, s, lookup);
    ASSERT_TRUE(oc);
    EXPECT_EQ(program(*oc), "path:/opt/oc/bin/opencode");
    EXPECT_EQ(oc->preferred_model, std::optional<std::string>("anthropic/fast"));
    EXPECT_TRUE(std::holds_alternative<agents::spec::OpenCode>(oc->spec));
    // The Kiro settings above are still in s with edit_without_asking on, so an empty preset here
    // shows that they do not leak into another agent's config.
    EXPECT_TRUE(oc->kiro.policy_preset.empty());
    // One config costs one lookup, not one for each time the model is needed.
    EXPECT_EQ(asked, 1);

    for (auto brand : {AgentBrand::Claude, AgentBrand::Cursor}) {
        auto refused = runner_config_for(ConnectRequest{brand, "/work/p", {}, false}, s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), CmdError::invalid("this agent connector is not implemented"));
    }
}

// Gives each test its own temporary folder. The conversations folder inside it is not made here,
// so a test that writes first also checks that the writer creates it.
class ConversationLog : public ::testing::Test {
  protected:
    ConversationLog() {
        // A std::string, not a literal, because mkdtemp overwrites the X's in place.
        std::string tmpl = (fs::temp_directory_path() / "mrm-convlog-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~ConversationLog() override {
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    // Opens the file afresh at each call, so it sees what is on disk at that moment. A missing
    // file reads as an empty string.
    std::string read() {
        std::ifstream in(dir_ / "conversations" / "current.jsonl");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(ConversationLog, WholeLinesAppendedToAPrivateFile) {
    const auto folder = dir_ / "conversations";
    // The quotes and the newline in the text have to come out escaped: a raw newline would split
    // one record over two lines.
    ASSERT_TRUE(write_conversation_line(folder, conversation_line("user", "a \"b\"\nc", 1700000000123)));
    ASSERT_TRUE(write_conversation_line(folder, conversation_line("user", "second", 1700000000124)));
    EXPECT_EQ(read(),
              "{\"role\":\"user\",\"text\":\"a \\\"b\\\"\\nc\",\"atMs\":1700000000123}\n"
              "{\"role\":\"user\",\"text\":\"second\",\"atMs\":1700000000124}\n");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "current.jsonl").c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also carries, so just the permissions
    // are compared: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A line an earlier failure cut short is ended before the next one.
    std::ofstream(folder / "current.jsonl", std::ios::app) << "{\"role\":\"us";
    // The fragment has no newline of its own. The writer has to notice that and put one in first,
    // or the new record would be glued to the fragment and lost with it.
    ASSERT_TRUE(write_conversation_line(folder, conversation_line("user", "third", 5)));
    EXPECT_TRUE(read().ends_with("{\"role\":\"us\n{\"role\":\"user\",\"text\":\"third\",\"atMs\":5}\n"))
        << read();
}

TEST_F(ConversationLog, FailuresAreReportedNotThrown) {
    const auto folder = dir_ / "conversations";
    fs::create_directories(folder);
    // A link where the file should be is never followed.
    fs::create_symlink(dir_ / "elsewhere", folder / "current.jsonl");
    // The link's target does not exist, so an open that followed the link and created the file
    // would leave "elsewhere" behind. Its absence is the proof, beyond the failed result.
    EXPECT_FALSE(write_conversation_line(folder, conversation_line("user", "x", 1)));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
    EXPECT_FALSE(append_conversation(folder, "user", "x", 1));
    fs::remove(folder / "current.jsonl");
    // Nor is a link in place of the folder.
    fs::create_directory(dir_ / "other");
    fs::create_directory_symlink(dir_ / "other", dir_ / "linked");
    EXPECT_FALSE(write_conversation_line(dir_ / "linked", conversation_line("user", "x", 1)));
    EXPECT_TRUE(fs::is_empty(dir_ / "other"));
    // A FIFO in the file's place is refused at once, never waited on for a reader.
    ASSERT_EQ(::mkfifo((folder / "current.jsonl").c_str(), 0600), 0);
    // Opening a FIFO for writing normally blocks until a reader comes, and none does here: a
    // writer that waited would hang the test instead of failing it.
    EXPECT_FALSE(write_conversation_line(folder, conversation_line("user", "x", 1)));
    // With the FIFO gone, the last failure can come only from the folder's mode. It also leaves
    // the folder empty, and an empty folder can be removed at teardown without write permission on
    // it.
    fs::remove(folder / "current.jsonl");
    // Skipped this late so that the link and FIFO checks above still run for root.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
    // Read and search stay allowed, so the folder can still be entered; it is creating the file in
    // it that fails.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(write_conversation_line(folder, conversation_line("user", "x", 1)));
}

// The sessions with a turn under way, and each session's cut replies and reply-less turns' prompts:
// listed and taken off whole,
// the newest kept; what stands in the file is read only as far as it has the shape murmel writes.
TEST_F(ConversationLog, OpenTurnsAreListedWithinBounds) {
    const auto folder = dir_ / "conversations";
    const auto open = [](std::string id, bool on) {
        return OpenTurnChange{std::move(id), on, std::nullopt, std::nullopt};
    };
    // The flag is false here, yet a change that carries words leaves the open list alone: the loop
    // below cuts each session right after listing it and still finds it listed. Taking a session
    // off needs a change with the flag false and no words.
    const auto cut = [](std::string id, std::string words) {
        return OpenTurnChange{std::move(id), false, std::move(words), std::nullopt};
    };
    const auto cut_prompt = [](std::string id, std::string words) {
        return OpenTurnChange{std::move(id), false, std::nullopt, std::move(words)};
    };
    // Nothing has made the folder yet: a missing file reads as an empty list, not as an error.
    EXPECT_TRUE(read_open_turns(folder).open.empty());
    ASSERT_TRUE(change_open_turns(folder, open("sess-1", true)));
    ASSERT_TRUE(change_open_turns(folder, open("sess-2", true)));
    ASSERT_TRUE(change_open_turns(folder, cut("sess-1", "It will take me a litt")));
    ASSERT_TRUE(change_open_turns(folder, cut_prompt("sess-1", "Fix the build")));
    ASSERT_TRUE(change_open_turns(folder, open("sess-1", false)));
    auto turns = read_open_turns(folder);
    EXPECT_EQ(turns.open, std::vector<std::string>{"sess-2"});
    ASSERT_TRUE(turns.cut_of("sess-1"));
    EXPECT_EQ(turns.cut_of("sess-1")->replies, std::vector<std::string>{"It will take me a litt"})
        << "a turn over keeps its cut replies";
    EXPECT_EQ(turns.cut_of("sess-1")->prompts, std::vector<std::string>{"Fix the build"});
    struct stat st {};
    ASSERT_EQ(::stat((folder / "open-turns.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Twenty sessions join sess-2, 21 in all. The list keeps s4 to s19, so sess-2 and s0 to s3
    // have fallen off the old end. Meanwhile s19 gathers far more replies and prompts than one
    // session may keep, with "more 19" and "asked 19" the last of them.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(change_open_turns(folder, open("s" + std::to_string(i), true)));
        ASSERT_TRUE(change_open_turns(folder, cut("s" + std::to_string(i), "reply " + std::to_string(i))));
        ASSERT_TRUE(change_open_turns(folder, cut("s19", "more " + std::to_string(i))));
        ASSERT_TRUE(change_open_turns(folder, cut_prompt("s19", "asked " + std::to_string(i))));
    }
    turns = read_open_turns(folder);
    ASSERT_EQ(turns.open.size(), kMaxOpenTurns);
    EXPECT_EQ(turns.open.front(), "s4");
    EXPECT_EQ(turns.open.back(), "s19");
    ASSERT_EQ(turns.cut.size(), kMaxOpenTurns);
    // The cut words are bounded by session too: sess-1 was the first to have any, so it is the one
    // pushed out.
    EXPECT_FALSE(turns.cut_of("sess-1"));
    ASSERT_TRUE(turns.cut_of("s19"));
    EXPECT_EQ(turns.cut_of("s19")->replies.size(), kMaxCutReplies);
    EXPECT_EQ(turns.cut_of("s19")->replies.back(), "more 19");
    EXPECT_EQ(turns.cut_of("s19")->prompts.size(), kMaxCutReplies);
    EXPECT_EQ(turns.cut_of("s19")->prompts.back(), "asked 19");
    // An empty id, a control character in an id or in the words, and words that are too long are
    // each refused, and the caller is told so.
    EXPECT_FALSE(change_open_turns(folder, open("", true)));
    EXPECT_FALSE(change_open_turns(folder, open("a\nb", true)));
    EXPECT_FALSE(change_open_turns(folder, cut("s", "two\nlines")));
    EXPECT_FALSE(change_open_turns(folder, cut_prompt("s", std::string(600, 'x'))));

    struct Want {
        std::vector<std::string> open, replies, prompts;  // sess's cut replies and prompts
    };
    // Bad entries are skipped one by one, without giving up the rest of the file. In the first
    // case 7 is no string, "a\nb" holds a control character and "" is empty, so only "Fixed it"
    // stays; the second entry for sess is ignored, as the first one wins. Unknown keys such as
    // "more" do no harm, and a repeated "ok" is listed once. A file that is cut short, has the
    // wrong shape or is over the byte limit gives nothing at all.
    const std::pair<std::string, Want> cases[] = {
        // A file of the version before, and cut replies only as far as they fit.
        {"{\"cut\":[{\"sessionId\":\"sess\",\"replies\":[\"Fixed it\",7,\"a\\nb\",\"\"]},"
         "{\"sessionId\":\"sess\",\"replies\":[\"again\"]},{\"sessionId\":\"other\",\"replies\":\"x\"}],"
         "\"open\":[{\"sessionId\":\"sess\"}]}",
         {{"sess"}, {"Fixed it"}, {}}},
        {"{\"cut\":[{\"sessionId\":\"sess\",\"prompts\":[\"Fix it\",3,\"a\\u0001\"]}]}",
         {{}, {}, {"Fix it"}}},
        {"", {}},
        {"{\"open\":[{\"sessionId\":\"s", {}},
        {"[\"s\"]", {}},
        {"{\"open\":{\"sessionId\":\"s\"}}", {}},
        {"{\"open\":[\"s\",{\"sessionId\":7},{\"sessionId\":\"\"},{\"sessionId\":\"a\\u0007\"},"
         "{\"sessionId\":\"ok\",\"more\":1},{\"sessionId\":\"ok\"}]}",
         {{"ok"}, {}, {}}},
        {"{\"open\":[{\"sessionId\":\"" + std::string(300, 'x') + "\"}]}", {}},
        {"{\"open\":[{\"sessionId\":\"big\"}],\"pad\":\"" + std::string(kMaxOpenTurnsBytes, 'x') + "\"}", {}},
    };
    for (const auto& [text, want] : cases) {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the read.
        std::ofstream(folder / "open-turns.json", std::ios::trunc) << text;
        turns = read_open_turns(folder);
        EXPECT_EQ(turns.open, want.open) << text.substr(0, 120);
        // Points into turns, so it is good only until the next round assigns turns again. No entry
        // for sess compares as empty lists.
        const auto* cut = turns.cut_of("sess");
        EXPECT_EQ(cut ? cut->replies : std::vector<std::string>{}, want.replies) << text.substr(0, 120);
        EXPECT_EQ(cut ? cut->prompts : std::vector<std::string>{}, want.prompts) << text.substr(0, 120);
    }
    // A file it cannot read as a list is written anew, never read through; what it held is kept aside.
    ASSERT_TRUE(change_open_turns(folder, open("s", true)));
    EXPECT_EQ(read_open_turns(folder).open, std::vector<std::string>{"s"});
    // Exactly one: the reads in the loop met several broken files and moved none of them aside.
    // Only a change does that.
    EXPECT_EQ(
        std::ranges::count_if(fs::directory_iterator(folder),
                              [](auto const& e) {
                                  return e.path().filename().string().starts_with("open-turns.json.broken-");
                              }),
        1);
    fs::remove(folder / "open-turns.json");
    // The target is a well-formed list, so an empty result can only mean that the link was not
    // followed.
    std::ofstream(dir_ / "elsewhere") << "{\"open\":[{\"sessionId\":\"s\"}]}";
    fs::create_symlink(dir_ / "elsewhere", folder / "open-turns.json");
    EXPECT_TRUE(read_open_turns(folder).open.empty());
}

// The longest ids and words, each byte escaped, outgrow the reader's limit: the file is still
// read, the oldest sessions' cut words dropped and the newest whole.
TEST_F(ConversationLog, AFullOpenTurnsListStaysWithinWhatItsReaderTakes) {
    const auto folder = dir_ / "conversations";
    // A quote takes two bytes in JSON, so the 250 here become 500 in the file, and the 500 in each
    // text below become 1000. The number in front keeps the ids distinct.
    const auto id = [](int i) { return std::to_string(i) + std::string(250, '"'); };
    OpenTurns full;
    for (int i = 0; i < static_cast<int>(kMaxOpenTurns); ++i) {
        full.open.push_back(id(i));
        OpenTurns::Cut c{id(i), {}, {}};
        for (int k = 0; k < static_cast<int>(kMaxCutReplies); ++k) {
            c.replies.push_back(std::to_string(k) + std::string(500, '\\'));
            c.prompts.push_back(std::to_string(k) + std::string(500, '"'));
        }
        full.cut.push_back(std::move(c));
    }
    ASSERT_TRUE(write_open_turns(folder, full));
    EXPECT_LE(fs::file_size(folder / "open-turns.json"), kMaxOpenTurnsBytes);
    const auto turns = read_open_turns(folder);
    // The open list comes back whole; only cut words are given up to make room.
    EXPECT_EQ(turns.open, full.open);
    ASSERT_FALSE(turns.cut.empty());
    // Shows that the limit really forced something out; otherwise the checks after it would prove
    // little.
    EXPECT_LT(turns.cut.size(), full.cut.size());
    EXPECT_EQ(turns.cut.back(), full.cut.back());
    // What is left is the unbroken newest end of the list: were 10 of 16 kept, the first would be
    // the old index 6.
    EXPECT_EQ(turns.cut.front(), full.cut[full.cut.size() - turns.cut.size()]);
}

// What stands in the list's place is never lost to a change: a file that does not read as a list
// is moved aside whole, and a FIFO or folder is left there, the change failing.
TEST_F(ConversationLog, AnOpenTurnsFileThatDoesNotReadIsKept) {
    const auto folder = dir_ / "conversations";
    const auto file = folder / "open-turns.json";
    const OpenTurnChange change{"sess-1", true, std::nullopt, std::nullopt};
    // Returns what each moved-aside file holds and deletes it, so every call reports only what was
    // set aside since the one before.
    const auto asides = [&] {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with("open-turns.json.broken-")) {
                std::ifstream in(e.path(), std::ios::binary);
                out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                fs::remove(e.path());
            }
        return out;
    };
    fs::create_directories(folder);
    // Four ways not to read as a list: bytes that are not JSON, JSON cut short, valid JSON of the
    // wrong shape, and a file one byte over the limit.
    for (std::string text : {std::string("\xff garbage {[}"), std::string("{\"open\":[{\"sess"),
                             std::string("[1]"), std::string(kMaxOpenTurnsBytes + 1, ' ')}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ASSERT_TRUE(change_open_turns(folder, change));
        // Compared byte for byte, so even the oversized file has to be kept in full, not just the
        // part within the limit.
        EXPECT_EQ(asides(), std::vector<std::string>{text}) << text.substr(0, 40);
        EXPECT_EQ(read_open_turns(folder).open, std::vector<std::string>{"sess-1"});
    }
    // An empty file is an empty list: nothing to keep.
    std::ofstream(file, std::ios::trunc).flush();
    ASSERT_TRUE(change_open_turns(folder, change));
    EXPECT_TRUE(asides().empty());

    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto refused = change_open_turns(folder, change);
    ASSERT_FALSE(refused);
    // The error tells the user that the thing in the way was not touched, and the next check holds
    // it to that.
    EXPECT_NE(refused.error().find("open-turns.json is left as it is"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::is_fifo(file));
    fs::remove(file);
    // A folder with something in it, so that replacing or emptying it would show.
    fs::create_directories(file / "theirs");
    EXPECT_FALSE(change_open_turns(folder, change));
    EXPECT_TRUE(fs::exists(file / "theirs"));
    EXPECT_TRUE(asides().empty());
}

// The writer makes its changes on the pool in the order asked: a session taken off and listed
// again, many times over, ends listed; read through, the file has every change made before. Each
// change is answered once it is written, or its write failed.
TEST_F(ConversationLog, OpenTurnChangesLandInTheOrderAsked) {
    const auto folder = dir_ / "conversations";
    // Several blocking threads leave room for changes to overtake one another, so the order has to
    // come from the writer. Declared before the writers, which hold a pointer to it, so it
    // outlives them.
    mrm::rt::Runtime runtime({.workers = 1, .max_blocking_threads = 4});
    OpenTurnsWriter writer(&runtime, folder);
    // The last round, i = 199, lists sess-1 and takes sess-2 off. Two changes of one session
    // landing in the wrong order at the end would flip that result.
    for (int i = 0; i < 200; ++i) {
        writer.change(OpenTurnChange{"sess-1", i % 2 == 1, std::nullopt, std::nullopt});
        writer.change(OpenTurnChange{"sess-2", i % 2 == 0, std::nullopt, std::nullopt});
    }
    auto listed = writer.change(OpenTurnChange{"sess-3", true, std::nullopt, std::nullopt});
    EXPECT_EQ(listed.blocking_recv(), true);
    EXPECT_EQ(read_open_turns(folder).open.back(), "sess-3") << "in the file once answered";
    // Its answer is not waited for, so read_through has to let this change land before it reads.
    // As it carries words, sess-1 stays listed.
    writer.change(OpenTurnChange{"sess-1", false, "The first words", std::nullopt});
    const auto turns = writer.read_through();
    EXPECT_EQ(turns.open, (std::vector<std::string>{"sess-1", "sess-3"}));
    ASSERT_TRUE(turns.cut_of("sess-1"));
    EXPECT_EQ(turns.cut_of("sess-1")->replies, std::vector<std::string>{"The first words"});
    std::ofstream(dir_ / "a-file") << "x";
    // The folder's path names a plain file, so nothing can be created under it. The change must
    // still be answered, with false, or blocking_recv would wait on.
    OpenTurnsWriter failing(&runtime, dir_ / "a-file");
    EXPECT_EQ(failing.change(OpenTurnChange{"sess-1", true, std::nullopt, std::nullopt}).blocking_recv(),
              false);
    runtime.shutdown();
}

}  // namespace
}  // namespace mrm::desktop::session
