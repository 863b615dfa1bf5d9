// The web-view host on Windows: a user32 top-level window holding one WebView2 controller.
//
// The runtime is found without the SDK's loader DLL: the registry names the installed runtime's
// folder, whose client DLL exports the function that creates an environment. Creation is
// asynchronous; the host pumps the thread's messages until the environment and then the
// controller arrive, so CreateWebViewHost returns a ready host or an error.
//
// Every runtime callback arrives on the window thread, inside the message loop. Nothing modal or
// message-pumping may run inside one (the runtime forbids nested loops in its handlers): the page's
// messages, and so every page function, the window drag and opening the desktop's browser, are
// posted to run after the handler has returned. Posted callbacks wait in a queue of the host; one
// private window message drains it.
//
// Process failures by kind: the browser process gone closes the web view, so a new environment
// and controller are made in the same window and the page is loaded again; a render process gone
// is a page loss (the bridge reloads it); an unresponsive page or a helper process is logged only.
#include "platform/Windows/webview_webview2.h"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/Windows/utf16.h"
#include "platform/Windows/window_win32.h"
#include "platform/paths.h"

namespace platform {

namespace webview2 {

namespace {

using namespace wv2;

constexpr const wchar_t* kWindowClass = L"LauncherWebViewHost";
constexpr UINT kWakeMessage = WM_APP + 0x57;  // drains the posted callbacks

// ---- Text at the Win32 boundary: UTF-8 inside, UTF-16 outside ----

using platform::Wide;
// The runtime's strings may be null.
std::string Narrow(const wchar_t* s) { return s ? platform::Narrow(s) : std::string(); }

// A string the runtime allocated for the caller: converted, then freed.
std::string Take(LPWSTR s) {
  std::string out = Narrow(s);
  if (s) CoTaskMemFree(s);
  return out;
}

std::string Hr(HRESULT hr) { return core::Sprintf("0x%x", static_cast<std::uint32_t>(hr)); }

core::Error HrError(const std::string& step, HRESULT hr) { return core::Error(step + ": HRESULT " + Hr(hr)); }

// ---- COM plumbing ----

// An owned interface pointer.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** Put() {
    Reset();
    return &p_;
  }
  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // Asks from for this interface: the object must confirm it is what the declaration says.
  HRESULT QueryFrom(IUnknown* from) {
    if (!from) return E_POINTER;
    return from->QueryInterface(T::kIid, reinterpret_cast<void**>(Put()));
  }

 private:
  T* p_ = nullptr;
};

// A handler object of the runtime's callback interface I, forwarding Invoke to a function. An
// exception must not cross into the runtime: it is logged and the call reports success.
template <class I, class... Args>
class Handler final : public I {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::kIid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return fn_(args...);
    } catch (const std::exception& e) {
      core::Logf("[webview2] handler failed: %s", e.what());
    } catch (...) {
      core::Logf("[webview2] handler failed");
    }
    return S_OK;
  }

 private:
  ~Handler() = default;
  LONG refs_ = 1;
  std::function<HRESULT(Args...)> fn_;
};

template <class I, class... Args>
Com<I> MakeHandler(std::function<HRESULT(Args...)> fn) {
  Com<I> c;
  *c.Put() = new Handler<I, Args...>(std::move(fn));
  return c;
}

// Runs the thread's messages until done is set, the time is up or the loop is ended.
core::Status PumpUntil(const bool& done, std::chrono::milliseconds limit, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Failf("%s: no answer within %d ms", what, static_cast<std::int64_t>(limit.count()));
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG m;
    while (!done && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));  // for the loop that asked for it
        return core::Failf("%s: the thread's message loop was ended", what);
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  return core::Ok();
}

// What a process failure of a kind is called in the log.
std::string ProcessFailureText(ProcessFailedKind kind) {
  switch (kind) {
    case KBrowserProcessExited: return "the browser process exited";
    case KRenderProcessExited: return "the render process exited";
    case KRenderProcessUnresponsive: return "the render process is not responding";
    case KFrameRenderProcessExited: return "a frame's render process exited";
    case KUtilityProcessExited: return "a utility process exited";
    case KSandboxHelperProcessExited: return "the sandbox helper process exited";
    case KGpuProcessExited: return "the GPU process exited";
    case KPpapiPluginProcessExited: return "a plug-in process exited";
    case KPpapiBrokerProcessExited: return "a plug-in broker process exited";
    default: return core::Sprintf("a helper process exited (kind %d)", static_cast<std::int64_t>(kind));
  }
}

// ---- The host ----

class WebView2Host;

// Handlers reach the host through this link; it is cut when the host goes, so a late completion
// (a start script added just before the window closed) finds nothing.
struct Link {
  WebView2Host* Host = nullptr;
};

class WebView2Host final : public WebViewHost {
 public:
  WebView2Host(const WindowOptions& opts, HostSetup setup)
      : opts_(opts), setup_(std::move(setup)), link_(std::make_shared<Link>(Link{this})) {}

