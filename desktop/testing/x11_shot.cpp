// murmel-x11-shot FILE.png [X Y W H]: a picture of the X display ($DISPLAY) or of a part of it, as
// PNG; the end-to-end run takes the main window with it while a turn is under way.
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: murmel-x11-shot FILE.png [X Y W H]\n");
        return 2;
    }
    if (!gdk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "murmel-x11-shot: cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    int x = 0, y = 0, w = gdk_window_get_width(root), h = gdk_window_get_height(root);
    if (argc == 6) {
        x = std::atoi(argv[2]);
        y = std::atoi(argv[3]);
        w = std::atoi(argv[4]);
        h = std::atoi(argv[5]);
    }
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
    if (shot == nullptr) {
        std::fprintf(stderr, "murmel-x11-shot: nothing to take at %d,%d %dx%d\n", x, y, w, h);
        return 1;
    }
    GError* err = nullptr;
    const bool ok = gdk_pixbuf_save(shot, argv[1], "png", &err, nullptr) != 0;
    if (!ok) std::fprintf(stderr, "murmel-x11-shot: %s\n", err ? err->message : "cannot save");
    if (err) g_error_free(err);
    g_object_unref(shot);
    return ok ? 0 : 1;
}
