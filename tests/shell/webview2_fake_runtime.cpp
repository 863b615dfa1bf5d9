/*
 * Plays the WebView2 runtime inside the test process. The environment, controller and web view
 * given to the host note its calls in one shared Runtime, where a test reads them and sets the
 * results to answer with. Completion handlers go through Later, which queues them on a hidden
 * window, so they run from the message loop after the host's call has returned, unless Immediate
 * is set. The Fire methods act for the browser: they build an arguments object, call the handlers
 * registered for the event and hand back what those decided.
 */
#include "webview2_fake_runtime.h"

#include <cwchar>
#include <utility>

namespace fake_wv2 {

// Takes ownership: the string is freed here, so it must come from the COM allocator and not be
// used afterwards. Null gives an empty string.
std::wstring CoString(LPWSTR s) {
  std::wstring out = s ? s : L"";
  if (s) CoTaskMemFree(s);
  return out;
}

// The receiver frees the result with CoTaskMemFree. The size counts the terminator: "abc" takes 4
// characters, 8 bytes with the 2-byte wchar_t of Windows. Null when the allocation fails.
LPWSTR NewCoString(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
  return p;
}

namespace {

// Cancel is the only thing a handler can change here; FireNavigationStarting reads it once the
// handlers are done.
class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool user)
      : Object(&ICoreWebView2NavigationStartingEventArgs::kIid), Uri(std::move(uri)), User(user) {}
  std::wstring Uri;
  bool User;
  BOOL Cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = NewCoString(Uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = User ? TRUE : FALSE;
    return S_OK;
  }
  // Members that are not played return E_NOTIMPL and leave the output untouched, so a host that
  // starts to depend on them gets an error.
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    *v = Cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    Cancel = v;
    return S_OK;
  }
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::wstring uri, bool user)
      : Object(&ICoreWebView2NewWindowRequestedEventArgs::kIid), Uri(std::move(uri)), User(user) {}
  std::wstring Uri;
  bool User;
  BOOL Handled = FALSE;
  bool NewWindowGiven = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = NewCoString(Uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    // Only the fact is noted; the pointer is neither kept nor referenced.
    NewWindowGiven = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    Handled = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    *v = Handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    *v = User ? TRUE : FALSE;
    return S_OK;
  }
};

// An empty optional stands for a page message that is not a string. That differs from an empty
// string, which is delivered with S_OK.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  explicit MessageArgs(std::optional<std::wstring> text)
      : Object(&ICoreWebView2WebMessageReceivedEventArgs::kIid), Text(std::move(text)) {}
  std::optional<std::wstring> Text;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = nullptr;
    if (!Text) return E_INVALIDARG;
    *out = NewCoString(*Text);
    return S_OK;
  }
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(ProcessFailedKind kind) : Object(&ICoreWebView2ProcessFailedEventArgs::kIid), Kind(kind) {}
  ProcessFailedKind Kind;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* out) override {
    *out = Kind;
    return S_OK;
  }
};

// Carries no details of the navigation, so a handler can learn only that it completed.
class CompletedArgs final : public Object<IUnknown> {
 public:
  CompletedArgs() : Object(nullptr) {}
};

// Messages from WM_APP up are free for an application's own use, so this cannot collide with a
// system message.
constexpr UINT kLaterMessage = WM_APP + 1;

}  // namespace

// ---- WebView ----

WebView::WebView(Runtime& rt) : Object(&ICoreWebView2::kIid), Rt(rt) {}
WebView::~WebView() = default;

// As COM requires for an output pointer, the caller receives a reference of its own and must
// release it.
HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
  Rt.Prefs->AddRef();
  *out = Rt.Prefs;
  return S_OK;
}

HRESULT WebView::get_Source(LPWSTR* uri) {
  *uri = NewCoString(Rt.Source);
  return S_OK;
}

// Only recorded: no event follows and Source stays as it was, so a test fires the navigation
// events itself.
HRESULT WebView::Navigate(LPCWSTR uri) {
  Rt.Navigated.emplace_back(uri);
  return S_OK;
}

