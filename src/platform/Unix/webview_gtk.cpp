// The web-view host on Linux: a GTK 3 window holding one WebKitGTK 4.1 web view.
//
// Page to launcher: a user script, injected at document start into the top frame of every page,
// defines each bound name as a function that returns a promise and posts {token, id, name, origin,
// args} to the script message handler "launcherBridge". The native side checks the message,
// runs the function on the window thread and settles the promise by queueing an evaluation on the
// dispatch queue, behind every action queued while the function ran.
//
// Launcher to page: Dispatch appends to a locked queue that an idle source on the GLib main
// context drains in order; Eval runs script in the page of the trusted origin only.
//
// The page runs in a web process of its own. When that process ends unexpectedly the view is
// left blank, so the host reloads the page (the user script and the message handler stay with the
// content manager and reach the new process) and reports the finished reload, up to a few times a
// minute.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <boost/json.hpp>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/webview.h"

namespace platform {

namespace {

namespace bj = boost::json;

constexpr const char* kHandler = "launcherBridge";

// A web process that ends more often than this is not helped by reloading.
constexpr std::size_t kMaxReloadsPerWindow = 3;
constexpr std::chrono::seconds kReloadWindow{60};

// A text as a script string literal.
std::string JsString(std::string_view s) { return core::json::Compact(bj::value(bj::string_view(s.data(), s.size()))); }

// "scheme://host:port" of a URI, empty when it has none (about:blank, data:).
std::string OriginOf(const char* uri) {
  if (!uri || !*uri) return {};
  WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri);
  if (!o) return {};
  std::string out;
  gchar* s = webkit_security_origin_to_string(o);
  if (s && std::string_view(s) != "null") out = s;
  g_free(s);
  webkit_security_origin_unref(o);
  return out;
}

bool IsWebURL(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

std::string RandomToken() {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 4; ++i) t += core::Sprintf("%x", static_cast<std::uint32_t>(rd()));
  return t;
}

// The page-side half of the bridge. Ids carry a prefix unique to the document, so a result that
// arrives after the page was reloaded never settles a call of the new page.
std::string BridgeScript(const std::string& token, const std::map<std::string, BoundFunction>& names) {
  std::string list;
  for (const auto& [name, fn] : names) {
    if (!list.empty()) list += ",";
    list += JsString(name);
  }
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.)JS" +
         std::string(kHandler) + R"JS(;
  if (!handler || window.__launcherSettle) return;
  var post = handler.postMessage.bind(handler);
  var token = )JS" + JsString(token) +
         R"JS(;
  var prefix = Math.random().toString(36).slice(2) + Date.now().toString(36) + ':';
  var seq = 0;
  var pending = new Map();
  Object.defineProperty(window, '__launcherSettle', {
    value: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(new Error(value));
    }
  });
  [)JS" + list +
         R"JS(].forEach(function (name) {
    window[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var id = prefix + (++seq);
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ token: token, id: id, name: name, origin: location.origin, args: JSON.stringify(args) }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    };
  });
})();)JS";
}

class GtkWebViewWindow final : public WebViewWindow {
 public:
  explicit GtkWebViewWindow(const WindowOptions& opts) : opts_(opts), token_(RandomToken()) {}

  ~GtkWebViewWindow() override {
    Destroy();
    CloseQueue();
    if (loop_) g_main_loop_unref(loop_);
  }

