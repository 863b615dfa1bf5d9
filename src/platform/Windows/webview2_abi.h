// The few WebView2 COM interfaces the web-view host uses, declared here because the SDK's header
// and loader are not available to this build.
//
// Each interface derives from IUnknown and lists its methods in vtable order, so a declaration
// must name every slot up to the last one called; later slots are left out. Slots the host never
// calls keep their position with loose parameter types (IUnknown* for handlers and objects of
// interfaces not declared here). Interface identifiers are those of released runtimes; a test pins
// every identifier and slot to the SDK's own header.
//
// Ownership, as the runtime defines it: [out] strings (LPWSTR*) are allocated with CoTaskMemAlloc
// and freed by the caller with CoTaskMemFree; strings handed to a handler's Invoke belong to the
// runtime (copy, do not free); objects handed to Invoke are borrowed (AddRef to keep one).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace platform::wv2 {

// Names a registration made by an add_ method; remove_ takes it by value.
struct EventToken {
  // The token is this one 64-bit value and nothing else: add_ writes it through a pointer and
  // remove_ receives it by value, so another field here would change what both sides read.
  std::int64_t Value = 0;
};

// All enums of the API are 32 bits wide.
enum MoveFocusReason : std::int32_t { KMoveFocusProgrammatic = 0, KMoveFocusNext = 1, KMoveFocusPrevious = 2 };

// What failed. The browser process gone closes the web view (it must be created again); a render
// process gone leaves a blank page (reload); an unresponsive one is reported again and again while
// the page is busy; the others are helpers the runtime starts again by itself. Later releases may
// add kinds: any other value is a helper as well.
enum ProcessFailedKind : std::int32_t {
  // The values are the runtime's own numbers, written through get_ProcessFailedKind, so they
  // cannot be renumbered. The fixed underlying type lets the enum hold a number with no name here,
  // such as 10, so a switch over it needs a default branch.
  KBrowserProcessExited = 0,
  KRenderProcessExited = 1,
  KRenderProcessUnresponsive = 2,
  // Not matched by a test for KRenderProcessExited: by the rule above it counts among the helpers,
  // so it calls for no reload.
  KFrameRenderProcessExited = 3,
  KUtilityProcessExited = 4,
  KSandboxHelperProcessExited = 5,
  KGpuProcessExited = 6,
  KPpapiPluginProcessExited = 7,
  KPpapiBrokerProcessExited = 8,
  KUnknownProcessExited = 9,
};

// The export of the runtime's client DLL that creates an environment (the public loader DLL
// calls it too). Arguments: always true; runtime type (0 installed, 1 fixed version); user-data
// folder or null; environment options or null; the completion handler.
inline constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";
// CreateEnvironmentFn takes this type instead of an integer, so a bare 0 or 1 does not compile in
// its place.
enum RuntimeType : std::int32_t { KRuntimeInstalled = 0, KRuntimeFixedVersion = 1 };

// The handlers below name several of these in Invoke before their definitions appear; a pointer
// parameter needs no more than the declaration.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

