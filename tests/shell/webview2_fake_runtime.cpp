#include "webview2_fake_runtime.h"

#include <cwchar>
#include <utility>

namespace fake_wv2 {

std::wstring CoString(LPWSTR s) {
  std::wstring out = s ? s : L"";
  if (s) CoTaskMemFree(s);
  return out;
}

LPWSTR NewCoString(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
  return p;
}

namespace {

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool user)
      : Object(&ICoreWebView2NavigationStartingEventArgs::kIid), uri(std::move(uri)), user(user) {}
  std::wstring uri;
  bool user;
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = NewCoString(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = user ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    *v = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel = v;
    return S_OK;
  }
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool user)
      : Object(&ICoreWebView2NewWindowRequestedEventArgs::kIid), uri(std::move(uri)), user(user) {}
  std::wstring uri;
  bool user;
  BOOL handled = FALSE;
  bool newWindowGiven = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = NewCoString(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    newWindowGiven = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    *v = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = user ? TRUE : FALSE;
    return S_OK;
  }
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  explicit MessageArgs(std::optional<std::wstring> text)
      : Object(&ICoreWebView2WebMessageReceivedEventArgs::kIid), text(std::move(text)) {}
  std::optional<std::wstring> text;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = nullptr;
    if (!text) return E_INVALIDARG;
    *out = NewCoString(*text);
    return S_OK;
  }
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(ProcessFailedKind kind) : Object(&ICoreWebView2ProcessFailedEventArgs::kIid), kind(kind) {}
  ProcessFailedKind kind;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* out) override {
    *out = kind;
    return S_OK;
  }
};

class CompletedArgs final : public Object<IUnknown> {
 public:
  CompletedArgs() : Object(nullptr) {}
};

constexpr UINT kLaterMessage = WM_APP + 1;

}  // namespace

// ---- WebView ----

WebView::WebView(Runtime& rt) : Object(&ICoreWebView2::kIid), rt(rt) {}
WebView::~WebView() = default;

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
  rt.settings->AddRef();
  *out = rt.settings;
  return S_OK;
}

HRESULT WebView::get_Source(LPWSTR* uri) {
  *uri = NewCoString(rt.source);
  return S_OK;
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  rt.navigated.emplace_back(uri);
  return S_OK;
}

HRESULT WebView::Add(Event e, IUnknown* h, EventToken* t) {
  if (!h || !t) return E_POINTER;
  h->AddRef();
  t->value = rt.nextToken++;
  rt.handlers[t->value] = {e, h};
  return S_OK;
}

HRESULT WebView::Remove(EventToken t) {
  auto it = rt.handlers.find(t.value);
  if (it == rt.handlers.end()) return E_INVALIDARG;
  it->second.second->Release();
  rt.handlers.erase(it);
  return S_OK;
}

HRESULT WebView::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h, EventToken* t) {
  return Add(Event::navigationStarting, h, t);
}
HRESULT WebView::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h, EventToken* t) {
  return Add(Event::navigationCompleted, h, t);
}
HRESULT WebView::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h, EventToken* t) {
  return Add(Event::processFailed, h, t);
}
HRESULT WebView::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h, EventToken* t) {
  return Add(Event::message, h, t);
}
HRESULT WebView::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h, EventToken* t) {
  return Add(Event::newWindow, h, t);
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  const std::wstring id = std::to_wstring(++rt.scriptsAdded);
  rt.scripts[id] = script;
  if (done) {
    done->AddRef();
    rt.Later([done, id] {
      done->Invoke(S_OK, id.c_str());
      done->Release();
    });
  }
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  rt.scripts.erase(id);
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) {
  rt.executed.emplace_back(script);
  if (done) {
    done->AddRef();
    rt.Later([done] {
      done->Invoke(S_OK, L"null");
      done->Release();
    });
  }
  return S_OK;
}

HRESULT WebView::Reload() {
  ++rt.reloads;
  return S_OK;
}

HRESULT WebView::Stop() {
  ++rt.stops;
  return S_OK;
}

// ---- Controller and environment ----

HRESULT Controller::put_IsVisible(BOOL v) {
  rt.visible = v != FALSE;
  return S_OK;
}

HRESULT Controller::put_Bounds(RECT r) {
  rt.bounds = r;
  return S_OK;
}

HRESULT Controller::put_ZoomFactor(double factor) {
  rt.zoom = factor;
  return S_OK;
}

HRESULT Controller::MoveFocus(MoveFocusReason) {
  ++rt.focusMoves;
  return S_OK;
}