  core::Status Create() {
    ctx_ = g_main_context_default();
    loop_ = g_main_loop_new(ctx_, FALSE);

    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, (std::string("script-message-received::") + kHandler).c_str(),
                     G_CALLBACK(&GtkWebViewWindow::OnScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler(ucm_, kHandler)) {
      g_object_unref(ucm_);
      ucm_ = nullptr;
      return core::Fail("WebKitGTK: cannot register the page bridge");
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm_);
    g_object_unref(ucm_);  // the view keeps its own reference
    if (!view) return core::Fail("WebKitGTK 4.1 web view could not be created");
    view_ = WEBKIT_WEB_VIEW(view);

    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(s, opts_.devTools);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    // One static page needs no GPU, and the GL path paints nothing on displays without working GL
    // (Xvfb, VNC, many virtual machines).
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!opts_.devTools)
      g_signal_connect(view_, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                      gpointer) -> gboolean { return TRUE; }),
                       nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebViewWindow::OnDecidePolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebViewWindow::OnWebProcessTerminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebViewWindow::OnLoadChanged), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, opts_.title.c_str());
    // A fixed-size window: its size request is the page area.
    gtk_widget_set_size_request(view, opts_.width, opts_.height);
    gtk_window_set_resizable(win, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), view);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebViewWindow::OnDestroy), this);
    // Keyboard focus goes to the page whenever the window is activated.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer v) -> gboolean {
                       gtk_widget_grab_focus(GTK_WIDGET(v));
                       return FALSE;
                     }),
                     view);
    CenterOnPrimary(win, opts_.width, opts_.height);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(view);
    return core::Ok();
  }

  void* NativeHandle() override { return window_; }

  core::Status Bind(const std::string& name, BoundFunction fn) override {
    if (!ucm_ || !window_) return core::Failf("bind %s: the window is closed", name);
    if (name.empty() || bound_.contains(name)) return core::Failf("bind %s: name empty or already bound", name);
    bound_[name] = std::move(fn);
    // One script defines every name; replace it with the longer list.
    webkit_user_content_manager_remove_all_scripts(ucm_);
    std::string src = BridgeScript(token_, bound_);
    WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, us);
    webkit_user_script_unref(us);
    return core::Ok();
  }

  void Navigate(const std::string& url) override {
    if (!view_) return;
    navigateTo_ = url;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void Run() override {
    if (!window_) return;
    if (quitPending_) {  // Terminate came first
      quitPending_ = false;
      return;
    }
    g_main_loop_run(loop_);
  }

  void Dispatch(std::function<void()> action) override {
    std::lock_guard l(qmu_);
    if (closed_) return;
    queue_.push_back(std::move(action));
    if (source_) return;
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, &GtkWebViewWindow::OnDrain, this, nullptr);
    g_source_attach(source_, ctx_);
  }

  void Eval(const std::string& script) override {
    if (!view_) return;
    if (!firstEval_) {
      firstEval_ = true;
      core::Logf("[webview] first script evaluated in the page");
    }
    // The pushed state carries saved credentials: only the launcher's own page may see it.
    std::string guarded = opts_.trustedOrigin.empty()
                              ? script
                              : "if (location.origin === " + JsString(opts_.trustedOrigin) + ") {\n" + script + "\n}";
    EvalRaw(guarded);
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

  void OnPageLost(std::function<void()> reloaded, std::function<void(const core::Error&)> gaveUp) override {
    onReloaded_ = std::move(reloaded);
    onGaveUp_ = std::move(gaveUp);
  }

 private:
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

  void EvalRaw(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  bool NavigationAllowed(const char* uri) const {
    if (!uri) return false;
    if (uri == navigateTo_) return true;  // the host's own choice
    return !opts_.trustedOrigin.empty() && OriginOf(uri) == opts_.trustedOrigin;
  }

  void Settle(const std::string& id, bool ok, const std::string& valueScript) {
    std::string script = "window.__launcherSettle && window.__launcherSettle(" + JsString(id) + ", " +
                         (ok ? "true" : "false") + ", " + valueScript + ");";
    Dispatch([this, script = std::move(script)] { EvalRaw(script); });
  }

  void OnMessage(std::string_view text) {
    auto parsed = core::json::Parse(text);
    if (!parsed) return;
    std::string token, id, name, origin, args;
    core::json::ObjectReader r(*parsed, "bridge message");
    r.Str("token", token).Str("id", id).Str("name", name).Str("origin", origin).Str("args", args);
    // Only our own script knows the token; anything else posting here is ignored.
    if (!r.status() || token != token_ || id.empty()) return;

    const std::string viewOrigin = view_ ? OriginOf(webkit_web_view_get_uri(view_)) : std::string();
    if (opts_.trustedOrigin.empty() || origin != opts_.trustedOrigin || viewOrigin != opts_.trustedOrigin) {
      core::Logf("[webview] call %s refused: page origin %s", name, viewOrigin.empty() ? origin : viewOrigin);
      Settle(id, false, JsString(core::Sprintf("call %s: refused: page origin %q is not the launcher's page", name,
                                               viewOrigin.empty() ? origin : viewOrigin)));
      return;
    }
    core::Logf("[webview] page called %s", name);
    auto it = bound_.find(name);
    if (it == bound_.end()) {
      Settle(id, false, JsString(core::Sprintf("call %s: no such function", name)));
      return;
    }
    core::Result<std::string> res = core::Fail("no result");
    try {
      res = it->second(args);
    } catch (const std::exception& e) {
      res = core::Failf("%s: %s", name, e.what());
    } catch (...) {
      res = core::Failf("%s: unknown exception", name);
    }
    if (!res) {
      Settle(id, false, JsString(res.error().text()));
      return;
    }
    // Re-encoded so that a malformed result cannot break the settling script.
    auto v = core::json::Parse(*res);
    if (!v) {
      Settle(id, false, JsString(core::Sprintf("%s: result is not JSON: %v", name, v.error())));
      return;
    }
    Settle(id, true, core::json::Compact(*v));
  }

  // Once the window is gone, queued and later actions are dropped: they would act on nothing, and
  // a later loop on the same main context must not run them.
  void CloseQueue() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard l(qmu_);
    closed_ = true;
    dropped.swap(queue_);
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }

  void Drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(qmu_);
      batch.swap(queue_);
      if (source_) {
        g_source_unref(source_);
        source_ = nullptr;
      }
    }
    for (auto& a : batch) {
      try {
        a();
      } catch (const std::exception& e) {
        core::Logf("[webview] dispatched action failed: %s", e.what());
      } catch (...) {
        core::Logf("[webview] dispatched action failed");
      }
    }
  }

  // ---- GLib callbacks ----
  static gboolean OnDrain(gpointer self) {
    static_cast<GtkWebViewWindow*>(self)->Drain();
    return G_SOURCE_REMOVE;
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    if (!v || !jsc_value_is_string(v)) return;
    gchar* s = jsc_value_to_string(v);
    if (s) static_cast<GtkWebViewWindow*>(self)->OnMessage(s);
    g_free(s);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer p) {
    auto* self = static_cast<GtkWebViewWindow*>(p);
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->NavigationAllowed(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    // A link the player clicked opens in the desktop's browser; anything else is dropped.
    if (uri && IsWebURL(uri) && webkit_navigation_action_is_user_gesture(a) && self->window_) {
      GError* err = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(self->window_), uri, GDK_CURRENT_TIME, &err)) {
        core::Logf("[webview] open %s in the browser failed: %s", uri, err ? err->message : "unknown error");
        g_clear_error(&err);
      }
    } else {
      core::Logf("[webview] navigation to %s ignored", uri ? uri : "(none)");
    }
    return TRUE;
  }

  void PageLost(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                          : "terminated by the API";
    // Asked for, or the window is closing: there is no page to bring back.
    if (!view_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      core::Logf("[webview] web process ended (%s)", why);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!losses_.empty() && now - losses_.front() >= kReloadWindow) losses_.pop_front();
    losses_.push_back(now);
    if (losses_.size() > kMaxReloadsPerWindow) {
      core::Logf("[webview] web process ended %d times within a minute (%s); giving up", losses_.size(), why);
      core::Error err(core::Sprintf("the page's web process ended %d times within a minute (%s)", losses_.size(), why));
      if (onGaveUp_) onGaveUp_(err);
      Terminate();
      return;
    }
    core::Logf("[webview] web process ended (%s), loading the page again", why);
    reloading_ = true;
    // Outside the signal's emission; dropped with the queue if the window closes first.
    Dispatch([this] {
      if (view_) webkit_web_view_reload(view_);
    });
  }

  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
    static_cast<GtkWebViewWindow*>(p)->PageLost(reason);
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<GtkWebViewWindow*>(p);
    if (event != WEBKIT_LOAD_FINISHED || !self->reloading_) return;
    self->reloading_ = false;
    core::Logf("[webview] page loaded again");
    if (self->onReloaded_) self->onReloaded_();
  }

  static void OnDestroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWebViewWindow*>(p);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->ucm_ = nullptr;
    self->CloseQueue();
    self->Terminate();
  }

  WindowOptions opts_;
  const std::string token_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;  // owned by the view
  std::map<std::string, BoundFunction> bound_;
  std::string navigateTo_;
  bool quitPending_ = false;
  bool firstEval_ = false;
  std::function<void()> onReloaded_;
  std::function<void(const core::Error&)> onGaveUp_;
  std::deque<std::chrono::steady_clock::time_point> losses_;  // ends of the web process in the last minute
  bool reloading_ = false;

  std::mutex qmu_;  // guards the three below
  std::deque<std::function<void()>> queue_;
  GSource* source_ = nullptr;
  bool closed_ = false;
};

std::string DisplayName() {
  if (const char* w = g_getenv("WAYLAND_DISPLAY"); w && *w) return core::Sprintf("wayland display %q", w);
  if (const char* x = g_getenv("DISPLAY"); x && *x) return core::Sprintf("X display %q", x);
  return {};
}

}  // namespace

core::Result<std::unique_ptr<WebViewWindow>> CreateWebViewWindow(const WindowOptions& opts) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::string which = DisplayName();
    if (which.empty()) return core::Fail("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return core::Failf("no display: cannot open %s", which);
  }
  auto w = std::make_unique<GtkWebViewWindow>(opts);
  if (auto st = w->Create(); !st) return core::Fail(st.error());
  return std::unique_ptr<WebViewWindow>(std::move(w));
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

}  // namespace platform
