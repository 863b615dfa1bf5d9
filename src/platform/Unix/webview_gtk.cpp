// The web-view host on Linux: a GTK 3 window holding one WebKitGTK 4.1 web view.
//
// The page posts texts to the script message handler "launcherBridge"; the start script is the
// one user script of the content manager, injected at document start into the top frame. Posted
// callbacks are idle sources on the default GLib main context, destroyed with the window.
//
// The page runs in a web process of its own. When that process ends, the view reports it; the
// user script and the message handler stay with the content manager and reach the process of a
// reload.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/log.h"
#include "platform/webview.h"

namespace platform {

namespace {

constexpr const char* kHandler = "launcherBridge";

class GtkWebViewHost final : public WebViewHost {
 public:
  explicit GtkWebViewHost(const WindowOptions& opts) : opts_(opts) {}

  ~GtkWebViewHost() override {
    events_ = {};
    Destroy();
    ClosePosts();
    g_cancellable_cancel(gone_);
    g_object_unref(gone_);
    if (loop_) g_main_loop_unref(loop_);
  }

  core::Status Create() {
    ctx_ = g_main_context_default();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // The start-up milestones below go to the debug log once each: they show where the time to
    // the first drawn state goes.
    WebKitWebContext* context = webkit_web_context_get_default();
    core::Logf("[webview] web context created");
    g_signal_connect(context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer p) {
                       auto* self = static_cast<GtkWebViewHost*>(p);
                       if (!self->webProcessLogged_) core::Logf("[webview] web process starting");
                       self->webProcessLogged_ = true;
                     }),
                     this);

    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, (std::string("script-message-received::") + kHandler).c_str(),
                     G_CALLBACK(&GtkWebViewHost::OnScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler(ucm_, kHandler)) {
      g_object_unref(ucm_);
      ucm_ = nullptr;
      return core::Fail("WebKitGTK: cannot register the page bridge");
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm_);
    g_object_unref(ucm_);  // the view keeps its own reference
    if (!view) return core::Fail("WebKitGTK 4.1 web view could not be created");
    view_ = WEBKIT_WEB_VIEW(view);
    core::Logf("[webview] web view created");

    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(s, opts_.DevTools);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    // One static page needs no GPU, and the GL path paints nothing on displays without working GL
    // (Xvfb, VNC, many virtual machines).
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!opts_.DevTools)
      g_signal_connect(view_, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                      gpointer) -> gboolean { return TRUE; }),
                       nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebViewHost::OnDecidePolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebViewHost::OnWebProcessTerminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebViewHost::OnLoadChanged), this);

    // The page's background colour from the first frame: under the view until the web process
    // paints, and the view's own colour before the page's first paint.
    const GdkRGBA bg{((opts_.Background >> 16) & 0xff) / 255.0, ((opts_.Background >> 8) & 0xff) / 255.0,
                     (opts_.Background & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[64];
    std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", opts_.Background & 0xffffffu);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The first frame of the window itself, before any of the page's.
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
                       auto* self = static_cast<GtkWebViewHost*>(p);
                       if (!self->windowDrawnLogged_) core::Logf("[webview] window drawn");
                       self->windowDrawnLogged_ = true;
                       return FALSE;
                     }),
                     this);
    gtk_window_set_title(win, opts_.Title.c_str());
    // A fixed-size window: its size request is the page area.
    gtk_widget_set_size_request(view, opts_.Width, opts_.Height);
    gtk_window_set_resizable(win, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), view);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebViewHost::OnDestroy), this);
    // Keyboard focus goes to the page whenever the window is activated.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer v) -> gboolean {
                       gtk_widget_grab_focus(GTK_WIDGET(v));
                       return FALSE;
                     }),
                     view);
    CenterOnPrimary(win, opts_.Width, opts_.Height);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(view);
    core::Logf("[webview] window and web view created");
    return core::Ok();
  }

  void* NativeHandle() override { return window_; }

  void SetEvents(HostEvents events) override { events_ = std::move(events); }

  std::string PostFunctionScript() const override {
    // Taken at document start, before the page's own scripts could replace the handler.
    return core::Sprintf(
        "(function () { var hs = window.webkit && window.webkit.messageHandlers; var h = hs && hs.%s; "
        "return h ? h.postMessage.bind(h) : null; })()",
        kHandler);
  }

  void SetStartScript(const std::string& script) override {
    if (!ucm_) return;
    webkit_user_content_manager_remove_all_scripts(ucm_);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, us);
    webkit_user_script_unref(us);
  }

  // Scripts run in the page in the order they are given. Keeping one in flight and batching the
  // rest is the caller's part (the page bridge), which knows which scripts a newer one replaces.
  void Eval(const std::string& script) override { EvalThen(script, nullptr); }

  void EvalThen(const std::string& script, std::function<void()> done) override {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkWebViewHost::OnEvalDone,
                                        new EvalDone{this, G_CANCELLABLE(g_object_ref(gone_)), std::move(done)});
  }

  void Post(std::function<void()> fn) override { Attach(g_idle_source_new(), std::move(fn)); }

  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    Attach(g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, delay.count()))), std::move(fn));
  }

  // Takes the source's reference; fn runs once when it fires, unless the window went first.
  void Attach(GSource* src, std::function<void()> fn) {
    std::lock_guard l(pmu_);
    if (closed_) {
      g_source_unref(src);
      return;
    }
    auto* p = new Posted{this, src, std::move(fn)};
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, &GtkWebViewHost::OnPosted, p, [](gpointer d) { delete static_cast<Posted*>(d); });
    posted_.insert(src);  // keeps the source's reference
    g_source_attach(src, ctx_);
  }

  void Navigate(const std::string& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }

  std::string Url() override {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

  core::Status OpenInBrowser(const std::string& url) override {
    if (!window_) return core::Fail("the window is closed");
    GError* err = nullptr;
    if (gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &err)) return core::Ok();
    core::Error e(err ? err->message : "unknown error");
    g_clear_error(&err);
    return core::Fail(e);
  }

  void Reload(std::function<void()> loaded) override {
    if (!view_) return;
    reloaded_ = std::move(loaded);
    webkit_web_view_reload(view_);
  }

  void Run() override {
    if (!window_) return;
    if (quitPending_) {  // Terminate came first
      quitPending_ = false;
      return;
    }
    g_main_loop_run(loop_);
  }

  void Terminate() override {
    if (loop_ && g_main_loop_is_running(loop_))
      g_main_loop_quit(loop_);
    else
      quitPending_ = true;
  }

  void Destroy() override {
    if (window_) gtk_widget_destroy(window_);  // OnDestroy clears the pointers
  }

 private:
  struct Posted {
    GtkWebViewHost* Self;
    GSource* Src;
    std::function<void()> Fn;
  };

  static void CenterOnPrimary(GtkWindow* win, int w, int h) {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
      return;
    }
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    gtk_window_move(win, g.x + (g.width - w) / 2, g.y + (g.height - h) / 2);
  }

  // Once the window is gone, posted and later callbacks are dropped: they would act on nothing,
  // and a later loop on the same main context must not run them.
  void ClosePosts() {
    std::set<GSource*> dropped;
    {
      std::lock_guard l(pmu_);
      closed_ = true;
      dropped.swap(posted_);
    }
    for (GSource* s : dropped) {
      g_source_destroy(s);
      g_source_unref(s);  // frees the callback
    }
  }

  // ---- GLib callbacks ----
  static gboolean OnPosted(gpointer d) {
    auto* p = static_cast<Posted*>(d);
    {
      std::lock_guard l(p->Self->pmu_);
      if (p->Self->posted_.erase(p->Src) == 0) return G_SOURCE_REMOVE;  // dropped meanwhile
    }
    // The context keeps its own reference until this returns; ours goes now.
    g_source_unref(p->Src);
    p->Fn();
    return G_SOURCE_REMOVE;
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    if (!v || !jsc_value_is_string(v)) return;
    gchar* s = jsc_value_to_string(v);
    auto* host = static_cast<GtkWebViewHost*>(self);
    if (s && host->events_.Message) host->events_.Message(s);
    g_free(s);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer p) {
    auto* self = static_cast<GtkWebViewHost*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing is ever downloaded to disk.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    Navigation nav;
    nav.Url = uri ? uri : "";
    nav.UserGesture = webkit_navigation_action_is_user_gesture(a);
    nav.NewWindow = type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    const bool allow = self->events_.Navigation ? self->events_.Navigation(nav) : !nav.NewWindow;
    if (allow)
      webkit_policy_decision_use(d);
    else
      webkit_policy_decision_ignore(d);
    return TRUE;
  }

  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* self = static_cast<GtkWebViewHost*>(p);
    PageLoss loss;
    loss.Why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                   : "terminated by the API";
    loss.Unexpected = self->view_ && reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    if (self->events_.PageLost) self->events_.PageLost(loss);
  }

  struct EvalDone {
    GtkWebViewHost* Self;
    GCancellable* Gone;  // cancelled when the host is destroyed
    std::function<void()> Done;

    // The host the completion is for, or null when it was destroyed or its window closed since.
    GtkWebViewHost* Host(GObject* view) const {
      const bool destroyed = g_cancellable_is_cancelled(Gone);
      g_object_unref(Gone);
      if (destroyed || Self->view_ != WEBKIT_WEB_VIEW(view)) return nullptr;
      return Self;
    }
  };

  static void OnEvalDone(GObject* view, GAsyncResult* res, gpointer p) {
    GError* err = nullptr;
    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err)) g_object_unref(v);
    g_clear_error(&err);  // the outcome is not observed
    std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(p));
    GtkWebViewHost* self = done->Host(view);
    if (!self) return;
    if (!self->firstEvalRan_) {
      self->firstEvalRan_ = true;
      core::Logf("[webview] first script ran in the page");
    }
    if (done->Done) done->Done();
  }

  // The first state ran in the page (the first script to run is usually the answer to the page's
  // first call, which draws nothing). The page wrote it into the document at once; the engine paints
  // it at its next rendering update, after which the view's next draw shows it. A script of our own,
  // in a world of its own the page cannot see, waits for that update.
  void FirstStateRan() override {
    if (firstStateRan_ || !view_) return;
    firstStateRan_ = true;
    core::Logf("[webview] first state ran in the page");
    webkit_web_view_call_async_javascript_function(
        view_, "await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));", -1, nullptr,
        "launcherStartup", nullptr, nullptr, &GtkWebViewHost::OnFirstStatePainted,
        new EvalDone{this, G_CANCELLABLE(g_object_ref(gone_)), nullptr});
  }

  static void OnFirstStatePainted(GObject* view, GAsyncResult* res, gpointer p) {
    GError* err = nullptr;
    if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err))
      g_object_unref(v);
    g_clear_error(&err);  // a page left meanwhile: the draw below still comes
    std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(p));
    GtkWebViewHost* self = done->Host(view);
    if (!self) return;
    core::Logf("[webview] first state painted in the page");
    self->firstDrawHandler_ = g_signal_connect_after(
        self->view_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer p) -> gboolean {
          auto* self = static_cast<GtkWebViewHost*>(p);
          core::Logf("[webview] first frame drawn after the first state");
          g_signal_handler_disconnect(w, self->firstDrawHandler_);
          self->firstDrawHandler_ = 0;
          return FALSE;
        }),
        self);
    // The engine's frame may have reached the view before this answer: draw it once more.
    gtk_widget_queue_draw(GTK_WIDGET(self->view_));
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<GtkWebViewHost*>(p);
    if (self->loadsLogged_ < 2 && (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)) {
      ++self->loadsLogged_;
      core::Logf(event == WEBKIT_LOAD_COMMITTED ? "[webview] page committed" : "[webview] page loaded");
    }
    if (event != WEBKIT_LOAD_FINISHED || !self->reloaded_) return;
    auto loaded = std::move(self->reloaded_);
    self->reloaded_ = nullptr;
    loaded();
  }

  static void OnDestroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWebViewHost*>(p);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->ucm_ = nullptr;
    self->reloaded_ = nullptr;
    self->ClosePosts();
    if (self->events_.Closed) self->events_.Closed();
    self->Terminate();
  }

  WindowOptions opts_;
  HostEvents events_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;  // owned by the view
  bool quitPending_ = false;
  bool webProcessLogged_ = false;
  bool windowDrawnLogged_ = false;
  bool firstEvalRan_ = false;
  bool firstStateRan_ = false;
  int loadsLogged_ = 0;
  gulong firstDrawHandler_ = 0;
  GCancellable* gone_ = g_cancellable_new();  // cancelled by the destructor
  std::function<void()> reloaded_;  // waits for the end of the load Reload started

  std::mutex pmu_;  // guards the two below
  std::set<GSource*> posted_;
  bool closed_ = false;
};

