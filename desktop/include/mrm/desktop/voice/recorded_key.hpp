#pragma once
// The push-to-talk key the recorder captured, as the voice supervisor answers it and the page takes it.
#include <mrm/json.hpp>

#include <cstdint>
#include <string>

namespace mrm::desktop::voice {

struct RecordedKey {
    std::string name;
    std::string label;
    std::uint32_t vk = 0;
    std::uint32_t scan_code = 0;
    bool extended = false;
    friend bool operator==(const RecordedKey&, const RecordedKey&) = default;
};
MRM_RECORD(RecordedKey, (name, label, vk, scan_code, extended), .module = "murmel_lib::commands::types",
           .doc = " A key captured by the PTT key recorder.", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "name", .doc = " Settings name, e.g. `\"RightAlt\"`."}})

}  // namespace mrm::desktop::voice
