// The web-view host: one top-level window embedding one web view, reduced to the few primitives
// an engine offers. The page bridge (shell/bridge.h) builds the launcher's protocol on top of
// them, the same on every system.
//
// Threading: every call except Post runs on the window thread (the thread that created the
// window), and every event is delivered there. Post may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace platform {

struct WindowOptions {
  std::string Title;
  int Width = 1200;
  int Height = 700;
  bool DevTools = false;  // developer tools and the default context menu
  // The window's own colour (0xRRGGBB), painted from its first frame until the page paints over
  // it: the player never looks at an empty or white window while the web engine starts.
  std::uint32_t Background = 0x000000;
};

// A navigation the page (or the host's own Navigate) is about to make.
struct Navigation {
  std::string Url;           // empty when the engine gave none
  bool UserGesture = false;  // started by a click or a key of the user
  bool NewWindow = false;    // would open a new window (never allowed)
};

// The page's web process ended.
struct PageLoss {
  std::string Why;          // "crashed", "memory limit", ...
  bool Unexpected = false;  // false when it was asked for or the window is closing
  // false: the web view itself is gone for good (its browser could not be started again), so
  // reloading cannot help
  bool Recoverable = true;
};

// What the host reports; each runs on the window thread. Unset members are not called.
struct HostEvents {
  // A text the page posted through the function of PostFunctionScript.
  std::function<void(const std::string& text)> Message;
  // Whether to load a navigation; without a decider every navigation loads.
  std::function<bool(const Navigation& nav)> Navigation;
  std::function<void(const PageLoss& loss)> PageLost;
  // The window is gone (Destroy, or closed by the system); the loop is ended as well.
  std::function<void()> Closed;
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  // The native handle of the top-level window (GtkWindow* / HWND); null once it is gone.
  virtual void* NativeHandle() = 0;
  virtual void SetEvents(HostEvents events) = 0;
  // A script expression that, evaluated at document start, yields a function posting one text
  // to the host's message event, or null when the page has no channel to the host.
  virtual std::string PostFunctionScript() const = 0;
  // The script run at document start in the top frame of every page loaded later, before the
  // page's own scripts; replaces the one set before.
  virtual void SetStartScript(const std::string& script) = 0;
  // Runs script in the current page, whatever its origin; the outcome is not observed.
  virtual void Eval(const std::string& script) = 0;
  // Eval, then done on the window thread once the page has run the script (or failed to), so that
  // a caller can keep one evaluation in flight and let the rest wait. done is not called once the
  // window is gone; it may be called before this returns.
  virtual void EvalThen(const std::string& script, std::function<void()> done) {
    Eval(script);
    if (done) done();
  }
  // The page has run the first state the launcher pushed to it (called once, by the bridge, on
  // the window thread): a host may time its first frame from here.
  virtual void FirstStateRan() {}
  // From any thread, never blocking: runs fn later on the window thread. Callbacks may run in any
  // order; none runs once the window is gone (they are dropped, as are later ones).
  virtual void Post(std::function<void()> fn) = 0;
  // Post, with fn run no sooner than delay from now. A host without timers runs it as Post does,
  // which callers must accept (it only paces work).
  virtual void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    (void)delay;
    Post(std::move(fn));
  }
  virtual void Navigate(const std::string& url) = 0;
  // The URL of the current page ("" before the first load and once the window is gone).
  virtual std::string Url() = 0;
  // Opens a web URL in the desktop's browser.
  virtual core::Status OpenInBrowser(const std::string& url) = 0;
  // Loads the current page again; calls loaded once that load has finished.
  virtual void Reload(std::function<void()> loaded) = 0;
  // Runs the message loop until Terminate or the window's destruction (a Terminate that came
  // while no loop was running makes the next Run return at once).
  virtual void Run() = 0;
  virtual void Terminate() = 0;
  // Closes the window (idempotent).
  virtual void Destroy() = 0;
};

// Creates and shows the window; fails when no display or web-view runtime is usable.
core::Result<std::unique_ptr<WebViewHost>> CreateWebViewHost(const WindowOptions& opts);
// What the user is told when CreateWebViewHost failed with cause: what this system's engine needs.
core::Error WebViewUnavailable(const core::Error& cause);

// Window calls on a native handle; each does nothing for a null handle.
void MakeFrameless(void* handle);
void DragWindow(void* handle);      // moves the window with the pointer until the button is released
void MinimizeWindow(void* handle);
void PresentWindow(void* handle);   // shows it restored and in front, with the input focus

// Tells the user of an error that ends the launcher before it has a window: a native message box
// on Windows (the launcher has no console there); nothing on Unix, where standard error is read.
void ShowErrorBox(const std::string& title, const std::string& text);

}  // namespace platform