std::string DisplayName() {
  if (const char* w = g_getenv("WAYLAND_DISPLAY"); w && *w) return core::Sprintf("wayland display %q", w);
  if (const char* x = g_getenv("DISPLAY"); x && *x) return core::Sprintf("X display %q", x);
  return {};
}

// The render node WebKit would find through the display's EGL device on a machine with one GPU:
// the lowest-numbered /dev/dri/renderD*. With none, a name no device has, which the web process
// takes as no device, as WebKit's own search would have found none.
std::string FirstRenderNode() {
  int best = -1;
  if (GDir* dir = g_dir_open("/dev/dri", 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      if (!g_str_has_prefix(name, "renderD")) continue;
      char* end = nullptr;
      const long n = std::strtol(name + 7, &end, 10);
      if (end != name + 7 && *end == '\0' && n >= 0 && n < 1 << 20 && (best < 0 || n < best)) best = static_cast<int>(n);
    }
    g_dir_close(dir);
  }
  return best < 0 ? std::string("none") : core::Sprintf("/dev/dri/renderD%d", best);
}

}  // namespace

core::Result<std::unique_ptr<WebViewHost>> CreateWebViewHost(const WindowOptions& opts) {
  // The page is painted in software (no acceleration, see Create), so the DMA-BUF renderer is never
  // used; without this its probe of the display's GL runs when the web context is made and costs
  // about 200 ms of the first frame on software GL. A value the user set is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Without a render node named here, WebKit starts EGL on the display in this process (loading the
  // GL driver: 150-250 ms with software GL) only to learn which node to pass to the web process,
  // and the web process starts after it. Without the DMA-BUF renderer that node serves nothing the
  // page draws. A value the user set is kept.
  const char* dmabufOff = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (dmabufOff && std::string_view(dmabufOff) != "0")
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", FirstRenderNode().c_str(), FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::string which = DisplayName();
    if (which.empty()) return core::Fail("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return core::Failf("no display: cannot open %s", which);
  }
  core::Logf("[webview] toolkit ready");
  auto w = std::make_unique<GtkWebViewHost>(opts);
  if (auto st = w->Create(); !st) return core::Fail(st.error());
  return std::unique_ptr<WebViewHost>(std::move(w));
}

void MakeFrameless(void* handle) {
  if (!handle) return;
  GtkWindow* win = GTK_WINDOW(handle);
  gtk_window_set_decorated(win, FALSE);
  // Keeps a taskbar entry, as a normal application window has.
  gtk_window_set_skip_taskbar_hint(win, FALSE);
}

void DragWindow(void* handle) {
  if (!handle) return;
  GtkWindow* win = GTK_WINDOW(handle);
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win));
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The window manager moves the window until the button is released; GTK returns at once.
  gtk_window_begin_move_drag(win, 1, x, y, gtk_get_current_event_time());
}

void MinimizeWindow(void* handle) {
  if (!handle) return;
  gtk_window_iconify(GTK_WINDOW(handle));
}

void PresentWindow(void* handle) {
  if (!handle) return;
  GtkWindow* win = GTK_WINDOW(handle);
  gtk_window_deiconify(win);
  gtk_window_present(win);
}

core::Error WebViewUnavailable(const core::Error& cause) {
  return core::Error("Веб-движок недоступен. Нужны WebKitGTK 4.1 и дисплей: " + cause.Text());
}

void ShowErrorBox(const std::string&, const std::string&) {}

}  // namespace platform