  ~WebView2Host() override {
    events_ = {};
    Destroy();
    ClosePosts();
    link_->Host = nullptr;
    wv_.Reset();
    ctl_.Reset();
    env_.Reset();
    if (comInit_) CoUninitialize();
  }

  core::Status Create() {
    const HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (co == RPC_E_CHANGED_MODE)
      return core::Fail("COM: the window thread is already a multithreaded apartment; WebView2 needs a single-threaded one");
    if (FAILED(co)) return core::Fail(HrError("COM initialisation", co));
    comInit_ = true;

    // The environment first: without a runtime no window appears at all.
    if (auto st = CreateEnvironment(); !st) return st;
    if (auto st = CreateWindowAndController(); !st) return st;

    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    SetForegroundWindow(hwnd_);
    Focus();
    return core::Ok();
  }

  void* NativeHandle() override { return hwnd_; }

  void SetEvents(HostEvents events) override { events_ = std::move(events); }

  std::string PostFunctionScript() const override {
    // Taken at document start, before the page's own scripts could replace the channel.
    return "(function () { var w = window.chrome && window.chrome.webview; "
           "return w ? w.postMessage.bind(w) : null; })()";
  }

  void SetStartScript(const std::string& script) override {
    startScript_ = script;  // added again to a web view made anew
    if (!wv_) return;
    // The runtime names an added script only later, in its completion. Each call starts a new
    // generation; a completion of an older one removes its own script at once.
    ++scriptGeneration_;
    if (!scriptId_.empty()) {
      if (HRESULT hr = wv_->RemoveScriptToExecuteOnDocumentCreated(scriptId_.c_str()); FAILED(hr))
        core::Logf("[webview2] remove start script: HRESULT %s", Hr(hr));
      scriptId_.clear();
    }
    const std::uint64_t generation = scriptGeneration_;
    auto done = MakeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        std::function<HRESULT(HRESULT, LPCWSTR)>([link = link_, generation](HRESULT hr, LPCWSTR id) {
          WebView2Host* self = link->Host;
          if (FAILED(hr) || !id) {
            core::Logf("[webview2] add start script: HRESULT %s", Hr(hr));
            return S_OK;
          }
          if (!self || !self->wv_) return S_OK;
          if (generation != self->scriptGeneration_) {
            (void)self->wv_->RemoveScriptToExecuteOnDocumentCreated(id);  // replaced meanwhile
            return S_OK;
          }
          self->scriptId_ = id;
          return S_OK;
        }));
    // Frames of the page get nothing: the script belongs to the top document only.
    const std::string top = "if (window.top === window) {\n" + script + "\n}";
    if (HRESULT hr = wv_->AddScriptToExecuteOnDocumentCreated(Wide(top).c_str(), done.Get()); FAILED(hr))
      core::Logf("[webview2] add start script: HRESULT %s", Hr(hr));
  }

  void Eval(const std::string& script) override { EvalThen(script, nullptr); }

  void EvalThen(const std::string& script, std::function<void()> done) override {
    if (!wv_) {
      // Between a lost web view and its successor there is no page to run it in.
      if (done && hwnd_) done();
      return;
    }
    Com<ICoreWebView2ExecuteScriptCompletedHandler> handler;
    if (done)
      handler = MakeHandler<ICoreWebView2ExecuteScriptCompletedHandler>(
          std::function<HRESULT(HRESULT, LPCWSTR)>([link = link_, done](HRESULT, LPCWSTR) {
            if (link->Host && link->Host->wv_) done();
            return S_OK;
          }));
    if (HRESULT hr = wv_->ExecuteScript(Wide(script).c_str(), handler.Get()); FAILED(hr)) {
      core::Logf("[webview2] execute script: HRESULT %s", Hr(hr));
      if (done) done();  // no completion will come
    }
  }

  void Post(std::function<void()> fn) override {
    HWND target = nullptr;
    {
      std::lock_guard l(pmu_);
      if (postsClosed_) return;
      posts_.push_back(std::move(fn));
      if (wakePosted_) return;
      wakePosted_ = true;
      target = postTarget_;
    }
    // Outside the lock: a window call. One wake-up drains everything queued until it runs.
    if (!PostMessageW(target, kWakeMessage, 0, 0)) {
      const DWORD err = GetLastError();
      std::lock_guard l(pmu_);
      wakePosted_ = false;  // the next Post tries again
      core::Logf("[webview2] post to the window failed: error %d", static_cast<std::int64_t>(err));
    }
  }

  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // A timer belongs to the thread of its window: armed from there.
    Post([this, delay, fn = std::move(fn)]() mutable {
      const UINT_PTR id = ++lastTimer_;
      timers_.emplace(id, std::move(fn));
      const auto ms = static_cast<UINT>(std::max<std::int64_t>(USER_TIMER_MINIMUM, delay.count()));
      if (!SetTimer(hwnd_, id, ms, nullptr)) {
        // Without a timer it runs now: it only paces work.
        auto now = std::move(timers_.at(id));
        timers_.erase(id);
        now();
      }
    });
  }

  void Navigate(const std::string& url) override {
    if (!wv_) return;
    lastUrl_ = url;
    if (HRESULT hr = wv_->Navigate(Wide(url).c_str()); FAILED(hr))
      core::Logf("[webview2] navigate to %s: HRESULT %s", url, Hr(hr));
  }

  std::string Url() override {
    if (!wv_) return {};
    LPWSTR uri = nullptr;
    if (HRESULT hr = wv_->get_Source(&uri); FAILED(hr)) {
      if (uri) CoTaskMemFree(uri);
      return {};
    }
    return Take(uri);
  }

  core::Status OpenInBrowser(const std::string& url) override {
    if (!hwnd_) return core::Fail("the window is closed");
    // Only web addresses: anything else could start a program or open a file.
    const std::string lower = core::AsciiLower(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
      return core::Failf("open %q: not a web address", url);
    if (inEvent_ > 0) {
      // The shell may pump messages or show a dialog: not inside the runtime's handler.
      Post([this, url] {
        if (auto st = Open(url); !st) core::Logf("[webview2] open %s in the browser: %s", url, st.error().Text());
      });
      return core::Ok();
    }
    return Open(url);
  }

  core::Status Open(const std::string& url) {
    if (setup_.OpenUrl) return setup_.OpenUrl(Wide(url));
    const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(hwnd_, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return core::Failf("ShellExecute open: error %d", static_cast<std::int64_t>(r));
    return core::Ok();
  }

  void Reload(std::function<void()> loaded) override {
    if (!wv_) return;
    reloaded_ = std::move(loaded);
    // A web view made anew has no page yet: "again" is the one the lost web view showed.
    const std::string restore = std::exchange(restoreUrl_, {});
    if (HRESULT hr = restore.empty() ? wv_->Reload() : wv_->Navigate(Wide(restore).c_str()); FAILED(hr)) {
      reloaded_ = nullptr;
      core::Logf("[webview2] reload: HRESULT %s", Hr(hr));
    }
  }

  void Run() override {
    if (!hwnd_) return;
    if (quitPending_) {  // Terminate came first
      quitPending_ = false;
      return;
    }
    running_ = true;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    running_ = false;
  }

  void Terminate() override {
    // A quit message outside the loop would end whatever loop the thread runs next.
    if (running_)
      PostQuitMessage(0);
    else
      quitPending_ = true;
  }

  void Destroy() override {
    if (hwnd_) DestroyWindow(hwnd_);  // OnDestroyed lets go of everything
  }

 private:
  // What a creation handler delivers. Shared with the handler, which the runtime may still call
  // after the host has given up waiting (or is gone).
  template <class T>
  struct Pending {
    bool Done = false;
    HRESULT Result = E_FAIL;
    Com<T> Got;
  };

  template <class H, class T>
  static Com<H> PendingHandler(const std::shared_ptr<Pending<T>>& pending) {
    return MakeHandler<H>(std::function<HRESULT(HRESULT, T*)>([pending](HRESULT hr, T* obj) {
      if (pending->Done) return S_OK;
      pending->Done = true;
      pending->Result = FAILED(hr) ? hr : pending->Got.QueryFrom(obj);
      return S_OK;
    }));
  }

  std::wstring UserDataFolder() const {
    return setup_.UserDataFolder.empty() ? DefaultUserDataFolder() : setup_.UserDataFolder;
  }

  const EnvironmentFactory& Factory() const {
    static const EnvironmentFactory installed = InstalledRuntime;
    return setup_.CreateEnvironment ? setup_.CreateEnvironment : installed;
  }

  core::Status CreateEnvironment() {
    // The controller's colour before the page's first paint (WebView2 reads it when the
    // environment is made; a value the user set is kept). AARRGGBB.
    if (!GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr, 0)) {
      wchar_t argb[16];
      std::swprintf(argb, 16, L"FF%06X", static_cast<unsigned>(opts_.Background & 0xffffffu));
      SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", argb);
    }
    auto pending = std::make_shared<Pending<ICoreWebView2Environment>>();
    auto handler = PendingHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(pending);
    if (auto started = Factory()(UserDataFolder(), handler.Get()); !started) return core::Fail(started.error());
    auto waited = PumpUntil(pending->Done, setup_.StartLimit, "WebView2 environment");
    pending->Done = true;  // a late answer is dropped
    if (!waited) return waited;
    if (FAILED(pending->Result)) return core::Fail(HrError("create WebView2 environment", pending->Result));
    env_ = std::move(pending->Got);
    return core::Ok();
  }

  core::Status CreateWindowAndController() {
    if (auto st = RegisterWindowClass(); !st) return st;
    // The page's size scaled for the primary monitor's DPI, centred on its work area; shrunk, with
    // the page zoomed out to match, where that does not fit above the taskbar.
    const WindowPlacement place = win::PlaceOnPrimaryMonitor(opts_.Width, opts_.Height);
    zoom_ = place.Zoom;

    // Frameless from the start (the page draws its own title bar); a taskbar button and
    // minimising stay.
    hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, Wide(opts_.Title).c_str(),
                            WS_POPUP | WS_MINIMIZEBOX | WS_CLIPCHILDREN, place.Window.Left, place.Window.Top,
                            place.Window.Width(), place.Window.Height(), nullptr, nullptr, GetModuleHandleW(nullptr),
                            this);
    if (!hwnd_)
      return core::Failf("create the window: error %d", static_cast<std::int64_t>(GetLastError()));
    {
      std::lock_guard l(pmu_);
      postTarget_ = hwnd_;
    }

    auto pending = std::make_shared<Pending<ICoreWebView2Controller>>();
    auto handler = PendingHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(pending);
    if (HRESULT hr = env_->CreateCoreWebView2Controller(hwnd_, handler.Get()); FAILED(hr))
      return core::Fail(HrError("create WebView2 controller", hr));
    auto waited = PumpUntil(pending->Done, setup_.StartLimit, "WebView2 controller");
    pending->Done = true;
    if (!waited) return waited;
    if (FAILED(pending->Result)) return core::Fail(HrError("create WebView2 controller", pending->Result));
    if (!hwnd_) return core::Fail("the window was closed while the web view started");
    return Adopt(std::move(pending->Got));
  }

  // Takes the new controller's web view and sets both up: settings, size, zoom, the events.
  core::Status Adopt(Com<ICoreWebView2Controller> controller) {
    ctl_ = std::move(controller);
    Com<ICoreWebView2> got;
    if (HRESULT hr = ctl_->get_CoreWebView2(got.Put()); FAILED(hr) || !got)
      return core::Fail(HrError("WebView2 controller: get web view", FAILED(hr) ? hr : E_POINTER));
    if (HRESULT hr = wv_.QueryFrom(got.Get()); FAILED(hr)) return core::Fail(HrError("WebView2: web view interface", hr));
    return ConfigureWebView();
  }

  // Registers a handler of the event that add_ names, forwarding its arguments to on while the
  // host lives.
  template <class H, class Args>
  core::Status Listen(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(H*, EventToken*),
                      void (WebView2Host::*on)(Args*), EventToken* token) {
    auto handler = MakeHandler<H>(std::function<HRESULT(ICoreWebView2*, Args*)>(
        [link = link_, on](ICoreWebView2*, Args* args) {
          if (WebView2Host* self = link->Host) {
            struct InEvent {
              int& Depth;
              explicit InEvent(int& d) : Depth(++d) {}
              ~InEvent() { --Depth; }
            } inEvent(self->inEvent_);
            (self->*on)(args);
          }
          return S_OK;
        }));
    if (HRESULT hr = (wv_.Get()->*add)(handler.Get(), token); FAILED(hr)) return core::Fail("HRESULT " + Hr(hr));
    return core::Ok();
  }

  core::Status ConfigureWebView() {
    Com<ICoreWebView2Settings> got, settings;
    if (HRESULT hr = wv_->get_Settings(got.Put()); FAILED(hr) || !got)
      return core::Fail(HrError("WebView2: get settings", FAILED(hr) ? hr : E_POINTER));
    if (HRESULT hr = settings.QueryFrom(got.Get()); FAILED(hr)) return core::Fail(HrError("WebView2: settings interface", hr));
    const BOOL dev = opts_.DevTools ? TRUE : FALSE;
    const std::pair<const char*, HRESULT> puts[] = {
        {"developer tools", settings->put_AreDevToolsEnabled(dev)},
        {"default context menus", settings->put_AreDefaultContextMenusEnabled(dev)},
        {"status bar", settings->put_IsStatusBarEnabled(FALSE)},
        {"zoom control", settings->put_IsZoomControlEnabled(FALSE)},
    };
    for (const auto& [what, hr] : puts)
      if (FAILED(hr)) return core::Fail(HrError(core::Sprintf("WebView2 settings: %s", what), hr));

    if (auto st = Resize(); !st) return st;
    // Without the zoom a shrunk window shows the page's bottom cut off, which is no reason to fail.
    if (zoom_ != 1.0)
      if (HRESULT hr = ctl_->put_ZoomFactor(zoom_); FAILED(hr))
        core::Logf("[webview2] zoom the page to %.3f: HRESULT %s", zoom_, Hr(hr));
    if (HRESULT hr = ctl_->put_IsVisible(TRUE); FAILED(hr)) return core::Fail(HrError("WebView2: show", hr));

    tokens_ = {};
    const std::pair<const char*, core::Status> listens[] = {
        {"navigation starting", Listen(&ICoreWebView2::add_NavigationStarting, &WebView2Host::OnNavigationStarting,
                                       &tokens_.NavigationStarting)},
        {"new window requests", Listen(&ICoreWebView2::add_NewWindowRequested, &WebView2Host::OnNewWindowRequested,
                                       &tokens_.NewWindow)},
        {"web messages", Listen(&ICoreWebView2::add_WebMessageReceived, &WebView2Host::OnWebMessage, &tokens_.Message)},
        {"process failures",
         Listen(&ICoreWebView2::add_ProcessFailed, &WebView2Host::OnProcessFailed, &tokens_.ProcessFailed)},
    };
    for (const auto& [what, st] : listens)
      if (!st) return core::Wrap(core::Sprintf("WebView2: listen to %s", what), st.error());
    // Only the end of a reload waits for this: without it the page still works.
    if (auto st = Listen(&ICoreWebView2::add_NavigationCompleted, &WebView2Host::OnNavigationCompleted,
                         &tokens_.NavigationCompleted);
        !st) {
      core::Logf("[webview2] listen to completed navigations: %s; a reload will not be reported", st.error().Text());
      tokens_.HasNavigationCompleted = false;
    }
    return core::Ok();
  }

  // Lets go of the web view, its controller and environment (the window stays).
  void DropWebView() {
    reloaded_ = nullptr;
    scriptId_.clear();
    if (wv_) {
      (void)wv_->remove_NavigationStarting(tokens_.NavigationStarting);
      (void)wv_->remove_NewWindowRequested(tokens_.NewWindow);
      (void)wv_->remove_WebMessageReceived(tokens_.Message);
      (void)wv_->remove_ProcessFailed(tokens_.ProcessFailed);
      if (tokens_.HasNavigationCompleted) (void)wv_->remove_NavigationCompleted(tokens_.NavigationCompleted);
    }
    if (ctl_) {
      if (HRESULT hr = ctl_->Close(); FAILED(hr)) core::Logf("[webview2] close the web view: HRESULT %s", Hr(hr));
    }
    wv_.Reset();
    ctl_.Reset();
    env_.Reset();
  }

  // The browser process is gone and the web view with it (reloading cannot help): a new
  // environment and controller in the same window, without waiting in a nested loop. Once they
  // are there the page's loss is reported, and the bridge's reload loads the page again.
  void RestartWebView() {
    if (!hwnd_ || restarting_) return;
    restarting_ = true;
    const std::uint64_t attempt = ++restartAttempt_;
    DropWebView();
    core::Logf("[webview2] the browser process ended; starting the web view again");
    auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        std::function<HRESULT(HRESULT, ICoreWebView2Environment*)>(
            [link = link_, attempt](HRESULT hr, ICoreWebView2Environment* env) {
              WebView2Host* self = link->Host;
              if (self && self->Restarting(attempt)) self->OnRestartEnvironment(hr, env);
              return S_OK;
            }));
    // Armed first: the factory may answer at once.
    PostAfter(setup_.StartLimit, [this, attempt] {
      if (Restarting(attempt))
        RestartFailed(core::Error(core::Sprintf("no answer within %d ms", static_cast<std::int64_t>(setup_.StartLimit.count()))));
    });
    if (auto started = Factory()(UserDataFolder(), handler.Get()); !started && Restarting(attempt))
      RestartFailed(started.error());
  }

  bool Restarting(std::uint64_t attempt) const { return restarting_ && attempt == restartAttempt_ && hwnd_; }

  void OnRestartEnvironment(HRESULT hr, ICoreWebView2Environment* env) {
    if (FAILED(hr)) return RestartFailed(HrError("create WebView2 environment", hr));
    if (HRESULT q = env_.QueryFrom(env); FAILED(q)) return RestartFailed(HrError("create WebView2 environment", q));
    const std::uint64_t attempt = restartAttempt_;
    auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        std::function<HRESULT(HRESULT, ICoreWebView2Controller*)>(
            [link = link_, attempt](HRESULT hr, ICoreWebView2Controller* controller) {
              WebView2Host* self = link->Host;
              if (self && self->Restarting(attempt)) self->OnRestartController(hr, controller);
              return S_OK;
            }));
    if (HRESULT c = env_->CreateCoreWebView2Controller(hwnd_, handler.Get()); FAILED(c))
      RestartFailed(HrError("create WebView2 controller", c));
  }

  void OnRestartController(HRESULT hr, ICoreWebView2Controller* controller) {
    if (FAILED(hr)) return RestartFailed(HrError("create WebView2 controller", hr));
    Com<ICoreWebView2Controller> got;
    if (HRESULT q = got.QueryFrom(controller); FAILED(q)) return RestartFailed(HrError("create WebView2 controller", q));
    if (auto st = Adopt(std::move(got)); !st) return RestartFailed(st.error());
    restarting_ = false;
    if (!startScript_.empty()) SetStartScript(startScript_);
    Focus();
    core::Logf("[webview2] web view started again");
    restoreUrl_ = lastUrl_;
    PageLoss loss;
    loss.Why = "browser process exited";
    loss.Unexpected = true;
    ReportLoss(loss);
  }

  void RestartFailed(const core::Error& why) {
    restarting_ = false;
    DropWebView();
    core::Logf("[webview2] the web view could not be started again: %s", why.Text());
    PageLoss loss;
    loss.Why = "the browser process exited and the web view could not be started again: " + why.Text();
    loss.Unexpected = true;
    loss.Recoverable = false;
    ReportLoss(loss);
  }

  // After the runtime's handler has returned; with no one to hear of it, a page that cannot come
  // back ends the loop and one that can is loaded again here.
  void ReportLoss(const PageLoss& loss) {
    Post([this, loss] {
      if (events_.PageLost) {
        events_.PageLost(loss);
      } else if (!loss.Recoverable) {
        Terminate();
      } else if (!restoreUrl_.empty()) {
        Reload(nullptr);
      }
    });
  }

  static core::Status RegisterWindowClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &WebView2Host::WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));  // each window paints its own
    wc.lpszClassName = kWindowClass;
    // The executable's own icon (its first icon group), else the system's.
    if (auto exe = ExecutablePath()) ExtractIconExW(exe->wstring().c_str(), 0, &wc.hIcon, &wc.hIconSm, 1);
    if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return core::Failf("register the window class: error %d", static_cast<std::int64_t>(GetLastError()));
    return core::Ok();
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebView2Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kWakeMessage:
        self->RunPosts();
        return 0;
      case WM_TIMER:
        if (auto it = self->timers_.find(wp); it != self->timers_.end()) {
          KillTimer(hwnd, wp);
          auto fn = std::move(it->second);
          self->timers_.erase(it);
          fn();
          return 0;
        }
        break;
      case WM_ERASEBKGND: {
        // The page's colour, not the class's black, until the controller paints over it.
        RECT r;
        GetClientRect(hwnd, &r);
        const std::uint32_t c = self->opts_.Background;
        HBRUSH b = CreateSolidBrush(RGB((c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff));
        FillRect(reinterpret_cast<HDC>(wp), &r, b);
        DeleteObject(b);
        return 1;
      }
      case WM_SIZE:
        (void)self->Resize();
        break;
      case WM_MOVE:
        if (self->ctl_) (void)self->ctl_->NotifyParentWindowPositionChanged();
        break;
      case WM_ACTIVATE:
        // Keyboard focus goes to the page whenever the window is activated.
        if (LOWORD(wp) != WA_INACTIVE) self->Focus();
        break;
      case WM_SETFOCUS:
        self->Focus();
        return 0;
      case WM_DPICHANGED: {
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_DESTROY:
        self->OnDestroyed();
        return 0;
      case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  core::Status Resize() {
    if (!ctl_ || !hwnd_) return core::Ok();
    RECT r{};
    GetClientRect(hwnd_, &r);
    if (HRESULT hr = ctl_->put_Bounds(r); FAILED(hr)) {
      core::Logf("[webview2] set bounds: HRESULT %s", Hr(hr));
      return core::Fail(HrError("WebView2: set bounds", hr));
    }
    return core::Ok();
  }

  void Focus() {
    if (ctl_) (void)ctl_->MoveFocus(KMoveFocusProgrammatic);
  }

  void RunPosts() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(pmu_);
      batch.swap(posts_);
      wakePosted_ = false;
    }
    for (auto& fn : batch) {
      if (!hwnd_) return;  // the window went during this batch: the rest is dropped
      fn();
    }
  }

  // Once the window is gone, queued and later callbacks are dropped.
  void ClosePosts() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard l(pmu_);
    postsClosed_ = true;
    postTarget_ = nullptr;
    dropped.swap(posts_);
  }

  void OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* raw) {
    Com<ICoreWebView2NavigationStartingEventArgs> args;
    if (HRESULT hr = args.QueryFrom(raw); FAILED(hr)) {
      // Without the arguments nothing can be cancelled: stop whatever it was.
      core::Logf("[webview2] navigation starting: arguments not as declared (HRESULT %s); stopped", Hr(hr));
      if (wv_) (void)wv_->Stop();
      return;
    }
    Navigation nav;
    LPWSTR uri = nullptr;
    if (SUCCEEDED(args->get_Uri(&uri))) nav.Url = Take(uri);
    BOOL gesture = FALSE;
    if (SUCCEEDED(args->get_IsUserInitiated(&gesture))) nav.UserGesture = gesture != FALSE;
    const bool allow = events_.Navigation ? events_.Navigation(nav) : true;
    if (allow) {
      lastUrl_ = nav.Url;  // what a web view made anew loads again
      return;
    }
    if (HRESULT hr = args->put_Cancel(TRUE); FAILED(hr)) {
      core::Logf("[webview2] cancel navigation to %s: HRESULT %s; stopped", nav.Url, Hr(hr));
      if (wv_) (void)wv_->Stop();
    }
  }

  void OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (!args) return;
    // Handled without a new web view given: the runtime opens no window, whatever is decided.
    if (HRESULT hr = args->put_Handled(TRUE); FAILED(hr))
      core::Logf("[webview2] new window request: mark handled: HRESULT %s", Hr(hr));
    Navigation nav;
    nav.NewWindow = true;
    LPWSTR uri = nullptr;
    if (SUCCEEDED(args->get_Uri(&uri))) nav.Url = Take(uri);
    BOOL gesture = FALSE;
    if (SUCCEEDED(args->get_IsUserInitiated(&gesture))) nav.UserGesture = gesture != FALSE;
    if (events_.Navigation) (void)events_.Navigation(nav);  // may open the link in the browser
  }

  void OnWebMessage(ICoreWebView2WebMessageReceivedEventArgs* raw) {
    Com<ICoreWebView2WebMessageReceivedEventArgs> args;
    if (HRESULT hr = args.QueryFrom(raw); FAILED(hr)) {
      core::Logf("[webview2] web message: arguments not as declared (HRESULT %s)", Hr(hr));
      return;
    }
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) {  // not a string: not ours
      if (text) CoTaskMemFree(text);
      return;
    }
    // The page function it calls may drag the window or wait: after this handler has returned.
    Post([this, s = Take(text)] {
      if (events_.Message) events_.Message(s);
    });
  }

  void OnProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    ProcessFailedKind kind = KRenderProcessExited;
    if (!args || FAILED(args->get_ProcessFailedKind(&kind))) kind = KRenderProcessExited;
    if (closing_ || !wv_) return;
    switch (kind) {
      case KBrowserProcessExited:
        // Outside the handler: the old objects are let go of and new ones made.
        Post([this] { RestartWebView(); });
        return;
      case KRenderProcessExited: {
        PageLoss loss;
        loss.Why = "render process exited";
        loss.Unexpected = true;
        ReportLoss(loss);
        return;
      }
      case KRenderProcessUnresponsive:
        // Reported again every few seconds while the page is busy; it may well recover.
        core::Logf("[webview2] the page's render process is not responding");
        return;
      default:
        // A helper (a frame's renderer, the GPU, a utility): the runtime starts it again.
        core::Logf("[webview2] %s; the runtime carries on", ProcessFailureText(kind));
        return;
    }
  }

  void OnNavigationCompleted(IUnknown*) {
    if (!reloaded_) return;
    auto loaded = std::move(reloaded_);
    reloaded_ = nullptr;
    loaded();
  }

  void OnDestroyed() {
    closing_ = true;
    restarting_ = false;
    ClosePosts();
    DropWebView();
    hwnd_ = nullptr;
    if (events_.Closed) events_.Closed();
    Terminate();
  }

  struct Tokens {
    EventToken NavigationStarting, NewWindow, Message, ProcessFailed, NavigationCompleted;
    bool HasNavigationCompleted = true;
  };

  WindowOptions opts_;
  HostSetup setup_;
  std::shared_ptr<Link> link_;
  HostEvents events_;
  bool comInit_ = false;
  HWND hwnd_ = nullptr;
  Com<ICoreWebView2Environment> env_;
  Com<ICoreWebView2Controller> ctl_;
  Com<ICoreWebView2> wv_;
  Tokens tokens_;
  std::wstring scriptId_;  // the runtime's name of the current start script, once known
  std::uint64_t scriptGeneration_ = 0;
  std::function<void()> reloaded_;  // waits for the end of the load Reload started
  std::string startScript_;         // as last set, for a web view made anew
  std::string lastUrl_;             // the page last navigated to
  std::string restoreUrl_;          // what the next Reload loads in a web view made anew
  double zoom_ = 1.0;               // the page's zoom in a window shrunk to fit the screen
  int inEvent_ = 0;                 // > 0 inside a handler of the runtime's events
  bool restarting_ = false;         // a new environment and controller are on their way
  std::uint64_t restartAttempt_ = 0;
  bool running_ = false;
  bool quitPending_ = false;
  bool closing_ = false;

  std::map<UINT_PTR, std::function<void()>> timers_;  // PostAfter's, armed (window thread)
  UINT_PTR lastTimer_ = 0;

  std::mutex pmu_;  // guards the four below
  std::deque<std::function<void()>> posts_;
  bool wakePosted_ = false;
  bool postsClosed_ = false;
  HWND postTarget_ = nullptr;
};

