// The front end as compiled in from the Vite build.
#include "client.hpp"

#include <mrm/shell/assets.hpp>
#include <mrm/shell/headless.hpp>
#include <mrm/shell/identity.hpp>

#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <string>

namespace mrm::shell {
namespace {

// Reads each page out of the table, cuts the path of its entry module from the text and looks that
// up too, so pages and modules of different builds would not pass.
TEST(EmbeddedAssets, HoldBothPagesAndADigestPerScript) {
    auto set = embedded_assets();
    for (char const* page : {"/index.html", "/widget.html"}) {
        auto a = set.find(page);
        ASSERT_TRUE(a) << page;
        auto text = a->decoded();
        ASSERT_TRUE(text) << text.error();
        EXPECT_NE(text->find(kStyleNoncePlaceholder), std::string::npos) << page;
        EXPECT_EQ(a->type, "text/html; charset=utf-8");
        // Each page names its entry module, which is in the table too.
        auto at = text->find("src=\"./assets/");
        ASSERT_NE(at, std::string::npos);
        auto end = text->find('"', at + 5);
        // `at` is the "s" of src, and the six characters skipped are src=". up to the dot. What
        // remains starts with "/assets/", as the table's keys start with a slash; "index.html"
        // without one is not found below.
        std::string module = text->substr(at + 6, end - at - 6);
        EXPECT_TRUE(set.find(module)) << module;
    }
    EXPECT_FALSE(set.find("/nothing.js"));
    EXPECT_FALSE(set.find("index.html"));
    EXPECT_FALSE(set.script_digests().empty());
    // Two quotes, 7 characters of "sha256-" and 44 of base64 for the 32 bytes make 53.
    for (auto const& d : set.script_digests()) EXPECT_EQ(d.size(), 53u) << d;
}

TEST(EmbeddedAssets, ServedCompressedWhenTheBrowserTakesIt) {
    rt::Runtime rt{rt::RuntimeOptions{.workers = 1}};
    ServerConfig cfg;
    cfg.port = 0;
    auto shell = HeadlessShell::start(rt.executor(), cfg, embedded_assets(), {});
    ASSERT_TRUE(shell);
    auto port = (*shell)->server().port();
    auto page = testing::http_get(port, "/index.html");
    auto at = page.body.find("src=\"./assets/");
    ASSERT_NE(at, std::string::npos);
    std::string module = page.body.substr(at + 6, page.body.find('"', at + 6) - at - 6);
    auto plain = testing::http_get(port, module);
    auto packed = testing::http_get(port, module, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_EQ(plain.status, 200u);
    ASSERT_EQ(packed.header("content-encoding"), "br");
    EXPECT_LT(packed.body.size(), plain.body.size());
    std::string out(plain.body.size(), '\0');
    // Goes in as the room in `out`. A file that unpacks to more than the plain length does not
    // give SUCCESS, and one that unpacks to less leaves zero bytes at the end, so the comparison
    // fails.
    std::size_t n = out.size();
    ASSERT_EQ(
        BrotliDecoderDecompress(packed.body.size(), reinterpret_cast<uint8_t const*>(packed.body.data()), &n,
                                reinterpret_cast<uint8_t*>(out.data())),
        BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(out, plain.body);
    EXPECT_NE(script_digest(plain.body), "");

    // A coding with quality zero is refused, however the zero is written; "*" stands for an
    // unnamed "br".
    struct Case {
        char const* accept;
        bool br;
    } const cases[] = {
        {"br", true},
        {"BR", true},
        {"gzip, br;q=0.1", true},
        {"br; q=1.0", true},
        {"*", true},
        {"br;q=0", false},
        {"br;q=0.0", false},
        {"br;q=0.000", false},
        {"br ; q=0", false},
        {"br;q=0, *", false},
        {"*;q=0", false},
        {"gzip, deflate", false},
        {"br;q=nonsense", false},
        {"brotli", false},
    };
    // In "br;q=0, *" the entry that names br wins over the "*", so the refusal stands.
    for (auto const& c : cases) {
        auto got = testing::http_get(port, module, {{"Accept-Encoding", c.accept}});
        ASSERT_EQ(got.status, 200u) << c.accept;
        EXPECT_EQ(got.header("content-encoding") == "br", c.br) << c.accept;
        // A refused coding is no error: the same module comes back plain, byte for byte, with
        // status 200.
        if (!c.br) {
            EXPECT_EQ(got.body, plain.body) << c.accept;
        }
    }
    (*shell)->stop();
}

}  // namespace
}  // namespace mrm::shell
