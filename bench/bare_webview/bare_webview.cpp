// The yardstick for murmel's start-up: a bare GTK window holding one WebKitGTK view that loads a
// two-line page and reports its second animation frame, the same moment murmel's main page reports
// its first paint. It prints "second frame ms=N" (N counted from main, as murmel's log counts) and
// ends. With --cpu it draws the way murmel draws where there is no hardware GL (as under Xvfb): by
// the CPU, without WebKit's DMA-BUF renderer, so the two starts take the same path. With --page it
// shows the given address instead and runs until it is ended: the floor under what one of murmel's
// pages costs at rest (a canvas of Wisp's size and rate on a plain window, `bench/day/canvas_floor.mjs`).
// With --toolkit-area SIZE:FPS there is no web view at all: GTK itself draws the same moving circle in
// a SIZE px area FPS times a second, for what a frame costs outside the page.
//   bare-webview [--cpu]       (run by bench/murmel_start_pair.sh)
//   bare-webview [--cpu] --page URI
//   bare-webview --toolkit-area SIZE:FPS
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const auto g_start = std::chrono::steady_clock::now();

constexpr char kPage[] =
    "<!doctype html><title>bare</title><p>Hello.</p>"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.done.postMessage('frame')));</script>";

void on_done(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start)
            .count();
    std::printf("second frame ms=%lld\n", static_cast<long long>(ms));
    std::fflush(stdout);
    gtk_main_quit();
}

struct Area {
    GtkWidget* widget = nullptr;
    int size = 120;
    int frame = 0;
};

// The canvas page's full=1 shape: a filled circle nudged a pixel each frame, the whole area cleared.
gboolean draw_area(GtkWidget*, cairo_t* cr, gpointer data) {
    const auto* a = static_cast<Area*>(data);
    cairo_set_source_rgb(cr, 0x16 / 255.0, 0x14 / 255.0, 0x1f / 255.0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0x7a / 255.0, 0x5c / 255.0, 1.0);
    cairo_arc(cr, a->size / 2.0 + a->frame % 5, a->size / 2.0, a->size / 3.0, 0, 2 * M_PI);
    cairo_fill(cr);
    return FALSE;
}

gboolean next_frame(gpointer data) {
    auto* a = static_cast<Area*>(data);
    ++a->frame;
    gtk_widget_queue_draw(a->widget);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    bool cpu = false;
    const char* page = nullptr;
    Area area;
    int fps = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cpu") == 0)
            cpu = true;
        else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc)
            page = argv[++i];
        else if (std::strcmp(argv[i], "--toolkit-area") == 0 && i + 1 < argc &&
                 std::sscanf(argv[++i], "%d:%d", &area.size, &fps) == 2 && area.size > 0 && fps > 0 &&
                 fps <= 240)
            ;
        else {
            std::fprintf(stderr, "usage: bare-webview [--cpu] [--page URI | --toolkit-area SIZE:FPS]\n");
            return 2;
        }
    }
    if (fps > 0) {
        gtk_init(&argc, &argv);
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(win), 1180, 740);
        GtkWidget* fixed = gtk_fixed_new();
        area.widget = gtk_drawing_area_new();
        gtk_widget_set_size_request(area.widget, area.size, area.size);
        g_signal_connect(area.widget, "draw", G_CALLBACK(draw_area), &area);
        gtk_fixed_put(GTK_FIXED(fixed), area.widget, (1180 - area.size) / 2, 60);
        gtk_container_add(GTK_CONTAINER(win), fixed);
        gtk_widget_show_all(win);
        g_timeout_add(1000 / fps, next_frame, &area);
        gtk_main();
        return 0;
    }
    if (cpu) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    gtk_init(&argc, &argv);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1180, 740);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::done", G_CALLBACK(on_done), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "done");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    if (cpu)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show_all(win);
    if (page)
        webkit_web_view_load_uri(view, page);
    else
        webkit_web_view_load_html(view, kPage, "http://127.0.0.1/");
    gtk_main();
    return 0;
}