// Reads a string value of the 32-bit registry view, where the runtime's installer writes.
std::wstring RegistryString(HKEY root, const wchar_t* key, const wchar_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS) return {};
  std::wstring out;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ && bytes > 0) {
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) == ERROR_SUCCESS) {
      out.assign(buf.data(), bytes / sizeof(wchar_t));
      while (!out.empty() && out.back() == L'\0') out.pop_back();
    }
  }
  RegCloseKey(k);
  return out;
}

#if defined(__aarch64__) || defined(_M_ARM64)
constexpr const wchar_t* kArch = L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr const wchar_t* kArch = L"x64";
#else
constexpr const wchar_t* kArch = L"x86";
#endif

// Runtimes before this build lack interfaces the host's declarations take for granted.
constexpr unsigned long kMinimumBuild = 1150;

}  // namespace

core::Result<std::wstring> ClientDllOf(const std::wstring& runtimeFolder) {
  std::wstring folder = runtimeFolder;
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  const auto slash = folder.find_last_of(L"\\/");
  const std::string version = Narrow(folder.substr(slash == std::wstring::npos ? 0 : slash + 1).c_str());
  // major.minor.build.patch
  std::vector<unsigned long> parts;
  std::size_t at = 0;
  while (parts.size() < 4 && at <= version.size()) {
    const std::size_t dot = version.find('.', at);
    const std::string part = version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 9) break;
    parts.push_back(std::stoul(part));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.size() < 3) return core::Failf("WebView2 runtime folder %q names no version", Narrow(runtimeFolder.c_str()));
  if (parts[2] < kMinimumBuild)
    return core::Failf("WebView2 runtime %s is too old (build %d needed)", version, static_cast<std::int64_t>(kMinimumBuild));
  return folder + L"\\EBWebView\\" + kArch + L"\\EmbeddedBrowserWebView.dll";
}

