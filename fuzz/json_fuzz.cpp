// Any bytes: the readers return a value or an error, never crash or throw;
// what reads back writes back to text that reads the same.
#include <mrm/json.hpp>
#include <mrm/types/ui/state.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
// One record that takes the typed reader through lists of records, an optional, a string-keyed
// map, floating-point numbers and a free-form value.
struct Probe {
    std::vector<mrm::types::ui::ConnInfo> conns;
    std::optional<mrm::types::ui::Reach> reach;
    std::vector<mrm::types::ui::EngineInfo> engines;
    std::map<std::string, std::int32_t> counts;
    std::vector<double> levels;
    mrm::json::Value extra;
};
MRM_RECORD(Probe, (conns, reach, engines, counts, levels, extra), .rename = mrm::json::Rename::CamelCase,
           .def = true)

void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    // Each input is read with lossy UTF-8 handling off and then on, so bytes refused in one pass
    // may still reach the checks in the other.
    for (bool lossy : {false, true}) {
        auto v = mrm::json::parse(text, {.lossy_utf8 = lossy});
        if (v) {
            // The first write may differ from the input, for example in spacing, so the comparison
            // is between written texts: write, read and write again must give the same text.
            auto again = mrm::json::parse(mrm::json::to_json(*v));
            check(again.has_value() && mrm::json::to_json(*again) == mrm::json::to_json(*v));
            // The indented form must carry the same value, so it is compared through its compact
            // rewrite.
            auto pretty = mrm::json::parse(mrm::json::to_pretty_json(*v));
            check(pretty.has_value() && mrm::json::to_json(*pretty) == mrm::json::to_json(*v));
            (void)mrm::json::from_value<Probe>(*v);
            (void)mrm::json::value_as_u64(*v);
        }
        // Reads the record straight from the text, whereas from_value above starts from an already
        // parsed value.
        auto p = mrm::json::from_str<Probe>(text, {.lossy_utf8 = lossy});
        if (p) {
            // A record that was read must be readable from its own output, again compared as text.
            auto back = mrm::json::from_str<Probe>(mrm::json::to_json(*p));
            check(back.has_value() && mrm::json::to_json(*back) == mrm::json::to_json(*p));
            (void)mrm::json::debug_string(*p, true);
        } else {
            (void)p.error().message();
        }
        (void)mrm::json::from_str<mrm::types::ui::AgentBrand>(text, {.lossy_utf8 = lossy});
    }
    return 0;
}
