#include "mrm/conv/speakable/speakable.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mrm/conv/text/unicode.hpp"

using namespace mrm::conv::speakable;

namespace {
const Lexicon kEmpty{};
std::string say(std::string_view t) { return to_speakable(t, kEmpty); }
}  // namespace

TEST(ToSpeakable, MarkupLinksAndTidying) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"&amp;lt;", "and lt"},  // decoded once to "&lt;", then "&" is spoken
      {"<say>Done.</say>", "Done."},
      {"[voice] hello", "hello"},
      {"## Summary\n- **Fixed** the tests", "Summary Fixed the tests"},
      {"> 1. [x] Shipped it", "Shipped it"},
      {"See [the guide](docs/guide.md) here", "See the guide here"},
      {"Look ![diagram](img/d.png) here", "Look here"},
      {"Read [the guide][1] now", "Read the guide now"},
      {"Open localhost:3000 now", "Open localhost port 3000 now"},
      {"Go to http://127.0.0.1:8080/api/x.", "Go to localhost port 8080."},
      {"Try http://[::1]/x", "Try localhost"},
      {"(see https://example.com/a)", "see example.com"},
      {"Docs at https://en.wikipedia.org/wiki/Foo_(bar) today", "Docs at en.wikipedia.org today"},
      {"Visit <https://www.github.com/x>", "Visit github.com"},
      {"At https://user:pw@abcdefghijklmnopqrst.com/x", "At abcdefghijklmnopqrst.com"},
      {"At https://abcdefghijklmnopqrstu.com/x", "At a link"},
      {"Host https://a.io:abc/x", "Host a.io:abc"},
      {"A <b>bold</b> word", "A bold word"},
      {"Some __strong__ and _soft_ and ~~gone~~ and *it* text", "Some strong and soft and gone and it text"},
      {"Run `make test` now", "Run make test now"},
      {"Done , .", "Done."},
      {"Note: , see", "Note: see"},
      {"a , , b", "a, b"},
      {"Here is the plan:", "Here is the plan"},
      {"the the plan", "the plan"},
      {"The the plan", "The plan"},
      {"(see below)", "see below"},
      {"a -> b", "a to b"},
      {"a \u2192 b", "a to b"},
      {"x >= 3 and x \u2265 3", "x at least 3 and x at least 3"},
      {"done \u2705", "done done"},
      {"nice \U0001F680 launch", "nice launch"},
      {"50% faster", "50 percent faster"},
  };
  for (const auto& c : cases) EXPECT_EQ(say(c.in), c.out) << c.in;
}

TEST(ToSpeakable, DeveloperWordsEndToEnd) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"+12 \u22123 in src/main.rs", "12 lines added, 3 removed in main dot rs"},
      {"It returned 404 after 5ms", "It returned four oh four after 5 milliseconds"},
      {"Set MAX_RETRY_COUNT in getUser", "Set max retry count in get user"},
      {"The UserId stays", "The UserId stays"},
      {"Edit docs/README.md and .env", "Edit the readme and the env file"},
      {"Bumped mylib@v2.0 to v2.1.0", "Bumped mylib version 2.0 to version 2.1.0"},
      {"Commit 3f2a9c1 fixed it", "Commit fixed it"},
      {"About ~5 runs, 3x faster", "About about 5 runs, 3 times faster"},
      {"Got 100,000 rows", "Got 100,000 rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(say(c.in), c.out) << c.in;
}

TEST(ToSpeakable, ProtectedUrlSurvivesLaterSteps) {
  // Without protection the lexicon, the unit rule and the word rule would
  // rewrite "npm", "5ms" and "getUser" in the host.
  Lexicon lx = lexicon::build("fluxTts", {});
  EXPECT_EQ(to_speakable("see https://npm.5ms.getuser.io/x and npm", lx), "see npm.5ms.getuser.io and N P M");
  EXPECT_EQ(to_speakable("run npm install", lx), "run N P M install");
  EXPECT_EQ(to_speakable_default("Use Node.js with pnpm"), "Use Node JS with P N P M");
}

TEST(ToSpeakable, ManyUrlsKeepTheirOwnNames) {
  // More URLs than the three-character placeholders can number.
  std::string in;
  for (int i = 0; i < 7000; ++i) in += "h" + std::to_string(i) + ".io/ www.h" + std::to_string(i) + ".io ";
  const std::string out = say(in);
  EXPECT_NE(out.find("h6999.io"), std::string::npos);
  EXPECT_NE(out.find("h0.io h1.io"), std::string::npos);
  EXPECT_EQ(out.find("\uE000"), std::string::npos);
}

TEST(ToSpeakable, InputPlaceholderCharactersAndBadBytesAreHarmless) {
  EXPECT_EQ(say("a \uE000\uE100\uE001 b www.x.io"), "a \uE100 b x.io");
  const std::string out = say("bad \xFF\xC3 bytes");
  EXPECT_TRUE(mrm::conv::text::is_valid_utf8(out));
  EXPECT_EQ(out, "bad \uFFFD\uFFFD bytes");
}

TEST(ToSpeakable, SafeOnManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(6);
  for (std::size_t i = 0; i < out.size(); ++i)
    threads.emplace_back([&, i] { out[i] = to_speakable_default("Open localhost:3000 and src/UserCard.tsx"); });
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, "Open localhost port 3000 and user card");
}

TEST(SpeakUrl, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://WWW.Example.com/a?b#c", "example.com"},
      {"http://localhost:5173/", "localhost port 5173"},
      {"http://0.0.0.0", "localhost"},
      {"https://", "a link"},
      {"https://www.", "a link"},
      {"www.abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"http://abcdefghijklmnopqrstuvwxy", "a link"},
      {"http://wwwx.io", "wwwx.io"},
      {"https://a@b@host.io:443/x", "host.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(speak_url(c.in), c.out) << c.in;
}