HRESULT Controller::Close() {
  rt.closed = true;
  return S_OK;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
  if (rt.closed) return E_UNEXPECTED;
  rt.webview->AddRef();
  *out = rt.webview;
  return S_OK;
}

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  if (!done) return E_POINTER;
  rt.parent = parent;
  rt.closed = false;  // a new controller
  if (!rt.answer) return S_OK;
  done->AddRef();
  Runtime* r = &rt;
  rt.Later([r, done] {
    done->Invoke(r->controllerResult, SUCCEEDED(r->controllerResult) ? r->controller : nullptr);
    done->Release();
  });
  return S_OK;
}

// ---- Runtime ----

Runtime::Runtime()
    : env(new Environment(*this)), controller(new Controller(*this)), webview(new WebView(*this)),
      settings(new Settings()) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Runtime::MailboxProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"FakeWebView2Mailbox";
  RegisterClassW(&wc);  // already registered by an earlier runtime: fine
  mailbox_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
}

Runtime::~Runtime() {
  Pump();
  if (mailbox_) DestroyWindow(mailbox_);
  for (auto& [token, h] : handlers) h.second->Release();
  env->Release();
  controller->Release();
  webview->Release();
  settings->Release();
}

LRESULT CALLBACK Runtime::MailboxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  if (msg == kLaterMessage) {
    auto* self = reinterpret_cast<Runtime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    auto batch = std::move(self->later_);
    self->later_.clear();
    for (auto& fn : batch) fn();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Runtime::Later(std::function<void()> fn) {
  if (immediate || !mailbox_) {
    fn();
    return;
  }
  later_.push_back(std::move(fn));
  PostMessageW(mailbox_, kLaterMessage, 0, 0);
}

void Runtime::Pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(m.wParam));
      return;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

core::Status Runtime::CreateEnvironment(const std::wstring& folder,
                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  userDataFolder = folder;
  ++environmentsCreated;
  if (!answer) return core::Ok();
  done->AddRef();
  Later([this, done] {
    done->Invoke(envResult, SUCCEEDED(envResult) ? env : nullptr);
    done->Release();
  });
  return core::Ok();
}

template <class H, class A>
void Runtime::Invoke(H* handler, A* args) {
  ++dispatching;
  handler->Invoke(webview, args);
  --dispatching;
}

template <class H>
std::vector<H*> Runtime::HandlersOf(Event e) {
  std::vector<H*> out;
  for (auto& [token, reg] : handlers)
    if (reg.first == e) out.push_back(static_cast<H*>(reg.second));
  return out;
}

Runtime::NavigationOutcome Runtime::FireNavigationStarting(const std::wstring& uri, bool userInitiated) {
  auto* args = new NavigationStartingArgs(uri, userInitiated);
  for (auto* h : HandlersOf<ICoreWebView2NavigationStartingEventHandler>(Event::navigationStarting))
    Invoke(h, args);
  NavigationOutcome out{args->cancel != FALSE};
  args->Release();
  return out;
}

Runtime::NewWindowOutcome Runtime::FireNewWindowRequested(const std::wstring& uri, bool userInitiated) {
  auto* args = new NewWindowArgs(uri, userInitiated);
  for (auto* h : HandlersOf<ICoreWebView2NewWindowRequestedEventHandler>(Event::newWindow)) Invoke(h, args);
  NewWindowOutcome out{args->handled != FALSE, args->newWindowGiven};
  args->Release();
  return out;
}

void Runtime::FireWebMessage(const std::optional<std::wstring>& text) {
  auto* args = new MessageArgs(text);
  for (auto* h : HandlersOf<ICoreWebView2WebMessageReceivedEventHandler>(Event::message)) Invoke(h, args);
  args->Release();
}

void Runtime::FireNavigationCompleted() {
  auto* args = new CompletedArgs();
  for (auto* h : HandlersOf<ICoreWebView2NavigationCompletedEventHandler>(Event::navigationCompleted))
    Invoke(h, args);
  args->Release();
}

void Runtime::FireProcessFailed(ProcessFailedKind kind) {
  auto* args = new ProcessFailedArgs(kind);
  for (auto* h : HandlersOf<ICoreWebView2ProcessFailedEventHandler>(Event::processFailed)) Invoke(h, args);
  args->Release();
  if (kind == kBrowserProcessExited) {
    // The web view is gone with its browser: a new one starts without scripts or page.
    scripts.clear();
    source = L"about:blank";
  }
}

}  // namespace fake_wv2