// Each registration holds a reference and gets a fresh token, so the same handler added twice is
// called twice and has to be removed twice.
HRESULT WebView::Add(Event e, IUnknown* h, EventToken* t) {
  if (!h || !t) return E_POINTER;
  h->AddRef();
  t->Value = Rt.NextToken++;
  // The handler is stored as a bare IUnknown; HandlersOf casts it back by this event tag, so each
  // add_ method must pass the tag that fits its handler type.
  Rt.Handlers[t->Value] = {e, h};
  return S_OK;
}

// A token that was already removed is not found and yields E_INVALIDARG, so its handler is not
// released twice.
HRESULT WebView::Remove(EventToken t) {
  auto it = Rt.Handlers.find(t.Value);
  if (it == Rt.Handlers.end()) return E_INVALIDARG;
  it->second.second->Release();
  Rt.Handlers.erase(it);
  return S_OK;
}

HRESULT WebView::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h, EventToken* t) {
  return Add(Event::NavigationStarting, h, t);
}
HRESULT WebView::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h, EventToken* t) {
  return Add(Event::NavigationCompleted, h, t);
}
HRESULT WebView::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h, EventToken* t) {
  return Add(Event::ProcessFailed, h, t);
}
HRESULT WebView::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h, EventToken* t) {
  return Add(Event::Message, h, t);
}
HRESULT WebView::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h, EventToken* t) {
  return Add(Event::NewWindow, h, t);
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  // Identifiers count up from "1". The script is in place at once, while its identifier reaches
  // the host only through the handler.
  const std::wstring id = std::to_wstring(++Rt.ScriptsAdded);
  Rt.Scripts[id] = script;
  if (done) {
    // The host may drop its own reference as soon as this call returns; this one keeps the handler
    // alive until the queued answer has run.
    done->AddRef();
    Rt.Later([done, id] {
      done->Invoke(S_OK, id.c_str());
      done->Release();
    });
  }
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  Rt.Scripts.erase(id);
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) {
  Rt.Executed.emplace_back(script);
  if (done) {
    done->AddRef();
    Rt.Later([done] {
      // The script is not run; the answer is the JSON text null whatever the script was.
      done->Invoke(S_OK, L"null");
      done->Release();
    });
  }
  return S_OK;
}

HRESULT WebView::Reload() {
  ++Rt.Reloads;
  return S_OK;
}

HRESULT WebView::Stop() {
  ++Rt.Stops;
  return S_OK;
}

// ---- Controller and environment ----

HRESULT Controller::put_IsVisible(BOOL v) {
  Rt.Visible = v != FALSE;
  return S_OK;
}

HRESULT Controller::put_Bounds(RECT r) {
  Rt.Bounds = r;
  return S_OK;
}

HRESULT Controller::put_ZoomFactor(double factor) {
  Rt.Zoom = factor;
  return S_OK;
}

HRESULT Controller::MoveFocus(MoveFocusReason) {
  ++Rt.FocusMoves;
  return S_OK;
}

// From here on get_CoreWebView2 fails, until the environment is asked for another controller.
HRESULT Controller::Close() {
  Rt.Closed = true;
  return S_OK;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
  if (Rt.Closed) return E_UNEXPECTED;
  Rt.Webview->AddRef();
  *out = Rt.Webview;
  return S_OK;
}

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  if (!done) return E_POINTER;
  Rt.Parent = parent;
  Rt.Closed = false;  // a new controller
  // Without Answer the request succeeds but the handler is never called, as with a runtime that
  // hangs.
  if (!Rt.Answer) return S_OK;
  done->AddRef();
  Runtime* r = &Rt;
  Rt.Later([r, done] {
    // ControllerResult is read when the answer runs, so a test can still change it after the
    // request. A failure comes with a null controller.
    done->Invoke(r->ControllerResult, SUCCEEDED(r->ControllerResult) ? r->Ctl : nullptr);
    done->Release();
  });
  return S_OK;
}

// ---- Runtime ----

Runtime::Runtime()
    : Env(new Environment(*this)), Ctl(new Controller(*this)), Webview(new WebView(*this)),
      Prefs(new Settings()) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Runtime::MailboxProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"FakeWebView2Mailbox";
  RegisterClassW(&wc);  // already registered by an earlier runtime: fine
  // A message-only window is never shown but receives posted messages; the last argument hands
  // this object to MailboxProc.
  mailbox_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
}

