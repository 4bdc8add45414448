/*
 * Checks how the four pipe message families, MrmToApp, AppToMrm, HookToApp and AppToHook, are
 * written as JSON lines and read back. Messages go out through encode_line and are compared byte
 * for byte; text comes in through parse_message, by way of outcome and check_table, or as chunks
 * through stream, which runs LineSplitter and then decode_line for a given End. Both helpers write
 * a parsed message again with to_json, so one expected string shows defaults, member order and
 * dropped members together. The Application end reports a line it cannot read, the Companion end
 * drops it, and at both an overlong line ends the stream.
 */
#include <gtest/gtest.h>

#include <mrm/types/pipe/codec.hpp>

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace codec_test {

using namespace mrm::types::pipe;
namespace json = mrm::json;

namespace {

// A parsed message in its written form, or the error: "err: <text>", with " (at)" when positioned.
template <class T>
std::string outcome(std::string_view line) {
    auto m = parse_message<T>(line);
    if (m) return json::to_json(*m);
    // The suffix separates errors found while scanning the text or the tag from those found in a
    // member. Text after the closing brace gives "err: trailing characters (at)", a missing mrmPid
    // has no suffix.
    return "err: " + m.error().text() + (m.error().has_position() ? " (at)" : "");
}

struct Case {
    std::string in;
    std::string want;
};

// T does not appear in the parameter list, so a call has to name the family it reads. A failing
// row does not stop the later ones.
template <class T>
void check_table(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.in), c.want) << c.in;
}

// A hello that sets only v, mrmPid and cwd, as it is written: unset optional members are null,
// args is empty and term is spelled out with its own defaults. ApplicationReadsMrmToApp replaces
// the five characters "v":1 in it, so that piece has to stay findable.
const std::string kDefaultHello =
    R"({"t":"hello","v":1,"mrmPid":4,"childPid":null,"tuiPid":null,"cwd":"/w","args":[],"readyFile":null,)"
    R"("turnDir":null,"term":{"wt":false,"program":null,"cols":0,"rows":0}})";

// What one reading end makes of a byte stream cut into chunks: messages, errors, in order.
template <class T>
std::vector<std::string> stream(End end, std::vector<std::string> chunks) {
    LineSplitter split(end);
    std::vector<std::string> out;
    // decode_line answers in two layers: an empty optional means the line yields nothing, as a
    // blank one does; otherwise the expected inside holds a message or an error. A dropped line
    // therefore leaves no entry.
    auto take = [&](std::string line) {
        if (auto d = decode_line<T>(end, std::move(line)))
            out.push_back(*d ? json::to_json(**d) : "err: " + d->error().text());
    };
    for (auto& c : chunks) {
        split.push(c);
        // Lines are drained after each push, so one that is cut between chunks comes out only once
        // the chunk with its line feed has arrived.
        while (auto line = split.next_line()) {
            // An error from the splitter is final, unlike one from decode_line: later chunks are
            // not pushed and finish is not called.
            if (!*line) {
                out.push_back("err: " + line->error().text());
                return out;
            }
            take(std::move(**line));
        }
    }
    if (auto rest = split.finish()) take(std::move(*rest));
    return out;
}

}  // namespace

