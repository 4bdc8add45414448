#include <mrm/types/ui/event.hpp>

#include <mrm/json/writer.hpp>
#include <mrm/types/settings/json.hpp>

namespace mrm::types::settings {

void mrm_json_write(::mrm::json::Writer& w, ::mrm::types::ui::SettingsPtr const& s) {
    // Producers always attach the settings; a missing tree is written as null
    // rather than as made-up defaults.
    if (s)
        serialize(w, *s);
    else
        w.null();
}

}  // namespace mrm::types::settings

namespace mrm::types::ui {

std::uint32_t code_points(std::string_view text) noexcept {
    std::uint32_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;  // every byte but a continuation byte starts a code point
    return n;
}

YouCaption final_caption(std::string text) {
    std::uint32_t n = code_points(text);
    return YouCaption{.text = std::move(text), .stable_chars = n, .is_final = true};
}

std::string serialize(UiEvent const& event) {
    return json::to_json(event);
}

void serialize_into(std::string& out, SessionSnapshot const& snapshot) {
    json::write_json(out, snapshot);
}

}  // namespace mrm::types::ui
