// The engine's own start-up, for comparison with the launcher's first frame: a bare WebKitGTK
// window with the launcher's view settings loads a one-line page from a loopback URL. It prints
// the wall-clock time (seconds since the epoch) of each step the launcher's debug log also marks,
// one "seconds step" line each, the last being its first paint after the page has loaded.
//
//   webkit_floor URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

bool loaded = false;

void Step(const char* name) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::printf("%.6f %s\n", now, name);
}

}  // namespace

int main(int argc, char** argv) {
  Step("main");
  if (argc != 2) {
    std::fprintf(stderr, "usage: webkit_floor URL\n");
    return 2;
  }
  // As the launcher does: no DMA-BUF renderer, and a render node named so that WebKit need not start
  // EGL in this process to find one (the lowest /dev/dri/renderD*, else a name no device has).
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  std::string node = "none";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("renderD") && (node == "none" || name.size() < node.size() - 9 ||
                                        (name.size() == node.size() - 9 && name < node.substr(9))))
      node = "/dev/dri/" + name;
  }
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", node.c_str(), FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  Step("toolkit ready");
  WebKitWebContext* context = webkit_web_context_get_default();
  Step("web context created");
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext*, gpointer) {
                     static bool once = false;
                     if (!once) Step("web process starting");
                     once = true;
                   }),
                   nullptr);
  GtkWidget* view = webkit_web_view_new();
  Step("web view created");
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_COMMITTED) Step("page committed");
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     Step("page loaded");
                     loaded = true;
                   }),
                   nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                           if (!loaded) return FALSE;
                           Step("first frame drawn");
                           std::fflush(stdout);
                           gtk_main_quit();
                           return FALSE;
                         }),
                         nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_size_request(view, 1200, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  Step("window and web view created");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
