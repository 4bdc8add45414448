#include <mrm/types/ui/event.hpp>

#include <mrm/json/writer.hpp>
#include <mrm/types/settings/json.hpp>

namespace mrm::types::settings {

void mrm_json_write(::mrm::json::Writer& w, ::mrm::types::ui::SettingsPtr const& s) {
  // Producers always attach the settings; a missing tree is written as null
  // rather than as made-up defaults.
  if (s) serialize(w, *s);
  else w.null();
}

}  // namespace mrm::types::settings

namespace mrm::types::ui {

std::string serialize(UiEvent const& event) { return json::to_json(event); }

void serialize_into(std::string& out, SessionSnapshot const& snapshot) { json::write_json(out, snapshot); }

}  // namespace mrm::types::ui
