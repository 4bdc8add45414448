// The summary of the server's OpenAPI document and the capability questions asked of it.
#include <gtest/gtest.h>

#include "mrm/agents/opencode/api_surface.hpp"

namespace mrm::agents::opencode {
namespace {

// The parse result is dereferenced unchecked, so doc must be valid JSON.
ApiSurface of(std::string_view doc) {
    return ApiSurface::from_openapi(*json::parse(doc));
}

TEST(OcApiSurface, RoutesAndOperationIds) {
    // Methods match in any case and are stored in upper case, so "Post" gives "POST /a". The
    // "parameters" and "options" keys add no route, and the id "hidden" is dropped too. A null or
    // array path item is skipped, a numeric operationId is ignored while its route stays, and the
    // repeated id "a" collapses in the set.
    auto s = of(R"({"paths":{"/a":{"get":{"operationId":"a"},"Post":{"operationId":"b"},"parameters":[],
                    "options":{"operationId":"hidden"}},"/n":null,"/arr":[1],"/c":{"put":{"operationId":5}},
                    "/d":{"delete":{"operationId":"a"}}}})");
    EXPECT_TRUE(s.known);
    EXPECT_EQ(s.routes, (std::set<std::string>{"DELETE /d", "GET /a", "POST /a", "PUT /c"}));
    EXPECT_EQ(s.operation_ids, (std::set<std::string>{"a", "b"}));

    // A document without usable paths still counts as known, so its capabilities are denied rather
    // than assumed.
    for (auto doc : {R"({"paths":{}})", R"({"paths":[]})", R"({"paths":"x"})", R"({})"}) {
        auto e = of(doc);
        EXPECT_TRUE(e.known) << doc;
        EXPECT_FALSE(e.supports_prompt() || e.supports_form_reply() || e.has_route("", "")) << doc;
    }
    auto p = ApiSurface::permissive();
    EXPECT_TRUE(p.supports_prompt() && p.supports_form_reply() && p.supports_instruction_entries());

    // A form reply needs both POST and a segment after "form"; the next two documents each lack
    // one.
    EXPECT_TRUE(of(R"({"paths":{"/s/{id}/form/{fid}":{"post":{}}}})").supports_form_reply());
    EXPECT_FALSE(of(R"({"paths":{"/s/{id}/form/{fid}":{"get":{}}}})").supports_form_reply());
    EXPECT_FALSE(of(R"({"paths":{"/s/{id}/form":{"post":{}}}})").supports_form_reply());
    EXPECT_TRUE(of(R"({"paths":{"/s/{id}/prompts":{"post":{}}}})").supports_prompt());
    // The operation id suffices here, whatever the path and method.
    EXPECT_TRUE(of(R"({"paths":{"/x":{"get":{"operationId":"session.prompt"}}}})").supports_prompt());
    EXPECT_TRUE(
        of(R"({"paths":{"/e/{id}/instructions/entries/{n}":{"put":{}}}})").supports_instruction_entries());
}

}  // namespace
}  // namespace mrm::agents::opencode
