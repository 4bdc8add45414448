#pragma once
// The permission requests and tool steps the permission tests judge.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mrm/types/permission.hpp>
#include <mrm/types/work.hpp>

namespace mrm::conv::testing {

inline types::permission::PermissionRequest request(std::string title,
                                                    std::optional<std::string> command = {},
                                                    std::string cwd = "/repo") {
    types::permission::PermissionRequest r;
    r.request_id = "k";
    r.title = std::move(title);
    r.command = std::move(command);
    r.cwd = std::move(cwd);
    return r;
}

// A step that touches these paths.
inline types::work::WorkStep step_on(types::work::StepKind kind, std::vector<std::string> paths) {
    types::work::WorkStep s;
    s.kind = kind;
    for (auto& p : paths) s.locations.push_back({std::move(p), std::nullopt});
    return s;
}

}  // namespace mrm::conv::testing