std::vector<RuntimeRegistration> InstalledRuntimeRegistrations() {
  return {{HKEY_LOCAL_MACHINE, kRuntimeKey, "machine-wide"}, {HKEY_CURRENT_USER, kRuntimeKey, "per-user"}};
}

namespace {

// Starts the runtime in folder through its client DLL; fails, leaving nothing loaded, when the
// DLL is missing, too old or not one.
core::Status StartClient(const std::wstring& folder, const std::wstring& userDataFolder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  auto dll = ClientDllOf(folder);
  if (!dll) return core::Fail(dll.error());
  const std::string name = Narrow(dll->c_str());
  const DWORD attrs = GetFileAttributesW(dll->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return core::Failf("%s is missing", name);
  // Kept loaded for the life of the process once used: the environment and everything made from
  // it live in it.
  // A damaged DLL is skipped, not reported in a system dialog.
  DWORD oldMode = 0;
  const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  HMODULE client = LoadLibraryExW(dll->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD loadError = GetLastError();
  if (quiet) SetThreadErrorMode(oldMode, nullptr);
  if (!client) return core::Failf("load %s: error %d", name, static_cast<std::int64_t>(loadError));
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(client, kCreateEnvironmentExport)));
  if (!create) {
    FreeLibrary(client);
    return core::Failf("%s has no %s", name, kCreateEnvironmentExport);
  }
  const HRESULT hr = create(true, KRuntimeInstalled, userDataFolder.empty() ? nullptr : userDataFolder.c_str(),
                            nullptr, done);
  if (FAILED(hr)) return core::Fail(HrError("start the WebView2 runtime " + name, hr));
  return core::Ok();
}

}  // namespace