Runtime::~Runtime() {
  // Queued answers run first, because they hold handler references and use the objects released
  // below.
  Pump();
  if (mailbox_) DestroyWindow(mailbox_);
  for (auto& [token, h] : Handlers) h.second->Release();
  Env->Release();
  Ctl->Release();
  Webview->Release();
  Prefs->Release();
}

LRESULT CALLBACK Runtime::MailboxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE)
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  if (msg == kLaterMessage) {
    auto* self = reinterpret_cast<Runtime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // The list is moved out before it runs, so an answer that calls Later adds to a new list and
    // not to the one being walked. Three answers queued together post three messages: the first
    // runs all three, the other two find nothing.
    auto batch = std::move(self->later_);
    self->later_.clear();
    for (auto& fn : batch) fn();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Runtime::Later(std::function<void()> fn) {
  // An immediate answer arrives before the host's call has returned, which tests that order as
  // well.
  if (Immediate || !mailbox_) {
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
      // The quit message is posted again so that an outer message loop still sees it.
      PostQuitMessage(static_cast<int>(m.wParam));
      return;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

core::Status Runtime::CreateEnvironment(const std::wstring& folder,
                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  UserDataFolder = folder;
  ++EnvironmentsCreated;
  if (!Answer) return core::Ok();
  done->AddRef();
  // A failed EnvResult reaches the host through the handler, while the call itself still returns
  // Ok.
  Later([this, done] {
    done->Invoke(EnvResult, SUCCEEDED(EnvResult) ? Env : nullptr);
    done->Release();
  });
  return core::Ok();
}

template <class H, class A>
void Runtime::Invoke(H* handler, A* args) {
  // A count rather than a flag, so it stays above zero when a handler sets off another event.
  ++Dispatching;
  handler->Invoke(Webview, args);
  --Dispatching;
}

template <class H>
std::vector<H*> Runtime::HandlersOf(Event e) {
  // Works on a copy, so a handler can add or remove registrations without disturbing the loop; one
  // added meanwhile is not called for this event.
  std::vector<H*> out;
  for (auto& [token, reg] : Handlers)
    if (reg.first == e) out.push_back(static_cast<H*>(reg.second));
  return out;
}

Runtime::NavigationOutcome Runtime::FireNavigationStarting(const std::wstring& uri, bool userInitiated) {
  auto* args = new NavigationStartingArgs(uri, userInitiated);
  for (auto* h : HandlersOf<ICoreWebView2NavigationStartingEventHandler>(Event::NavigationStarting))
    Invoke(h, args);
  // Read before Release, which may destroy the arguments.
  NavigationOutcome out{args->Cancel != FALSE};
  args->Release();
  return out;
}

Runtime::NewWindowOutcome Runtime::FireNewWindowRequested(const std::wstring& uri, bool userInitiated) {
  auto* args = new NewWindowArgs(uri, userInitiated);
  for (auto* h : HandlersOf<ICoreWebView2NewWindowRequestedEventHandler>(Event::NewWindow)) Invoke(h, args);
  NewWindowOutcome out{args->Handled != FALSE, args->NewWindowGiven};
  args->Release();
  return out;
}

void Runtime::FireWebMessage(const std::optional<std::wstring>& text) {
  auto* args = new MessageArgs(text);
  for (auto* h : HandlersOf<ICoreWebView2WebMessageReceivedEventHandler>(Event::Message)) Invoke(h, args);
  args->Release();
}

void Runtime::FireNavigationCompleted() {
  auto* args = new CompletedArgs();
  for (auto* h : HandlersOf<ICoreWebView2NavigationCompletedEventHandler>(Event::NavigationCompleted))
    Invoke(h, args);
  args->Release();
}

void Runtime::FireProcessFailed(ProcessFailedKind kind) {
  auto* args = new ProcessFailedArgs(kind);
  for (auto* h : HandlersOf<ICoreWebView2ProcessFailedEventHandler>(Event::ProcessFailed)) Invoke(h, args);
  args->Release();
  // Only the loss of the browser process wipes this state, and only after the handlers have run,
  // so they still find the old scripts.
  if (kind == KBrowserProcessExited) {
    // The web view is gone with its browser: a new one starts without scripts or page.
    Scripts.clear();
    Source = L"about:blank";
  }
}

}  // namespace fake_wv2