// ---- Handlers the host implements (slot 3: Invoke) ----

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // A static member takes no room in the object and no slot in the vtable, so the layout stays
  // that of a plain COM interface. The host's QueryInterface has to answer to this identifier and
  // to that of IUnknown.
  static constexpr GUID kIid{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  // QueryInterface, AddRef and Release fill slots 0 to 2, which makes Invoke slot 3. Check
  // errorCode before using env. STDMETHODCALLTYPE is part of the contract: on 32-bit x86 the
  // callee removes the arguments, and a mismatch would corrupt the stack.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* env) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID kIid{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  // The controller is what the host has to keep for the life of the web view. It is borrowed here,
  // so without an AddRef the stored pointer may be dead once Invoke returns.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  static constexpr GUID kIid{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  // The message itself is read from args, as a string or as JSON. What is needed later has to be
  // taken out before returning, or args kept with an AddRef.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr GUID kIid{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  // The decision has to be made inside this call: put_Cancel(TRUE) on args counts only until
  // Invoke returns, so a check that finishes later comes too late to stop the navigation.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// The host reads nothing from the completed navigation's arguments.
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  static constexpr GUID kIid{0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
  // An IUnknown pointer is passed exactly as a pointer to the real arguments interface would be,
  // so the call still matches. To tell a failed load from a good one, that interface would have to
  // be declared first.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr GUID kIid{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  // Without an answer through args the runtime opens a window of its own; put_Handled(TRUE) before
  // returning prevents that.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  static constexpr GUID kIid{0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  // The kind of failure comes from args and decides what to do: create the web view again, reload,
  // or leave it to the runtime.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  static constexpr GUID kIid{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  // The id is what RemoveScriptToExecuteOnDocumentCreated takes later, so a host that wants to
  // remove the script has to copy the string here.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  static constexpr GUID kIid{0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
  // The result is JSON text, not the bare value: a script that yields the string ok arrives as
  // "ok" with its quotes, four characters, and one that yields undefined arrives as null.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR resultAsJson) = 0;
};

// ---- Objects of the runtime ----

struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID kIid{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  // Only starts the work: a success code means the request was accepted, and the controller or the
  // error comes later through the handler. The handler is called on the same thread from its
  // message loop, so a thread that blocks here waiting for it would wait forever.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;                     // 3
  // Holds its place even if uncalled. Without it get_BrowserVersionString would move from slot 5
  // to slot 4, and a 64-bit build would fetch its address at byte 32 of the vtable instead of 40,
  // calling this method with the wrong arguments.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers, IUnknown** response) = 0;          // 4
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;                                // 5
  // Keep the token written here: it is the only thing remove_ accepts to end the registration.
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown* handler, EventToken* token) = 0;    // 6
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken token) = 0;                     // 7
};

struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID kIid{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  // BOOL is a 32-bit int, not a C++ bool. The runtime writes four bytes through the pointer, so
  // passing the address of a one-byte bool would overwrite its neighbours.
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;                                  // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;                                   // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                                      // 5
  // The rectangle holds edges, not a size, in the client area of the parent window: {10, 20, 810,
  // 620} is 800 by 600 at (10, 20). The web view does not follow its parent's size, so the host
  // sets this again on each resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                                       // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;                                // 7
  // A factor, not a percentage: 1.0 is normal size and 1.5 is 150%.
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;                                 // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventToken* token) = 0;  // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken token) = 0;                   // 10
  // Changes both in one step, so the page is not shown at the new size with the old zoom, as it
  // could be between put_Bounds and put_ZoomFactor.
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;           // 11
  // Next and Previous are for tabbing into the page from the host's own controls, forwards or
  // backwards; Programmatic is for a focus change that did not come from tabbing.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;                             // 12
  // With the handler typed as IUnknown the compiler accepts any COM object here. The runtime would
  // still call slot 3 with this event's arguments, so declare the proper handler interface before
  // using such a slot.
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventToken* token) = 0; // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken token) = 0;                  // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventToken* token) = 0;           // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken token) = 0;                            // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventToken* token) = 0;          // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken token) = 0;                           // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventToken* token) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken token) = 0;               // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                                // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                                 // 22
  // To be called when the window moves, as on WM_MOVE: a move leaves the bounds unchanged, and
  // without the call popups of the page, such as drop-down lists, can open at the old place.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;                           // 23
  // Ends the web view whatever references remain. It does not replace Release: the pointers held
  // still have to be released, but calls through them can no longer reach a working page.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                                       // 24
  // The returned pointer carries a reference that the caller has to release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;                     // 25
};

struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID kIid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  // The settings come in get and put pairs, so pair i, counted from 0, has slots 3 + 2i and 4 +
  // 2i. AreDevToolsEnabled is pair 4 and so has slots 11 and 12.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) = 0;                 // 3
  // Concerns the page's own scripts from the next navigation on; ExecuteScript still runs when
  // this is off.
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) = 0;                  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) = 0;             // 5
  // Turning this off cuts messages both ways: the page's no longer raise WebMessageReceived, and
  // the PostWebMessage calls fail.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) = 0;              // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) = 0;  // 7
  // When off, alert, confirm and prompt show no dialog of the runtime, and ScriptDialogOpening is
  // raised instead.
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) = 0;              // 11
  // Governs how the user opens the tools, by menu or shortcut; CallDevToolsProtocolMethod does not
  // depend on it.
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) = 0;               // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) = 0;   // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) = 0;    // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) = 0;           // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) = 0;            // 16
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) = 0;            // 17
  // Stops zooming by the user with Ctrl and the wheel or keys; the host can still call
  // put_ZoomFactor.
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) = 0;             // 18
};

