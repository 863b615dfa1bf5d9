// The web-view host: one top-level window embedding one web view.
//
// Threading: Create, Bind, Navigate, Run, Eval, Terminate and the window calls run on the
// window thread (the thread that created the window); Dispatch may be called from any thread,
// queues its action in FIFO order and never blocks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

struct WindowOptions {
  std::string title;
  int width = 1200;
  int height = 700;
  bool devTools = false;  // developer tools and the default context menu
  // Only pages of this origin ("http://127.0.0.1:PORT") may call bound functions (other pages'
  // calls are rejected; empty: no page may) and only they see Eval's scripts. The page does not
  // navigate to any other origin: links the user clicks open in the desktop's browser, other
  // navigations are dropped; Navigate itself may load any URL.
  std::string trustedOrigin;
};

// A bound function: receives the call's arguments as a JSON array text and returns the result as
// JSON text ("null" for none) or an error whose text rejects the page's promise. Runs on the
// window thread. The host settles the promise through its dispatch queue, after every action
// queued while the function ran.
using BoundFunction = std::function<core::Result<std::string>(const std::string& argsJson)>;

class WebViewWindow {
 public:
  virtual ~WebViewWindow() = default;

  // The native handle of the top-level window (GtkWindow* / HWND).
  virtual void* NativeHandle() = 0;
  // Makes name a global promise-returning function of every page loaded later, defined before
  // the page's own scripts run.
  virtual core::Status Bind(const std::string& name, BoundFunction fn) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the message loop until Terminate or the window's destruction (a Terminate that came
  // while no loop was running makes the next Run return at once).
  virtual void Run() = 0;
  virtual void Dispatch(std::function<void()> action) = 0;
  // Runs script in the current page; the outcome is not observed.
  virtual void Eval(const std::string& script) = 0;
  virtual void Terminate() = 0;
  // Closes the window (idempotent).
  virtual void Destroy() = 0;
  // Recovery when the page's web process ends unexpectedly (a crash, the memory limit): the host
  // loads the page again by itself and, once the new page has loaded, calls reloaded on the window
  // thread, so that it can be sent again what the lost page had been sent. When the process keeps
  // ending (a fourth time within a minute) the host stops reloading, calls gaveUp with the reason
  // and ends the loop. Hosts without separate page processes never call either.
  virtual void OnPageLost(std::function<void()> reloaded, std::function<void(const core::Error&)> gaveUp) {
    (void)reloaded;
    (void)gaveUp;
  }
};

// Creates and shows the window; fails when no display or web-view runtime is usable.
core::Result<std::unique_ptr<WebViewWindow>> CreateWebViewWindow(const WindowOptions& opts);

// Window calls on a native handle; each does nothing for a null handle.
void MakeFrameless(void* handle);
void DragWindow(void* handle);      // moves the window with the pointer until the button is released
void MinimizeWindow(void* handle);

}  // namespace platform
