// Every interface identifier and every method slot of the web-view host's own WebView2
// declarations, against the values of Microsoft's WebView2.h (SDK 1.0.1020.30 and later, read in a
// public index of NuGet package contents). The rows below are the SDK's, written out by hand: a
// wrong identifier or a method out of place is a call into the wrong function of the runtime,
// which the fake runtime (built from these same declarations) cannot notice.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Windows/webview2_abi.h"

namespace {

using namespace platform::wv2;

// The vtable index of a virtual member function, from its pointer-to-member (the Itanium C++ ABI
// GCC and Clang use for MinGW: the pointer field holds 1 + the byte offset in the vtable).
template <class C, class F>
int SlotOf(F C::*method) {
  // In this ABI a pointer to a member function is two machine words: Ptr first, then Adj, the
  // adjustment of the object pointer. The memcpy below lays the raw bytes over these fields, so
  // their order and sizes must stay as they are.
  struct Rep {
    std::uintptr_t Ptr;
    std::ptrdiff_t Adj;
  };
  // Stops the build on a compiler with another layout, such as MSVC, where a pointer to a member
  // function of a simple class is a single word and the arithmetic below would have no meaning.
  static_assert(sizeof(method) == sizeof(Rep));
  Rep r;
  // C++ has no cast from a pointer-to-member to an integer, so the bits are copied out instead.
  std::memcpy(&r, &method, sizeof r);
  // For a plain function Ptr is the code address, which is even, so a clear low bit means there is
  // no vtable entry. No row expects -1, so a method that lost its virtual fails under its own
  // name.
  if ((r.Ptr & 1) == 0) return -1;  // not virtual
  // For Navigate in a 64-bit build the entry lies at byte 40, so Ptr is 41 and (41 - 1) / 8 gives
  // slot 5. In a 32-bit build it lies at byte 20, Ptr is 21 and (21 - 1) / 4 gives 5 again, so the
  // table holds for both.
  return static_cast<int>((r.Ptr - 1) / sizeof(void*));
}

// Turns the written form of an identifier into a GUID for comparison. A mistyped row is reported
// here with its text, apart from the mismatch it causes in the caller.
GUID Parse(const char* text) {
  GUID g{};
  // IIDFromString takes only the braced form, 38 characters, while the rows carry the bare 36.
  const std::string braced = std::string("{") + text + "}";
  // Widening character by character is enough because identifiers are plain ASCII: hex digits,
  // hyphens and braces.
  std::wstring w(braced.begin(), braced.end());
  // This has to be an EXPECT: the ASSERT macros return without a value, which does not compile in
  // a function that returns a GUID.
  EXPECT_EQ(IIDFromString(w.c_str(), &g), S_OK) << text;
  return g;
}

// COM finds an interface by its identifier alone, so one wrong digit makes QueryInterface refuse
// an object that does support the interface. A new interface in the declarations needs a row here,
// as nothing else in this test would notice that it is absent.
TEST(WebView2Abi, InterfaceIdsAreTheSdks) {
  struct Row {
    const char* Name;
    GUID Declared;
    const char* Sdk;
  };
  // Handler interfaces stand beside those of the runtime because the host implements them itself:
  // there it is the host's object that has to recognise the identifier when asked for it.
  const Row rows[] = {
      {"ICoreWebView2", ICoreWebView2::kIid, "76ECEACB-0462-4D94-AC83-423A6793775E"},
      {"ICoreWebView2Environment", ICoreWebView2Environment::kIid, "B96D755E-0319-4E92-A296-23436F46A1FC"},
      {"ICoreWebView2Controller", ICoreWebView2Controller::kIid, "4D00C0D1-9434-4EB6-8078-8697A560334F"},
      {"ICoreWebView2Settings", ICoreWebView2Settings::kIid, "E562E4F0-D7FA-43AC-8D71-C05150499F00"},
      {"ICoreWebView2WebMessageReceivedEventArgs", ICoreWebView2WebMessageReceivedEventArgs::kIid,
       "0F99A40C-E962-4207-9E92-E3D542EFF849"},
      {"ICoreWebView2NavigationStartingEventArgs", ICoreWebView2NavigationStartingEventArgs::kIid,
       "5B495469-E119-438A-9B18-7604F25F2E49"},
      {"ICoreWebView2NewWindowRequestedEventArgs", ICoreWebView2NewWindowRequestedEventArgs::kIid,
       "34ACB11C-FC37-4418-9132-F9C21D1EAFB9"},
      {"ICoreWebView2ProcessFailedEventArgs", ICoreWebView2ProcessFailedEventArgs::kIid,
       "8155A9A4-1474-4A86-8CAE-151B0FA6B8CA"},
      {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler",
       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid, "4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D"},
      {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler",
       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::kIid, "6C4819F3-C9B7-4260-8127-C9F5BDE7F68C"},
      {"ICoreWebView2WebMessageReceivedEventHandler", ICoreWebView2WebMessageReceivedEventHandler::kIid,
       "57213F19-00E6-49FA-8E07-898EA01ECBD2"},
      {"ICoreWebView2NavigationStartingEventHandler", ICoreWebView2NavigationStartingEventHandler::kIid,
       "9ADBE429-F36D-432B-9DDC-F8881FBD76E3"},
      {"ICoreWebView2NavigationCompletedEventHandler", ICoreWebView2NavigationCompletedEventHandler::kIid,
       "D33A35BF-1C49-4F98-93AB-006E0533FE1C"},
      {"ICoreWebView2NewWindowRequestedEventHandler", ICoreWebView2NewWindowRequestedEventHandler::kIid,
       "D4C185FE-C81C-4989-97AF-2D3FA7AB5651"},
      {"ICoreWebView2ProcessFailedEventHandler", ICoreWebView2ProcessFailedEventHandler::kIid,
       "79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1"},
      {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler",
       ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::kIid, "B99369F3-9B11-47B5-BC6F-8E7895FCEA17"},
      {"ICoreWebView2ExecuteScriptCompletedHandler", ICoreWebView2ExecuteScriptCompletedHandler::kIid,
       "49511172-CC67-4BCA-9923-137112F4C4CC"},
  };
  // EXPECT rather than ASSERT, so that one run lists every identifier that differs, each by name.
  for (const auto& r : rows) EXPECT_TRUE(IsEqualIID(r.Declared, Parse(r.Sdk))) << r.Name;
}

// Builds a row from an interface, a method and the expected index; the printed name comes from the
// same tokens as the pointer, so the two cannot drift apart. It expands to the Slot type declared
// inside the test below and works only for methods that are not overloaded, because SlotOf must
// deduce the type of &I::M.
#define SLOT(I, M, n) Slot{#I "::" #M, SlotOf(&I::M), n}

// A COM call goes through an index into the vtable, and that index follows from nothing but the
// order of declaration. QueryInterface, AddRef and Release take slots 0 to 2, so the first method
// of each interface's own is at 3. Moving, adding or dropping a declaration shifts all that follow
// it in the same interface.
TEST(WebView2Abi, EveryMethodSitsInTheSdksSlot) {
  // Declared is what the compiler laid out from the header, Sdk the number written by hand; the
  // second must never be derived from the first, or the test would compare the header with itself.
  struct Slot {
    const char* Method;
    int Declared;
    int Sdk;
  };
  // Neighbours often share a signature, so a swapped pair still compiles and only the number gives
  // it away. The order is not uniform either: in the settings each getter comes before its setter,
  // while in the new-window arguments put_NewWindow (4) and put_Handled (6) come before their
  // getters (5 and 7). QueryInterface is cast to one exact signature, so that SlotOf has a single
  // candidate even where the Windows headers add a template overload.
  const Slot slots[] = {
      Slot{"IUnknown::QueryInterface",
           SlotOf(static_cast<HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**)>(&IUnknown::QueryInterface)), 0},
      SLOT(ICoreWebView2, AddRef, 1), SLOT(ICoreWebView2, Release, 2),
      SLOT(ICoreWebView2, get_Settings, 3), SLOT(ICoreWebView2, get_Source, 4), SLOT(ICoreWebView2, Navigate, 5),
      SLOT(ICoreWebView2, NavigateToString, 6), SLOT(ICoreWebView2, add_NavigationStarting, 7),
      SLOT(ICoreWebView2, remove_NavigationStarting, 8), SLOT(ICoreWebView2, add_ContentLoading, 9),
      SLOT(ICoreWebView2, remove_ContentLoading, 10), SLOT(ICoreWebView2, add_SourceChanged, 11),
      SLOT(ICoreWebView2, remove_SourceChanged, 12), SLOT(ICoreWebView2, add_HistoryChanged, 13),
      SLOT(ICoreWebView2, remove_HistoryChanged, 14), SLOT(ICoreWebView2, add_NavigationCompleted, 15),
      SLOT(ICoreWebView2, remove_NavigationCompleted, 16), SLOT(ICoreWebView2, add_FrameNavigationStarting, 17),
      SLOT(ICoreWebView2, remove_FrameNavigationStarting, 18), SLOT(ICoreWebView2, add_FrameNavigationCompleted, 19),
      SLOT(ICoreWebView2, remove_FrameNavigationCompleted, 20), SLOT(ICoreWebView2, add_ScriptDialogOpening, 21),
      SLOT(ICoreWebView2, remove_ScriptDialogOpening, 22), SLOT(ICoreWebView2, add_PermissionRequested, 23),
      SLOT(ICoreWebView2, remove_PermissionRequested, 24), SLOT(ICoreWebView2, add_ProcessFailed, 25),
      SLOT(ICoreWebView2, remove_ProcessFailed, 26), SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
      SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated, 28), SLOT(ICoreWebView2, ExecuteScript, 29),
      SLOT(ICoreWebView2, CapturePreview, 30), SLOT(ICoreWebView2, Reload, 31),
      SLOT(ICoreWebView2, PostWebMessageAsJson, 32), SLOT(ICoreWebView2, PostWebMessageAsString, 33),
      SLOT(ICoreWebView2, add_WebMessageReceived, 34), SLOT(ICoreWebView2, remove_WebMessageReceived, 35),
      SLOT(ICoreWebView2, CallDevToolsProtocolMethod, 36), SLOT(ICoreWebView2, get_BrowserProcessId, 37),
      SLOT(ICoreWebView2, get_CanGoBack, 38), SLOT(ICoreWebView2, get_CanGoForward, 39),
      SLOT(ICoreWebView2, GoBack, 40), SLOT(ICoreWebView2, GoForward, 41),
      SLOT(ICoreWebView2, GetDevToolsProtocolEventReceiver, 42), SLOT(ICoreWebView2, Stop, 43),
      SLOT(ICoreWebView2, add_NewWindowRequested, 44), SLOT(ICoreWebView2, remove_NewWindowRequested, 45),

      SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
      SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4),
      SLOT(ICoreWebView2Environment, get_BrowserVersionString, 5),
      SLOT(ICoreWebView2Environment, add_NewBrowserVersionAvailable, 6),
      SLOT(ICoreWebView2Environment, remove_NewBrowserVersionAvailable, 7),

      SLOT(ICoreWebView2Controller, get_IsVisible, 3), SLOT(ICoreWebView2Controller, put_IsVisible, 4),
      SLOT(ICoreWebView2Controller, get_Bounds, 5), SLOT(ICoreWebView2Controller, put_Bounds, 6),
      SLOT(ICoreWebView2Controller, get_ZoomFactor, 7), SLOT(ICoreWebView2Controller, put_ZoomFactor, 8),
      SLOT(ICoreWebView2Controller, add_ZoomFactorChanged, 9), SLOT(ICoreWebView2Controller, remove_ZoomFactorChanged, 10),
      SLOT(ICoreWebView2Controller, SetBoundsAndZoomFactor, 11), SLOT(ICoreWebView2Controller, MoveFocus, 12),
      SLOT(ICoreWebView2Controller, add_MoveFocusRequested, 13),
      SLOT(ICoreWebView2Controller, remove_MoveFocusRequested, 14), SLOT(ICoreWebView2Controller, add_GotFocus, 15),
      SLOT(ICoreWebView2Controller, remove_GotFocus, 16), SLOT(ICoreWebView2Controller, add_LostFocus, 17),
      SLOT(ICoreWebView2Controller, remove_LostFocus, 18), SLOT(ICoreWebView2Controller, add_AcceleratorKeyPressed, 19),
      SLOT(ICoreWebView2Controller, remove_AcceleratorKeyPressed, 20),
      SLOT(ICoreWebView2Controller, get_ParentWindow, 21), SLOT(ICoreWebView2Controller, put_ParentWindow, 22),
      SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23), SLOT(ICoreWebView2Controller, Close, 24),
      SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),

      SLOT(ICoreWebView2Settings, get_IsScriptEnabled, 3), SLOT(ICoreWebView2Settings, put_IsScriptEnabled, 4),
      SLOT(ICoreWebView2Settings, get_IsWebMessageEnabled, 5), SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled, 6),
      SLOT(ICoreWebView2Settings, get_AreDefaultScriptDialogsEnabled, 7),
      SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, 8),
      SLOT(ICoreWebView2Settings, get_IsStatusBarEnabled, 9), SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
      SLOT(ICoreWebView2Settings, get_AreDevToolsEnabled, 11), SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
      SLOT(ICoreWebView2Settings, get_AreDefaultContextMenusEnabled, 13),
      SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
      SLOT(ICoreWebView2Settings, get_AreHostObjectsAllowed, 15),
      SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16),
      SLOT(ICoreWebView2Settings, get_IsZoomControlEnabled, 17), SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18),

      SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3),
      SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson, 4),
      SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5),

      SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated, 4),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsRedirected, 5),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_RequestHeaders, 6),
      SLOT(ICoreWebView2NavigationStartingEventArgs, get_Cancel, 7),
      SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8),

      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri, 3),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_NewWindow, 4),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_NewWindow, 5),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Handled, 7),
      SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_IsUserInitiated, 8),

      SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, 3),

      SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
      SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
      SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3),
      SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3),
      SLOT(ICoreWebView2NavigationCompletedEventHandler, Invoke, 3),
      SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke, 3),
      SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke, 3),
      SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke, 3),
      SLOT(ICoreWebView2ExecuteScriptCompletedHandler, Invoke, 3),
  };
  // When one declaration is missing, every later method of that interface is reported one slot too
  // low, so the first name listed for an interface is the place to look.
  for (const auto& s : slots) EXPECT_EQ(s.Declared, s.Sdk) << s.Method;

  // The parameters the host passes by value, as the SDK declares them: a wrong type here is a
  // wrong register or stack slot, whatever the vtable index.
  static_assert(std::is_same_v<decltype(&ICoreWebView2Controller::put_ZoomFactor),
                               HRESULT (STDMETHODCALLTYPE ICoreWebView2Controller::*)(double)>);
  // A RECT is four 32-bit fields, 16 bytes. The x64 Windows convention passes a structure of that
  // size as a pointer to a copy, so a declaration taking a pointer could appear to work there, yet
  // 32-bit x86 code puts all 16 bytes on the stack.
  static_assert(std::is_same_v<decltype(&ICoreWebView2Controller::put_Bounds),
                               HRESULT (STDMETHODCALLTYPE ICoreWebView2Controller::*)(RECT)>);
  // BOOL is a 32-bit int. A C++ bool is one byte, so a callee that reads four could see leftover
  // bits beside it and take FALSE for true.
  static_assert(std::is_same_v<decltype(&ICoreWebView2Controller::put_IsVisible),
                               HRESULT (STDMETHODCALLTYPE ICoreWebView2Controller::*)(BOOL)>);
  // Sizes matter most where the runtime writes through a pointer of the host:
  // get_ProcessFailedKind stores a kind and the add_ methods store a token, so a type declared too
  // small would have the memory next to it overwritten.
  static_assert(sizeof(ProcessFailedKind) == 4 && sizeof(MoveFocusReason) == 4 && sizeof(EventToken) == 8);
  // The process failure kinds, as the SDK numbers them.
  static_assert(KBrowserProcessExited == 0 && KRenderProcessExited == 1 && KRenderProcessUnresponsive == 2 &&
                KFrameRenderProcessExited == 3 && KUtilityProcessExited == 4 && KSandboxHelperProcessExited == 5 &&
                KGpuProcessExited == 6 && KPpapiPluginProcessExited == 7 && KPpapiBrokerProcessExited == 8 &&
                KUnknownProcessExited == 9);
}

}  // namespace
