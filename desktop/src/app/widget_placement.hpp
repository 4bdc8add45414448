// Where the floating widget stands and in which mode: widget.json.
#pragma once

#include <mrm/json.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/types/ui/state.hpp>
#include "settings/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::desktop::app {

enum class Edge : std::uint8_t { Left, Right, Top, Bottom };
MRM_ENUM(Edge, (Left, Right, Top, Bottom), .module = "murmel_lib::windows",
         .rename = ::mrm::json::Rename::Lowercase)

struct WidgetPlacement {
    std::uint32_t version = 1;
    std::optional<std::string> monitor;
    double fx = 1.0;
    double fy = 1.0;
    std::optional<Edge> edge_x = Edge::Right;
    std::optional<Edge> edge_y = Edge::Bottom;
    types::ui::WidgetMode mode = types::ui::WidgetMode::Pill;
    bool visible = false;
    friend bool operator==(WidgetPlacement const&, WidgetPlacement const&) = default;
};
MRM_RECORD(WidgetPlacement, (version, monitor, fx, fy, edge_x, edge_y, mode, visible),
           .module = "murmel_lib::windows", .rename = ::mrm::json::Rename::CamelCase, .def = true)

// The file's text as a placement, or the reader's error.
std::expected<WidgetPlacement, std::string> placement_from_text(std::string_view text);
// The pretty form (two spaces, no final line break).
std::string placement_text(WidgetPlacement const& p);
struct LoadedPlacement {
    WidgetPlacement placement;
    settings::FileTrouble trouble;  // what became of a file that could not be used
};
// The file's placement; the default one when it is missing or cannot be used (logged). A damaged
// file is moved aside as "widget.json.broken-<ms>"; another version's file, or one that cannot be
// read or moved, is left where it is and held (`trouble.held`), so no save of the run replaces it.
LoadedPlacement load_placement(std::filesystem::path const& file, rt::WallTime now);
// Written through "<file>.tmp"; a failure leaves the old file. A held file is not written
// ("widget.json is left as it is (…)").
std::expected<void, std::string> save_placement(std::filesystem::path const& file, WidgetPlacement const& p,
                                                settings::FileTrouble const& trouble = {});

}  // namespace mrm::desktop::app