core::Status StartRuntime(const std::vector<RuntimeRegistration>& where, const std::wstring& userDataFolder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  std::string skipped;
  for (const auto& reg : where) {
    const std::wstring folder = RegistryString(reg.Root, reg.Key.c_str(), L"EBWebView");
    if (folder.empty()) continue;  // none registered there
    auto st = StartClient(folder, userDataFolder, done);
    if (st) return st;
    core::Logf("[webview2] the %s runtime is skipped: %s", reg.Where, st.error().Text());
    skipped += (skipped.empty() ? "" : "; ") + reg.Where + ": " + st.error().Text();
  }
  if (skipped.empty()) return core::Fail("no WebView2 runtime is installed (no EBWebView folder in the registry)");
  return core::Fail("no usable WebView2 runtime (" + skipped + ")");
}

core::Status InstalledRuntime(const std::wstring& userDataFolder,
                              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  return StartRuntime(InstalledRuntimeRegistrations(), userDataFolder, done);
}

std::wstring DefaultUserDataFolder() {
  PWSTR local = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) && local)
    out = std::wstring(local) + L"\\" + kUserDataFolderName;
  if (local) CoTaskMemFree(local);
  return out;
}

core::Result<std::unique_ptr<WebViewHost>> CreateHost(const WindowOptions& opts, HostSetup setup) {
  auto host = std::make_unique<WebView2Host>(opts, std::move(setup));
  if (auto st = host->Create(); !st) return core::Fail(st.error());
  return std::unique_ptr<WebViewHost>(std::move(host));
}

}  // namespace webview2

core::Result<std::unique_ptr<WebViewHost>> CreateWebViewHost(const WindowOptions& opts) {
  return webview2::CreateHost(opts, {});
}

core::Error WebViewUnavailable(const core::Error&) {
  // The player can fix this one: the message says where the runtime is.
  return core::Error(
      "WebView2 runtime недоступен. Установите Microsoft Edge WebView2 Runtime: "
      "https://developer.microsoft.com/en-us/microsoft-edge/webview2/");
}

void ShowErrorBox(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, webview2::Wide(text).c_str(), webview2::Wide(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace platform
