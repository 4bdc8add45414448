/*
 * Reads and writes the floating widget's placement as JSON. Loading always yields a usable
 * placement: when the file cannot be used, the default is returned together with a FileTrouble
 * saying what became of the file. That trouble has to be passed on to the save, which refuses to
 * write a held file.
 */
#include "app/widget_placement.hpp"
#include <mrm/log/log.hpp>
#include "settings/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

namespace {

// The version a file names, when it is an object with a whole-number "version".
std::optional<std::uint64_t> version_of(std::string_view text) {
    // Text that does not parse, is no object or has no usable version gives nullopt. The caller
    // then goes on to the full read, which reports the actual error.
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto v = doc->find("version");
    if (v == doc->end()) return std::nullopt;
    auto n = json::from_value<std::uint64_t>(*v);
    if (!n) return std::nullopt;
    return *n;
}

}  // namespace

// The checks run from cheap to specific: size, readability, emptiness, version, then the full
// record. Early returns leave out.placement at its defaults.
LoadedPlacement load_placement(std::filesystem::path const& file, rt::WallTime now) {
    static log::Logger const lg("murmel_lib::windows");
    LoadedPlacement out;
    auto bytes = settings::read_file(file);
    // Tested before the general failure below, since a file that is too large is set aside while
    // one that cannot be read stays put.
    if (!bytes && bytes.error() == settings::kTooLarge) {
        out.trouble = settings::set_aside(file, now);
        lg.warn("widget placement too large; using the default", log::kv("path", file.string()),
                log::kv("copy", out.trouble.kept_copy ? out.trouble.kept_copy->string() : std::string()));
        return out;
    }
    if (!bytes) {
        lg.warn("widget placement unreadable; using the default, the file is left as it is",
                log::kv("path", file.string()), log::kv("error", bytes.error()));
        out.trouble.held = bytes.error();
        return out;
    }
    // A missing or blank file is no trouble: nothing is logged or held, and a later save may write
    // it.
    if (!*bytes || settings::blank(**bytes)) return out;  // nothing in it to keep
    // Another murmel's file (a newer one's, after a downgrade) stays where that murmel reads it.
    if (auto v = version_of(**bytes); v && *v != WidgetPlacement{}.version) {
        lg.warn("widget placement has an unknown version; using the default, the file is left as it is",
                log::kv("path", file.string()), log::kv("version", *v));
        // For example, {"version": 2} differs from the current 1, so the file is held and the run
        // uses the default.
        out.trouble.held = "another version of murmel wrote it (version " + std::to_string(*v) + ")";
        return out;
    }
    auto p = placement_from_text(**bytes);
    if (!p) {
        // What it holds stays the user's: the exit's save must not write over it.
        out.trouble = settings::set_aside(file, now);
        lg.warn(out.trouble.kept_copy ? "widget placement does not read; moved aside, using the default"
                                      : "widget placement does not read; using the default, the file is "
                                        "left as it is",
                log::kv("path", file.string()), log::kv("error", p.error()),
                log::kv("copy", out.trouble.kept_copy ? out.trouble.kept_copy->string() : std::string()));
        return out;
    }
    out.placement = *p;
    return out;
}

std::expected<void, std::string> save_placement(std::filesystem::path const& file, WidgetPlacement const& p,
                                                settings::FileTrouble const& trouble) {
    // Asked before the folder is prepared, so a refused save touches nothing on disk.
    if (auto refused = trouble.refusal(file)) return std::unexpected(std::move(*refused));
    // A bare file name such as "widget.json" has no parent, and so no folder to prepare.
    if (file.has_parent_path())
        if (auto ready = settings::prepare_folder(file.parent_path(), 1); !ready) return ready;
    return settings::write_file_atomic(file, placement_text(p));
}

}  // namespace mrm::desktop::app