TEST(PipeCodec, WritesCompactLinesTagFirst) {
    // Line feed, quote, tab and the control byte 1 come out escaped, while the slash and the two
    // bytes of é stay as they are. The space after \x01 ends the escape; without it the a would be
    // taken as another hex digit.
    app_to_mrm::Inject inject{"a", "line one\nhe said \"go\"\tnow \x01 a/b \xc3\xa9", true, false};
    // Each wanted text ends in a line feed, since encode_line returns a complete line. Unset
    // optional members are written as null, not left out.
    std::pair<std::expected<std::string, PipeError>, std::string> cases[] = {
        {encode_line(MrmToApp(mrm_to_app::Hello{1, 4, {}, {}, "/w", {}, {}, {}, {}})), kDefaultHello + "\n"},
        {encode_line(MrmToApp(mrm_to_app::Ack{"a1", false, AckReason::DraftDirty})),
         "{\"t\":\"ack\",\"id\":\"a1\",\"ok\":false,\"reason\":\"draft_dirty\"}\n"},
        {encode_line(MrmToApp(mrm_to_app::Turn{TurnState::Ended, 77})),
         "{\"t\":\"turn\",\"state\":\"ended\",\"markerPid\":77}\n"},
        {encode_line(MrmToApp(mrm_to_app::Exit{-1})), "{\"t\":\"exit\",\"code\":-1}\n"},
        {encode_line(AppToMrm(inject)),
         "{\"t\":\"inject\",\"id\":\"a\",\"text\":\"line one\\nhe said \\\"go\\\"\\tnow \\u0001 a/b "
         "\xc3\xa9\","
         "\"submit\":true,\"steer\":false}\n"},
        {encode_line(AppToMrm(app_to_mrm::Key{"k", WrapperKey::CtrlC})),
         "{\"t\":\"key\",\"id\":\"k\",\"key\":\"ctrl_c\"}\n"},
        {encode_line(AppToMrm(app_to_mrm::Ping{})), "{\"t\":\"ping\"}\n"},
        {encode_line(AppToMrm(app_to_mrm::Aside{true})), "{\"t\":\"aside\",\"on\":true}\n"},
        {encode_line(HookToApp(hook_to_app::Stop{1, 7, "s1", "/w"})),
         "{\"t\":\"stop\",\"v\":1,\"hookPid\":7,\"sessionId\":\"s1\",\"cwd\":\"/w\"}\n"},
        {encode_line(AppToHook(app_to_hook::Release{})), "{\"t\":\"release\",\"reason\":null}\n"},
        {encode_line(AppToHook(app_to_hook::Inject{"go on"})), "{\"t\":\"inject\",\"text\":\"go on\"}\n"},
    };
    for (auto& [got, want] : cases) {
        ASSERT_TRUE(got) << want << got.error().text();
        EXPECT_EQ(*got, want);
    }
    auto bad = encode_line(HookToApp(hook_to_app::Stop{1, 7, "s1", "/w\xff"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid message: a string is not valid UTF-8");
}

TEST(PipeCodec, SizeLimitIsExactOnBothEnds) {
    // Length of the message with an empty text, 62 bytes. An x adds one byte, so 1048576 - 62 =
    // 1048514 of them give a message of exactly the limit. A text_bytes below base would wrap the
    // unsigned subtraction.
    const std::size_t base = json::to_json(AppToMrm(app_to_mrm::Inject{"a", "", false, false})).size();
    auto inject_of = [&](std::size_t text_bytes) {
        return AppToMrm(app_to_mrm::Inject{"a", std::string(text_bytes - base, 'x'), false, false});
    };
    auto exact = encode_line(inject_of(kMaxMessageBytes));
    ASSERT_TRUE(exact);
    // The limit is on the message without its line feed, so the longest line that can be written
    // is one byte longer than kMaxMessageBytes.
    EXPECT_EQ(exact->size(), kMaxMessageBytes + 1);
    auto over = encode_line(inject_of(kMaxMessageBytes + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "message too large (1048577 bytes > 1048576)");

    // murmel reads a text of exactly the limit (CR LF after it); one byte more is refused and the
    // next line still reads; more than the line limit before a line feed ends the stream.
    auto screen_of = [](std::size_t text_bytes) {
        // The 2 stands for the closing quote and brace. The members are in the writer's order, so
        // the message written back has the same length and can be measured against the limit.
        std::string head = R"({"t":"screen","approvalPrompt":true,"text":")";
        return head + std::string(text_bytes - head.size() - 2, 'y') + "\"}";
    };
    // The second and third texts pass the splitter and are refused by decode_line, so the stream
    // goes on. That needs kMaxLineBytes to lie at least two bytes above kMaxMessageBytes.
    auto read = stream<MrmToApp>(
        End::Application, {screen_of(kMaxMessageBytes) + "\r\n", screen_of(kMaxMessageBytes + 1) + "\n",
                           screen_of(kMaxMessageBytes + 2) + "\n", "{\"t\":\"ready\"}\n"});
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[0].size(), kMaxMessageBytes);
    EXPECT_EQ(read[1], "err: message too large (1048577 bytes > 1048576)");
    EXPECT_EQ(read[2], "err: message too large (1048578 bytes > 1048576)");
    EXPECT_EQ(read[3], "{\"t\":\"ready\"}");
    // The spaces alone fill the line limit; the CR that opens the next chunk takes the line one
    // byte over before a line feed has come, and the ready message behind it is not reported.
    EXPECT_EQ(
        stream<MrmToApp>(End::Application, {std::string(kMaxLineBytes, ' '), "\r\n{\"t\":\"ready\"}\n"}),
        (std::vector<std::string>{"err: message exceeds 1048576 bytes"}));
    // The refusal comes before the rest of the line is even buffered.
    LineSplitter split(End::Application);
    split.push(std::string(kMaxLineBytes + 1, 'z'));
    auto line = split.next_line();
    ASSERT_TRUE(line && !*line);
    EXPECT_EQ(line->error().kind, PipeError::Kind::LineTooLong);
    split.push("more\n");
    // The refusal stays: although "more" ends in a line feed, the splitter hands out nothing
    // further, neither a line nor the error again.
    EXPECT_FALSE(split.next_line());

    // The companion counts the line feed: kMaxLineBytes with it passes the splitter, one more fails.
    EXPECT_EQ(
        stream<AppToMrm>(End::Companion, {std::string(kMaxLineBytes - 1, ' ') + "\n{\"t\":\"ping\"}\n"}),
        (std::vector<std::string>{"{\"t\":\"ping\"}"}));
    // With its line feed this line is kMaxLineBytes + 1 long, so the ping behind it is lost. One
    // space less gave a blank line, which is dropped, and the ping was read.
    EXPECT_EQ(stream<AppToMrm>(End::Companion, {std::string(kMaxLineBytes, ' ') + "\n{\"t\":\"ping\"}\n"}),
              (std::vector<std::string>{"err: message exceeds 1048576 bytes"}));
}

// Unknown members are skipped, even when repeated, but a known one may stand only once. Whole
// numbers must be written as such: 2.0 and 1e3 are refused for a u32. A missing term takes its
// defaults, while an explicit null for it is an error. An unlisted ack reason, by name or by
// index, becomes other; an unlisted turn state is refused.
TEST(PipeCodec, ApplicationReadsMrmToApp) {
    // A message may also be an array, tag first and members in written order. If it is too short,
    // the error gives the position, from 0, of the first member that had to be there:
    // ["hello",1,2,null] gets past tuiPid and stops at cwd, position 4, while ["hello",1,2] stops
    // at childPid, position 2. If it is too long, as in ["exit",3,4], the number counts the
    // elements after the tag.
    check_table<MrmToApp>({
        {R"({"t":"hello","v":1,"mrmPid":4,"cwd":"/w"})", kDefaultHello},
        {R"({"cwd":"/w","mrmPid":4,"v":2,"t":"hello","extra":{"deep":[1,{"a":null}]}})",
         std::string(kDefaultHello).replace(kDefaultHello.find("\"v\":1"), 5, "\"v\":2")},
        {R"({"t":"hello","v":1,"mrmPid":4,"cwd":"/w","term":null})",
         "err: invalid type: null, expected struct TermInfo"},
        {R"({"t":"hello","v":1,"cwd":"/w"})", "err: missing field `mrmPid`"},
        {R"({"t":"hello","v":1})", "err: missing field `mrmPid`"},
        {R"({"t":"hello","v":1,"mrmPid":4,"cwd":"/w","term":{"wt":true,"wt":false}})",
         "err: duplicate field `wt`"},
        {R"({"t":"hello","v":1,"mrmPid":4,"cwd":"/w","term":[true,"kitty",80,24],"args":["--x"]})",
         R"({"t":"hello","v":1,"mrmPid":4,"childPid":null,"tuiPid":null,"cwd":"/w","args":["--x"],"readyFile":null,)"
         R"("turnDir":null,"term":{"wt":true,"program":"kitty","cols":80,"rows":24}})"},
        {R"({"t":"hello","v":1,"mrmPid":4,"cwd":"/w","term":[true,"k",1,2,3]})",
         "err: invalid length 5, expected 4 elements in sequence"},
        {R"({"t":"hello","v":1,"mrmPid":"4","cwd":"/w"})", "err: invalid type: string \"4\", expected u32"},
        {R"({"t":"child_tree","tuiPid":-1})", "err: invalid value: integer `-1`, expected u32"},
        {R"({"t":"child_tree","tuiPid":4294967296})",
         "err: invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"child_tree","tuiPid":2.0})", "err: invalid type: floating point `2.0`, expected u32"},
        {R"({"t":"child_tree","tuiPid":1e3})", "err: invalid type: floating point `1000.0`, expected u32"},
        {R"({"t":"hello","v":1,"mrmPid":4,"cwd":"/w","term":{"cols":70000}})",
         "err: invalid value: integer `70000`, expected u16"},
        {R"({"t":"exit","code":-1})", R"({"t":"exit","code":-1})"},
        {R"({"t":"turn","state":"ended"})", R"({"t":"turn","state":"ended","markerPid":null})"},
        {R"({"t":"turn","state":{"ended":null}})", R"({"t":"turn","state":"ended","markerPid":null})"},
        {R"({"t":"turn","state":{"started":{}},"markerPid":9})",
         R"({"t":"turn","state":"started","markerPid":9})"},
        {R"({"t":"turn","state":"Ended"})", "err: unknown variant `Ended`, expected `started` or `ended`"},
        // murmel also takes the state and the reason by their index in the order listed.
        {R"({"t":"turn","state":0})", R"({"t":"turn","state":"started","markerPid":null})"},
        {R"({"t":"turn","state":1,"markerPid":3})", R"({"t":"turn","state":"ended","markerPid":3})"},
        {R"({"t":"turn","state":2})", "err: invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"t":"turn","state":-1})", "err: invalid type: integer `-1`, expected string or map"},
        {R"({"t":"turn","state":1.0})", "err: invalid type: floating point `1.0`, expected string or map"},
        {R"(["turn",1])", R"({"t":"turn","state":"ended","markerPid":null})"},
        {R"({"t":"ack","id":"a1","ok":false,"reason":0})",
         R"({"t":"ack","id":"a1","ok":false,"reason":"draft_dirty"})"},
        {R"({"t":"ack","id":"a1","ok":false,"reason":3})",
         R"({"t":"ack","id":"a1","ok":false,"reason":"invalid"})"},
        {R"({"t":"ack","id":"a1","ok":false,"reason":4})",
         R"({"t":"ack","id":"a1","ok":false,"reason":"other"})"},
        {R"({"t":"ack","id":"a1","ok":false,"reason":18446744073709551615})",
         R"({"t":"ack","id":"a1","ok":false,"reason":"other"})"},
        {R"({"t":"turn","state":{}})", "err: invalid value: map, expected map with a single key"},
        {R"({"t":"turn","state":{"ended":1}})", "err: invalid type: integer `1`, expected unit"},
        {R"({"t":"ack","id":"a1","ok":false,"reason":"timeout"})",
         R"({"t":"ack","id":"a1","ok":false,"reason":"other"})"},
        {R"({"t":"ack","id":"a1","ok":false,"reason":{"gone":null}})",
         R"({"t":"ack","id":"a1","ok":false,"reason":"other"})"},
        {R"({"t":"ack","id":"a1","ok":true,"reason":null})",
         R"({"t":"ack","id":"a1","ok":true,"reason":null})"},
        {R"({"t":"ack","id":"a1","ok":true})", R"({"t":"ack","id":"a1","ok":true,"reason":null})"},
        {R"({"t":"ack","id":"a1","ok":"yes"})", "err: invalid type: string \"yes\", expected a boolean"},
        {R"({"t":"focus","x":1,"x":2,"focused":true})", R"({"t":"focus","focused":true})"},
        {R"({"t":"focus","focused":true,"focused":false})", "err: duplicate field `focused`"},
        {R"({"t":"screen","approvalPrompt":true,"text":"Allow? y/n"})",
         R"({"t":"screen","approvalPrompt":true,"text":"Allow? y/n"})"},
        {R"({"t":"user_typed","dirty":true})", R"({"t":"user_typed","dirty":true})"},
        {R"({"t":"ping","x":1})", R"({"t":"ping"})"},
        {R"({"t":"ping"}   )", R"({"t":"ping"})"},
        {R"(["pong"])", R"({"t":"pong"})"},
        {R"(["pong",1,2])", "err: invalid length 2, expected 0 elements in sequence"},
        {R"(["turn"])", "err: invalid length 0, expected struct variant MrmToApp::Turn with 2 elements"},
        {R"(["turn","ended"])", R"({"t":"turn","state":"ended","markerPid":null})"},
        {R"(["exit",3,4])", "err: invalid length 2, expected 1 element in sequence"},
        {R"(["hello",1,2,null])",
         "err: invalid length 4, expected struct variant MrmToApp::Hello with 9 elements"},
        {R"(["hello",1,2])",
         "err: invalid length 2, expected struct variant MrmToApp::Hello with 9 elements"},
        {R"(["hello",1,4,null,null,"/w"])", kDefaultHello},
        // Scan errors carry a position, member errors (above) do not.
        {R"({"t":"ping"} x)", "err: trailing characters (at)"},
        {R"({"t":"ping"}{"t":"pong"})", "err: trailing characters (at)"},
        {"", "err: EOF while parsing a value (at)"},
        {"5", "err: invalid type: integer `5`, expected internally tagged enum MrmToApp (at)"},
        {R"({"v":1})", "err: missing field `t` (at)"},
        {"[]", "err: missing field `t` (at)"},
        {R"({"t":"ping","t":"ping"})", "err: duplicate field `t` (at)"},
        {R"({"t":1})", "err: invalid type: integer `1`, expected variant identifier (at)"},
        {R"({"t":"Ping"})",
         "err: unknown variant `Ping`, expected one of `hello`, `child_tree`, `ready`, `user_typed`, `turn`, "
         "`focus`, "
         "`screen`, `exit`, `ack`, `ping`, `pong` (at)"},
        {R"({"t":"focus","focused":tru})", "err: expected ident (at)"},
    });

    // 127 levels are read, 128 are refused (the message itself is the first).
    auto nested = [](int arrays) {
        // The arrays sit in a member that ping does not have, so depth is counted in skipped
        // values too. With the message as level 1, 126 arrays reach level 127.
        return R"({"t":"ping","x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
               std::string(static_cast<std::size_t>(arrays), ']') + "}";
    };
    EXPECT_EQ(outcome<MrmToApp>(nested(126)), R"({"t":"ping"})");
    EXPECT_EQ(outcome<MrmToApp>(nested(127)), "err: recursion limit exceeded (at)");
}

// The tag may come last and the members in any order; the message written back is in the writer's
// order again.
TEST(PipeCodec, HookAndCompanionReaders) {
    check_table<HookToApp>({
        {R"({"sessionId":"s","x":[1,{"y":2}],"cwd":"/w","hookPid":7,"v":1,"t":"stop"})",
         R"({"t":"stop","v":1,"hookPid":7,"sessionId":"s","cwd":"/w"})"},
        {R"({"t":"stop","v":"1","hookPid":7,"sessionId":"s","cwd":"/w"})",
         "err: invalid type: string \"1\", expected u32"},
        {R"({"t":"stop","v":1,"hookPid":7,"cwd":"/w"})", "err: missing field `sessionId`"},
        {R"({"t":"stop","v":1,"hookPid":7,"sessionId":"s"})", "err: missing field `cwd`"},
        {R"({"t":"Stop"})", "err: unknown variant `Stop`, expected `stop` (at)"},
        {R"(["stop",1,7,"s"])",
         "err: invalid length 3, expected struct variant HookToApp::Stop with 4 elements"},
    });
    // An inject must have submit, while steer is false when absent. A key is taken by name, or as
    // an object with that name as its single member and null or {} as the value; a number is
    // refused, though a turn state accepts one.
    check_table<AppToMrm>({
        {R"({"t":"inject","id":"a","text":"hi","submit":true})",
         R"({"t":"inject","id":"a","text":"hi","submit":true,"steer":false})"},
        {R"({"t":"inject","id":"a","text":"hi"})", "err: missing field `submit`"},
        {R"({"id":"a","t":"key","key":"esc","extra":[1,{"x":2}]})", R"({"t":"key","id":"a","key":"esc"})"},
        {R"({"t":"key","id":"a","key":{"enter":null}})", R"({"t":"key","id":"a","key":"enter"})"},
        {R"({"t":"key","id":"a","key":{"enter":{}}})", R"({"t":"key","id":"a","key":"enter"})"},
        {R"({"t":"key","id":"a","key":1})", "err: invalid type: integer `1`, expected string or map"},
        {R"({"t":"key","id":"a","key":"Enter"})",
         "err: unknown variant `Enter`, expected one of `esc`, `enter`, `ctrl_c`, `up`, `down`, `ctrl_u`, "
         "`y`, `n`, `t`"},
        {R"({"t":"key","id":"a","key":{}})", "err: invalid value: map, expected map with a single key"},
        {R"({"t":"key","id":"a","key":{"enter":null,"esc":null}})",
         "err: invalid value: map, expected map with a single key"},
        {R"({"t":"key","id":"a","id":"b","key":"y"})", "err: duplicate field `id`"},
        {R"({"t":"aside","on":false,"why":"later"})", R"({"t":"aside","on":false})"},
        {R"({"t":"aside"})", "err: missing field `on`"},
    });
    check_table<AppToHook>({
        {R"({"t":"release"})", R"({"t":"release","reason":null})"},
        {R"({"t":"release","reason":null})", R"({"t":"release","reason":null})"},
        {R"({"t":"release","reason":"murmel is shutting down"})",
         R"({"t":"release","reason":"murmel is shutting down"})"},
        {R"({"t":"inject"})", "err: missing field `text`"},
        {R"({"text":"go","t":"inject","extra":true})", R"({"t":"inject","text":"go"})"},
        {R"({"t":"Inject","text":"go"})",
         "err: unknown variant `Inject`, expected `inject` or `release` (at)"},
    });
}

TEST(PipeCodec, LinesAtEachEnd) {
    // This text is 13 characters long, so when two stand on one line the second starts at column
    // 14, as the expected error says. In the companion's case the byte 0xff closes a chunk and
    // comes out as the three bytes of U+FFFD; the expected literal is cut after them because the b
    // that follows would be read as part of the hex escape.
    const std::string ready = R"({"t":"ready"})";
    // Line ends, blank lines, a split line, a last line without its line feed.
    EXPECT_EQ(
        stream<MrmToApp>(End::Application,
                         {ready + "\n" + ready + "\r\n\n  \t\n" + ready + "\r\r\n{\"t\":", "\"ping\"}"}),
        (std::vector<std::string>{ready, ready, ready, R"({"t":"ping"})"}));
    // murmel refuses a line that is not UTF-8 and reads on; two values on one line are invalid.
    EXPECT_EQ(
        stream<MrmToApp>(End::Application, {"{\"t\":\"screen\",\"approvalPrompt\":true,\"text\":\"\xff\"}\n",
                                            ready + ready + "\n", ready + "\n"}),
        (std::vector<std::string>{"err: message is not valid UTF-8",
                                  "err: invalid message: trailing characters at line 1 column 14", ready}));
    // mrm replaces bad bytes and drops what does not parse, silently: a message of a kind newer
    // than this build too.
    EXPECT_EQ(stream<AppToMrm>(End::Companion, {"{\"t\":\"inject\",\"id\":\"a\",\"text\":\"a\xff",
                                                "b\",\"submit\":false}\r\n", "nonsense\n", "\n",
                                                "{\"t\":\"later_notice\",\"on\":true}\n", R"({"t":"ping"})"}),
              (std::vector<std::string>{"{\"t\":\"inject\",\"id\":\"a\",\"text\":\"a\xef\xbf\xbd"
                                        "b\",\"submit\":false,\"steer\":false}",
                                        R"({"t":"ping"})"}));
    EXPECT_EQ(stream<AppToHook>(End::Companion, {"garbage\n\n{\"t\":\"inject\",\"text\":\"  go on  \"}\r\n"}),
              (std::vector<std::string>{R"({"t":"inject","text":"  go on  "})"}));
}

TEST(PipeCodec, EveryWrittenMessageReadsBackAtItsEnd) {
    // One message of each MrmToApp kind; a new kind has to be added by hand to be covered. The
    // exit code is the lowest 32-bit integer, written as a difference because 2147483648 does not
    // fit a 32-bit int before the sign is applied.
    const MrmToApp to_app[] = {
        mrm_to_app::Hello{
            1, 10, 11, 12, "/w d", {"chat", "--resume"}, "/r/ready", "/r/turns", {true, "tmux", 120, 40}},
        mrm_to_app::ChildTree{12},
        mrm_to_app::Ready{},
        mrm_to_app::UserTyped{true},
        mrm_to_app::Turn{TurnState::Started, std::nullopt},
        mrm_to_app::Focus{false},
        mrm_to_app::Screen{true, "Allow?\n"},
        mrm_to_app::Exit{-2147483647 - 1},
        mrm_to_app::Ack{"x", false, AckReason::Busy},
        mrm_to_app::Ping{},
        mrm_to_app::Pong{}};
    for (const auto& m : to_app) {
        auto line = encode_line(m).value();
        // The line feed is cut off first, so decode_line gets the bare message. The comparison
        // covers all layers: optional, expected and message.
        EXPECT_EQ(decode_line<MrmToApp>(End::Application, line.substr(0, line.size() - 1)),
                  std::optional(std::expected<MrmToApp, PipeError>(m)))
            << line;
    }
    // The inject text ends in a backslash right before the closing quote, where a missing escape
    // would swallow the end of the string.
    const AppToMrm to_mrm[] = {app_to_mrm::Inject{"i", "t\"x\"\\", true, true},
                               app_to_mrm::Key{"k", WrapperKey::T},
                               app_to_mrm::Ping{},
                               app_to_mrm::Pong{},
                               app_to_mrm::Aside{true},
                               app_to_mrm::Aside{false}};
    // Here the whole line goes to the parser: the line feed after the message counts as white
    // space, not as trailing characters.
    for (const auto& m : to_mrm) EXPECT_EQ(parse_message<AppToMrm>(encode_line(m).value()), m);
    EXPECT_EQ(parse_message<HookToApp>(encode_line(HookToApp(hook_to_app::Stop{1, 9, "s", "/w"})).value()),
              HookToApp(hook_to_app::Stop{1, 9, "s", "/w"}));
    EXPECT_EQ(parse_message<AppToHook>(encode_line(AppToHook(app_to_hook::Release{"bye"})).value()),
              AppToHook(app_to_hook::Release{"bye"}));
}

}  // namespace codec_test
}  // namespace