struct ICoreWebView2 : IUnknown {
  static constexpr GUID kIid{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;                      // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                                             // 4
  // Returns before the page has loaded, so success here says nothing about the load;
  // NavigationCompleted reports its end. The address needs its scheme: a bare host name is
  // refused.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                                               // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;                                      // 6
  // Register before the first Navigate, or that navigation can pass without the handler seeing it.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventToken* token) = 0;                           // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;                         // 8
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, EventToken* token) = 0;           // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken token) = 0;                            // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, EventToken* token) = 0;            // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken token) = 0;                             // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, EventToken* token) = 0;           // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken token) = 0;                            // 14
  // Raised for loads that failed as well as for those that succeeded, so the event alone does not
  // prove that the page is there.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                            EventToken* token) = 0;                          // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;                       // 16
  // Child frames report here; add_NavigationStarting covers the main frame, so a rule that cancels
  // navigations there does not reach the frames.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* handler, EventToken* token) = 0;  // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken token) = 0;                   // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler, EventToken* token) = 0; // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken token) = 0;                  // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, EventToken* token) = 0;      // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken token) = 0;                       // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, EventToken* token) = 0;      // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken token) = 0;                       // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventToken* token) = 0;                                // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;                             // 26
  // The script runs in every document created afterwards, before the page's own scripts, but not
  // in the one already open. Registration is asynchronous: wait for the handler before calling
  // Navigate if the first page needs the script.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;        // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;                 // 28
  // Runs once in the current document, and what it sets up is lost with the next navigation; a
  // script needed on each page belongs in AddScriptToExecuteOnDocumentCreated.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;  // 29
  // The format is an enum of the API not declared here; a 32-bit integer is passed the same way.
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(std::int32_t format, IStream* stream, IUnknown* handler) = 0;  // 30
  // The way back from KRenderProcessExited, where the web view itself survives; after
  // KBrowserProcessExited it is of no use.
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                                            // 31
  // The text has to be valid JSON and reaches the page parsed: {"a":1} arrives as an object here,
  // but as a string of seven characters through PostWebMessageAsString.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;                                  // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;                                // 33
  // Raised for what the page sends with window.chrome.webview.postMessage, provided that
  // IsWebMessageEnabled is on.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventToken* token) = 0;                           // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;                        // 35
  // Parameters are a JSON object even when the method has none, in which case pass {}.
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR paramsJson,
                                                               IUnknown* handler) = 0;                       // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;                                   // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* v) = 0;                                              // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* v) = 0;                                           // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                                            // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                                         // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event, IUnknown** receiver) = 0;  // 42
  // Ends navigations and pending downloads of resources, but not scripts already running in the
  // page.
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                              // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventToken* token) = 0;                           // 44
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;                        // 45
};

// ---- Event arguments ----

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  static constexpr GUID kIid{0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  // The address of the document that posted the message, which may no longer be the one the host
  // navigated to; compare it before acting on the message.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                // 3
  // Works for whatever value was posted, in JSON form, so a posted string keeps its quotes and
  // escapes; TryGetWebMessageAsString gives the plain text.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;     // 4
  // Fails when the page posted something other than a string.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;  // 5
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  static constexpr GUID kIid{0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                   // 3
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) = 0;           // 4
  // A redirect raises the event again with the new address, so a check of get_Uri sees the target
  // of each hop and not just the first.
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) = 0;              // 5
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown** headers) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;               // 7
  // TRUE drops the navigation and leaves the current page in place.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;                // 8
};

// Reached through the handler's argument only; the identifier is declared for completeness.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  static constexpr GUID kIid{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                      // 3
  // Gives the runtime a web view of the host to open the content in; it must not have been
  // navigated before.
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;     // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;    // 5
  // TRUE with no window set means that no window appears; a host can then open the address from
  // get_Uri in its own way.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;                 // 6
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;                // 7
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) = 0;              // 8
};

// As above: reached through the handler's argument only.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  static constexpr GUID kIid{0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
  // Pass a ProcessFailedKind variable, whose 32 bits are what the runtime writes, and check the
  // HRESULT before reading it: a zero left from initialization would read as
  // KBrowserProcessExited.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;  // 3
};

using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool, RuntimeType, PCWSTR userDataFolder,
                                                         IUnknown* options,
                                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

}  // namespace platform::wv2
