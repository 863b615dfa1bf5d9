// A stand-in for the WebView2 runtime, which does not run under Wine: COM objects implementing
// the interfaces of platform/Windows/webview2_abi.h. The methods the host calls do their work and
// record it; every other one answers E_NOTIMPL. The test acts as the page and the engine through
// the Fire* functions. Completions arrive as the runtime's do, through the thread's messages (or
// at once, when `immediate` is set).
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/Windows/webview2_abi.h"

namespace fake_wv2 {

using namespace platform::wv2;

std::wstring CoString(LPWSTR s);  // copies and frees a string of the task allocator
LPWSTR NewCoString(const std::wstring& s);

// IUnknown for one interface; iid is null for interfaces only ever reached by their type.
template <class I>
class Object : public I {
 public:
  explicit Object(const GUID* iid) : iid_(iid) {}
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (RefuseQueries) return E_NOINTERFACE;
    if (IsEqualIID(riid, IID_IUnknown) || (iid_ && IsEqualIID(riid, *iid_))) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++Refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long n = --Refs;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  long Refs = 1;
  bool RefuseQueries = false;  // an object that is not what the declaration says

 private:
  const GUID* iid_;
};

class Runtime;

// The events the host listens to.
enum class Event { NavigationStarting, NavigationCompleted, NewWindow, Message, ProcessFailed };

class Settings final : public Object<ICoreWebView2Settings> {
 public:
  Settings() : Object(&ICoreWebView2Settings::kIid) {}
  std::optional<BOOL> DevTools, ContextMenus, StatusBar, ZoomControl;
  HRESULT PutResult = S_OK;

  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return Put(StatusBar, v); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return Put(DevTools, v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return Put(ContextMenus, v); }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return Put(ZoomControl, v); }

 private:
  HRESULT Put(std::optional<BOOL>& field, BOOL v) {
    if (FAILED(PutResult)) return PutResult;
    field = v;
    return S_OK;
  }
};

class WebView final : public Object<ICoreWebView2> {
 public:
  explicit WebView(Runtime& rt);
  ~WebView() override;
  Runtime& Rt;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken t) override { return Remove(t); }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken t) override { return Remove(t); }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken t) override { return Remove(t); }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE CapturePreview(std::int32_t, IStream*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken t) override { return Remove(t); }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h, EventToken* t) override;
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken t) override { return Remove(t); }

 private:
  HRESULT Add(Event e, IUnknown* h, EventToken* t);
  HRESULT Remove(EventToken t);
};

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  explicit Controller(Runtime& rt) : Object(&ICoreWebView2Controller::kIid), Rt(rt) {}
  Runtime& Rt;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override;
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) override;
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  explicit Environment(Runtime& rt) : Object(&ICoreWebView2Environment::kIid), Rt(rt) {}
  Runtime& Rt;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR, IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken) override { return E_NOTIMPL; }
};

// The whole runtime of one test: its objects, what the host asked of them, and the engine's side.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The factory the host is given: records the folder and answers with envResult.
  core::Status CreateEnvironment(const std::wstring& userDataFolder,
                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

  // ---- settings of the fake ----
  bool Immediate = false;      // completions inside the call instead of through messages
  bool Answer = true;          // false: creation completions never arrive
  HRESULT EnvResult = S_OK;
  HRESULT ControllerResult = S_OK;

  // ---- the objects (one reference each, held by the runtime) ----
  Environment* Env;
  Controller* Ctl;
  WebView* Webview;
  Settings* Prefs;

  // ---- what the host did ----
  int EnvironmentsCreated = 0;
  std::wstring UserDataFolder;
  HWND Parent = nullptr;
  std::optional<RECT> Bounds;
  std::optional<double> Zoom;
  bool Visible = false;
  int FocusMoves = 0;
  bool Closed = false;  // the controller was closed
  std::map<std::wstring, std::wstring> Scripts;  // added start scripts by id, removals taken out
  int ScriptsAdded = 0;
  std::vector<std::wstring> Executed;
  std::vector<std::wstring> Navigated;
  int Reloads = 0;
  int Stops = 0;
  std::wstring Source = L"about:blank";
  // Registered event handlers, not yet removed, by token.
  std::map<std::int64_t, std::pair<Event, IUnknown*>> Handlers;
  std::int64_t NextToken = 1;

  // ---- the engine's side; each returns what the host set on the arguments ----
  // > 0 while a Fire* function is inside the host's handler, as the runtime's event is.
  int Dispatching = 0;
  struct NavigationOutcome {
    bool Cancelled = false;
  };
  NavigationOutcome FireNavigationStarting(const std::wstring& uri, bool userInitiated);
  struct NewWindowOutcome {
    bool Handled = false;
    bool NewWindowGiven = false;
  };
  NewWindowOutcome FireNewWindowRequested(const std::wstring& uri, bool userInitiated);
  void FireWebMessage(const std::optional<std::wstring>& text);  // nullopt: not a string
  void FireNavigationCompleted();
  void FireProcessFailed(ProcessFailedKind kind);  // the browser's: the web view forgets its scripts

  // Runs the thread's pending messages (deferred completions, the host's posts).
  static void Pump();

  // Delivers fn through a message of the thread (or at once when immediate).
  void Later(std::function<void()> fn);

 private:
  template <class H>
  std::vector<H*> HandlersOf(Event e);
  template <class H, class A>
  void Invoke(H* handler, A* args);
  HWND mailbox_ = nullptr;
  std::vector<std::function<void()>> later_;
  static LRESULT CALLBACK MailboxProc(HWND, UINT, WPARAM, LPARAM);
};

}  // namespace fake_wv2
