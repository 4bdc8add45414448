// The yardstick for murmel's start-up: a bare GTK window holding one WebKitGTK view that loads a
// two-line page and reports its second animation frame, the same moment murmel's main page reports
// its first paint. It prints "second frame ms=N" (N counted from main, as murmel's log counts) and
// ends. With --cpu it draws the way murmel draws where there is no hardware GL (as under Xvfb): by
// the CPU, without WebKit's DMA-BUF renderer, so the two starts take the same path. With --page it
// shows the given address instead and runs until it is ended: the floor under what one of murmel's
// pages costs at rest (a canvas of Wisp's size and rate on a plain window, `bench/day/canvas_floor.mjs`).
//   bare-webview [--cpu]       (run by bench/murmel_start_pair.sh)
//   bare-webview [--cpu] --page URI
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
    bool cpu = false;
    const char* page = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cpu") == 0)
            cpu = true;
        else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc)
            page = argv[++i];
        else {
            std::fprintf(stderr, "usage: bare-webview [--cpu] [--page URI]\n");
            return 2;
        }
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
