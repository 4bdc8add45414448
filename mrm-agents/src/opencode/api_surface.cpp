/*
 * Turns a server's OpenAPI document into a set of routes and a set of operation ids, then answers
 * from them whether a feature is there. The supports methods look at operation ids first and at
 * route text second. While known is false every answer is yes, so nothing is held back for lack of
 * a document.
 */
#include "mrm/agents/opencode/api_surface.hpp"

#include <algorithm>
#include <array>

namespace mrm::agents::opencode {

ApiSurface ApiSurface::from_openapi(const json::Value& doc) {
    ApiSurface s;
    // Set before the checks, so a document without a paths object gives an empty surface that
    // answers no.
    s.known = true;
    if (!doc.is_object()) return s;
    auto paths = doc.find("paths");
    if (paths == doc.end() || !paths->is_object()) return s;
    static constexpr std::array<std::string_view, 6> kMethods{"GET",  "PUT",   "POST",
                                                              "HEAD", "PATCH", "DELETE"};
    for (auto p = paths->begin(); p != paths->end(); ++p) {
        if (!p->is_object()) continue;
        for (auto m = p->begin(); m != p->end(); ++m) {
            std::string method = m.key();
            for (auto& c : method)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            // A path item also holds keys that are no methods, such as parameters.
            if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) continue;
            s.routes.insert(method + " " + p.key());
            if (m->is_object())
                if (auto op = m->find("operationId"); op != m->end() && op->is_string())
                    s.operation_ids.insert(op->get<std::string>());
        }
    }
    return s;
}

bool ApiSurface::has_route(std::string_view prefix, std::string_view needle) const {
    if (!known) return true;
    for (const auto& r : routes)
        if (std::string_view(r).starts_with(prefix) && r.find(needle) != std::string::npos) return true;
    return false;
}

bool ApiSurface::supports_form_reply() const {
    if (!known || operation_ids.contains("session.form.reply")) return true;
    // The next interface answers questions at /api/session/{id}/question/{request}/reply.
    if (operation_ids.contains("v2.session.question.reply")) return true;
    // Matches a route such as "POST /session/{id}/form/{form}/reply".
    return has_route("POST ", "/form/");
}

bool ApiSurface::supports_prompt() const {
    if (!known || operation_ids.contains("session.prompt")) return true;
    return has_route("POST ", "/prompt");
}

}  // namespace mrm::agents::opencode
