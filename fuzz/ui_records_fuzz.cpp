// Command arguments and files are outside input: the answer, mode, brand and
// route readers return a value or an error for any bytes, and what they read
// writes back to text that reads the same. Transcripts and patches read by
// their declared form apply and write without fault.
#include <mrm/json.hpp>
#include <mrm/types/permission.hpp>
#include <mrm/types/ui/state.hpp>
#include <mrm/types/ui/transcript.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

template <class T>
void round_trip(std::string_view text, mrm::json::Value const* value) {
    auto a = mrm::json::from_str<T>(text);
    if (a) {
        auto again = mrm::json::from_str<T>(mrm::json::to_json(*a));
        check(again.has_value() && *again == *a);
    }
    if (value) {
        auto b = mrm::json::from_value<T>(*value);
        check(b.has_value() == a.has_value());
        if (b) check(*b == *a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto v = mrm::json::parse(text);
    mrm::json::Value const* value = v ? &*v : nullptr;
    round_trip<mrm::types::permission::PermChoice>(text, value);
    round_trip<mrm::types::ui::InputMode>(text, value);
    round_trip<mrm::types::ui::WidgetMode>(text, value);
    round_trip<mrm::types::ui::AgentBrand>(text, value);
    round_trip<mrm::types::ui::ConnHow>(text, value);

    using mrm::types::ui::TranscriptItem;
    using mrm::types::ui::TranscriptPatch;
    if (value && value->is_object() && value->contains("items") && value->contains("patch")) {
        auto items = mrm::json::from_value<std::vector<TranscriptItem>>((*value)["items"]);
        auto patch = mrm::json::from_value<TranscriptPatch>((*value)["patch"]);
        if (items && patch) {
            for (auto& it : *items) (void)mrm::types::ui::apply_patch(it, *patch);
            auto back = mrm::json::from_str<std::vector<TranscriptItem>>(mrm::json::to_json(*items));
            check(back.has_value() && *back == *items);
        }
    }
    return 0;
}
