#pragma once
// What the attached server advertises in its OpenAPI document, read once per attachment. A
// server whose document cannot be had is taken to offer everything (the permissive surface); the
// operations themselves then report what it lacks.
#include <set>
#include <string>
#include <string_view>

#include <mrm/json.hpp>

namespace mrm::agents::opencode {

struct ApiSurface {
    std::set<std::string> operation_ids;
    std::set<std::string> routes;  // "POST /api/session/{id}/prompt"
    bool known = false;

    static ApiSurface permissive() { return {}; }
    static ApiSurface from_openapi(const json::Value& doc);

    /// A route that begins with `prefix` and contains `needle`; always true when not known.
    [[nodiscard]] bool has_route(std::string_view prefix, std::string_view needle) const;
    [[nodiscard]] bool supports_form_reply() const;
    [[nodiscard]] bool supports_prompt() const;
    [[nodiscard]] bool supports_instruction_entries() const {
        return has_route("PUT ", "/instructions/entries/");
    }
    friend bool operator==(const ApiSurface&, const ApiSurface&) = default;
};

}  // namespace mrm::agents::opencode
