#include <mrm/shell/opener.hpp>

#include <gio/gio.h>

namespace mrm::shell {

std::expected<void, std::string> open_folder(std::filesystem::path const& folder) {
    // A file URI from GIO itself, so no character of the path is read as URI syntax.
    GFile* file = g_file_new_for_path(folder.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* err = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (ok) return {};
    std::string text = err ? err->message : "no application opens folders";
    if (err) g_error_free(err);
    return std::unexpected(std::move(text));
}

}  // namespace mrm::shell
