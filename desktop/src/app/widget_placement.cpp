#include "app/widget_placement.hpp"
#include <mrm/log/log.hpp>
#include "settings/store.hpp"

#include <system_error>

namespace mrm::desktop::app {

std::expected<WidgetPlacement, std::string> placement_from_text(std::string_view text) {
    auto p = json::from_str<WidgetPlacement>(text);
    if (!p) return std::unexpected(p.error().message());
    return *p;
}

std::string placement_text(WidgetPlacement const& p) {
    return json::to_pretty_json(p);
}

WidgetPlacement load_placement(std::filesystem::path const& file) {
    static log::Logger const lg("murmel_lib::windows");
    auto bytes = settings::read_file(file);
    if (!bytes) {
        lg.warn("widget placement unreadable; using the default", log::kv("error", bytes.error()));
        return {};
    }
    if (!*bytes) return {};
    auto p = placement_from_text(**bytes);
    if (!p) {
        lg.warn("widget placement does not read; using the default", log::kv("error", p.error()));
        return {};
    }
    return *p;
}

std::expected<void, std::string> save_placement(std::filesystem::path const& file, WidgetPlacement const& p) {
    if (file.has_parent_path())
        if (auto ready = settings::prepare_folder(file.parent_path(), 1); !ready) return ready;
    return settings::write_file_atomic(file, placement_text(p));
}

}  // namespace mrm::desktop::app
