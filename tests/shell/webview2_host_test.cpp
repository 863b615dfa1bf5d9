// The WebView2 host against a fake runtime (the real one does not run under Wine): a real user32
// window, the host's COM plumbing and its translation of the runtime's events into the host's
// primitives, and the page bridge on top of it.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/Windows/webview_webview2.h"
#include "platform/Windows/window_win32.h"
#include "shell/bridge.h"
#include "shell/typed_args.h"
#include "webview2_fake_runtime.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using fake_wv2::Runtime;
using platform::webview2::CreateHost;
using platform::webview2::HostSetup;

constexpr const wchar_t* kFolder = L"C:\\users\\player\\AppData\\Roaming\\launcher.exe";

// Wine needs a display for top-level windows.
bool WindowsCanBeCreated() {
  HWND w = CreateWindowExW(0, L"STATIC", L"probe", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!w) return false;
  DestroyWindow(w);
  return true;
}

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Utf16(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

class WebView2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WindowsCanBeCreated()) GTEST_SKIP() << "no user32 windows here (under Wine: set DISPLAY to an X server)";
  }

  HostSetup Seams() {
    HostSetup s;
    s.createEnvironment = [this](const std::wstring& folder,
                                 platform::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
      return rt.CreateEnvironment(folder, done);
    };
    s.userDataFolder = kFolder;
    s.openUrl = [this](const std::wstring& url) {
      opened.push_back(url);
      return core::Ok();
    };
    s.startLimit = 3s;
    return s;
  }

  // A ready host with events that record.
  void Create(platform::WindowOptions opts = {}) {
    opts.title = opts.title.empty() ? "Окно лаунчера" : opts.title;
    auto h = CreateHost(opts, Seams());
    ASSERT_TRUE(h) << h.error().text();
    host = std::move(*h);
    platform::HostEvents ev;
    ev.message = [this](const std::string& t) { messages.push_back(t); };
    ev.navigation = [this](const platform::Navigation& n) {
      navigations.push_back(n);
      return allow;
    };
    ev.pageLost = [this](const platform::PageLoss& l) { losses.push_back(l); };
    ev.closed = [this] { ++closedEvents; };
    host->SetEvents(std::move(ev));
  }

  HWND Window() { return static_cast<HWND>(host->NativeHandle()); }

  Runtime rt;  // outlives the host
  std::unique_ptr<platform::WebViewHost> host;
  std::vector<std::wstring> opened;
  std::vector<std::string> messages;
  std::vector<platform::Navigation> navigations;
  std::vector<platform::PageLoss> losses;
  int closedEvents = 0;
  bool allow = true;
};

// ---- Creation ----

TEST_F(WebView2HostTest, CreatesTheWindowAndTheWebViewInIt) {
  struct Case {
    bool immediate;  // completions inside the call, or later through messages as the runtime does
    bool devTools;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "immediate=" << c.immediate << " devTools=" << c.devTools);
    rt.immediate = c.immediate;
    rt.settings->devTools = rt.settings->contextMenus = rt.settings->statusBar = rt.settings->zoomControl = {};
    platform::WindowOptions opts;
    opts.devTools = c.devTools;
    Create(opts);
    HWND w = Window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(rt.userDataFolder, kFolder);
    EXPECT_EQ(rt.parent, w) << "the controller sits in the host's window";
    // Frameless, with a taskbar button and minimising; shown.
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU));
    EXPECT_TRUE(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_TRUE(IsWindowVisible(w));
    wchar_t title[64] = {};
    GetWindowTextW(w, title, 64);
    EXPECT_EQ(std::wstring(title), L"Окно лаунчера");
    // The web view fills the window: 1200 × 700 scaled for the DPI, inside the work area (shrunk,
    // with the page zoomed out, on a screen too small for it).
    RECT client{};
    GetClientRect(w, &client);
    ASSERT_TRUE(rt.bounds);
    EXPECT_EQ(rt.bounds->right - rt.bounds->left, client.right);
    EXPECT_EQ(rt.bounds->bottom - rt.bounds->top, client.bottom);
    const auto place = platform::win::PlaceOnPrimaryMonitor(1200, 700);
    RECT outer{};
    GetWindowRect(w, &outer);
    EXPECT_EQ(outer.left, place.window.left);
    EXPECT_EQ(outer.top, place.window.top);
    EXPECT_EQ(client.right, place.window.Width());
    EXPECT_EQ(client.bottom, place.window.Height());
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY), &mi));
    EXPECT_GE(outer.left, mi.rcWork.left);
    EXPECT_GE(outer.top, mi.rcWork.top);
    EXPECT_LE(outer.right, mi.rcWork.right);
    EXPECT_LE(outer.bottom, mi.rcWork.bottom);
    if (place.zoom < 1.0) {
      ASSERT_TRUE(rt.zoom);
      EXPECT_DOUBLE_EQ(*rt.zoom, place.zoom);
    } else {
      EXPECT_FALSE(rt.zoom) << "a window that fits keeps the page's own zoom";
    }
    EXPECT_TRUE(rt.visible);
    EXPECT_GE(rt.focusMoves, 1) << "keyboard focus goes to the page";
    // Settings.
    const BOOL dev = c.devTools ? TRUE : FALSE;
    EXPECT_EQ(rt.settings->devTools, dev);
    EXPECT_EQ(rt.settings->contextMenus, dev);
    EXPECT_EQ(rt.settings->statusBar, FALSE);
    EXPECT_EQ(rt.settings->zoomControl, FALSE);
    EXPECT_EQ(rt.handlers.size(), 5u) << "navigation starting and completed, new windows, messages, failures";

    host.reset();
    EXPECT_TRUE(rt.closed) << "the controller is closed with the window";
    EXPECT_FALSE(IsWindow(w));
    EXPECT_TRUE(rt.handlers.empty()) << "every handler removed";
    // Only the fake's own references are left: the host released what it got.
    EXPECT_EQ(rt.env->refs, 1);
    EXPECT_EQ(rt.controller->refs, 1);
    EXPECT_EQ(rt.webview->refs, 1);
    EXPECT_EQ(rt.settings->refs, 1);
    rt.closed = false;
  }
}

TEST_F(WebView2HostTest, CreationFailsWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(Runtime&, HostSetup&)> arrange;
    std::string error;  // the start of the error text
    bool windowMade;    // whether a window existed before the failure
  };
  const Case cases[] = {
      {"no runtime",
       [](Runtime&, HostSetup& s) {
         s.createEnvironment = [](const std::wstring&, auto*) -> core::Status { return core::Fail("no runtime here"); };
       },
       "no runtime here", false},
      {"environment refused", [](Runtime& r, HostSetup&) { r.envResult = E_ACCESSDENIED; },
       "create WebView2 environment: HRESULT 0x80070005", false},
      {"environment never answers",
       [](Runtime& r, HostSetup& s) {
         r.answer = false;
         s.startLimit = 200ms;
       },
       "WebView2 environment: no answer within 200 ms", false},
      {"controller refused", [](Runtime& r, HostSetup&) { r.controllerResult = E_FAIL; },
       "create WebView2 controller: HRESULT 0x80004005", true},
      {"controller not as declared", [](Runtime& r, HostSetup&) { r.controller->refuseQueries = true; },
       "create WebView2 controller: HRESULT 0x80004002", true},
      {"settings not as declared", [](Runtime& r, HostSetup&) { r.settings->refuseQueries = true; },
       "WebView2: settings interface: HRESULT 0x80004002", true},
      {"a setting refused", [](Runtime& r, HostSetup&) { r.settings->putResult = E_INVALIDARG; },
       "WebView2 settings: developer tools: HRESULT 0x80070057", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime r;
    HostSetup s = Seams();
    s.createEnvironment = [&r](const std::wstring& f, auto* d) { return r.CreateEnvironment(f, d); };
    c.arrange(r, s);
    auto h = CreateHost({}, s);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().text().starts_with(c.error)) << h.error().text();
    EXPECT_EQ(r.parent != nullptr, c.windowMade);
    if (r.parent) {
      EXPECT_FALSE(IsWindow(r.parent)) << "the window goes with the failure";
    }
    Runtime::Pump();  // late completions find nothing to touch
  }
}

// ---- Primitives ----

TEST_F(WebView2HostTest, EachStartScriptReplacesTheOneBefore) {
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "immediate=" << immediate);
    Runtime r;
    r.immediate = immediate;
    HostSetup s = Seams();
    s.createEnvironment = [&r](const std::wstring& f, auto* d) { return r.CreateEnvironment(f, d); };
    auto h = CreateHost({}, s);
    ASSERT_TRUE(h) << h.error().text();
    // Three in a row, before the runtime has named the first (as Bind does for every name).
    (*h)->SetStartScript("one()");
    (*h)->SetStartScript("two()");
    (*h)->SetStartScript("three()");
    Runtime::Pump();
    ASSERT_EQ(r.scripts.size(), 1u);
    const std::wstring& left = r.scripts.begin()->second;
    EXPECT_NE(left.find(L"three()"), std::wstring::npos) << Utf8(left);
    EXPECT_EQ(left.find(L"window.top === window"), 4u) << "top frame only: " << Utf8(left);
    // Once named, the next replaces it at once.
    (*h)->SetStartScript("four()");
    Runtime::Pump();
    ASSERT_EQ(r.scripts.size(), 1u);
    EXPECT_NE(r.scripts.begin()->second.find(L"four()"), std::wstring::npos);
    EXPECT_EQ(r.scriptsAdded, 4);
  }
}

TEST_F(WebView2HostTest, PageMessagesArriveAsText) {
  Create();
  EXPECT_EQ(host->PostFunctionScript(),
            "(function () { var w = window.chrome && window.chrome.webview; return w ? w.postMessage.bind(w) : null; })()");
  rt.FireWebMessage(L"{\"name\":\"goLogin\",\"args\":\"[\\\"игрок\\\"]\"}");
  rt.FireWebMessage(std::nullopt);  // a posted object, not a string: not the bridge's
  rt.FireWebMessage(L"");
  Runtime::Pump();  // delivered after the runtime's handler has returned
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "{\"name\":\"goLogin\",\"args\":\"[\\\"игрок\\\"]\"}");
  EXPECT_EQ(messages[1], "");
}

TEST_F(WebView2HostTest, EvalNavigateAndUrlGoToTheWebView) {
  Create();
  EXPECT_EQ(host->Url(), "about:blank");
  host->Navigate("http://127.0.0.1:4321/");
  host->Eval("window.uiUpdate({\"статус\":1})");
  rt.source = L"http://127.0.0.1:4321/";
  EXPECT_EQ(host->Url(), "http://127.0.0.1:4321/");
  ASSERT_EQ(rt.navigated.size(), 1u);
  EXPECT_EQ(rt.navigated[0], L"http://127.0.0.1:4321/");
  ASSERT_EQ(rt.executed.size(), 1u);
  EXPECT_EQ(rt.executed[0], L"window.uiUpdate({\"статус\":1})");

  host->Destroy();
  host->Eval("late()");
  host->Navigate("http://127.0.0.1:4321/late");
  EXPECT_EQ(host->Url(), "");
  EXPECT_EQ(host->NativeHandle(), nullptr);
  EXPECT_EQ(rt.executed.size(), 1u);
  EXPECT_EQ(rt.navigated.size(), 1u);
}

TEST_F(WebView2HostTest, PostsRunInOrderOnTheWindowThreadAndAreDroppedWithTheWindow) {
  Create();
  const auto windowThread = std::this_thread::get_id();
  std::vector<int> ran;
  std::atomic<bool> offThread{false};
  std::thread other([&] {
    for (int i = 0; i < 200; ++i)
      host->Post([&, i] {
        if (std::this_thread::get_id() != windowThread) offThread = true;
        ran.push_back(i);
      });
  });
  other.join();
  host->Post([&] { host->Terminate(); });
  host->Run();
  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_FALSE(offThread);

  // Queued before the window went, or after: never run.
  bool late = false;
  host->Post([&] { late = true; });
  host->Destroy();
  host->Post([&] { late = true; });
  Runtime::Pump();
  EXPECT_FALSE(late);

  // A callback that closes the window ends its batch.
  Create();
  int after = 0;
  host->Post([&] { host->Destroy(); });
  host->Post([&] { ++after; });
  host->Run();  // the closing ends the loop
  EXPECT_EQ(after, 0);
}

TEST_F(WebView2HostTest, NavigationsTheBridgeRefusesAreCancelled) {
  Create();
  allow = false;
  auto refused = rt.FireNavigationStarting(L"https://elsewhere.example/", false);
  EXPECT_TRUE(refused.cancelled);
  allow = true;
  auto allowed = rt.FireNavigationStarting(L"http://127.0.0.1:4321/", true);
  EXPECT_FALSE(allowed.cancelled);
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0].url, "https://elsewhere.example/");
  EXPECT_FALSE(navigations[0].userGesture);
  EXPECT_FALSE(navigations[0].newWindow);
  EXPECT_TRUE(navigations[1].userGesture);
}

TEST_F(WebView2HostTest, NewWindowRequestsNeverOpenAWindow) {
  Create();
  for (bool decision : {false, true}) {
    allow = decision;  // even a decider that says yes gets no window
    auto out = rt.FireNewWindowRequested(L"https://news.example/item?id=1", true);
    EXPECT_TRUE(out.handled);
    EXPECT_FALSE(out.newWindowGiven);
  }
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_TRUE(navigations[0].newWindow);
  EXPECT_TRUE(navigations[0].userGesture);
  EXPECT_EQ(navigations[0].url, "https://news.example/item?id=1");
  // Without a decider as well.
  host->SetEvents({});
  EXPECT_TRUE(rt.FireNewWindowRequested(L"https://news.example/", false).handled);
}

TEST_F(WebView2HostTest, OnlyWebAddressesOpenInTheBrowser) {
  Create();
  for (const char* url : {"https://news.example/a", "HTTP://news.example/b"}) EXPECT_TRUE(host->OpenInBrowser(url)) << url;
  for (const char* url : {"file:///C:/Windows/notepad.exe", "javascript:alert(1)", "ms-settings:", "C:\\x.exe", ""})
    EXPECT_FALSE(host->OpenInBrowser(url)) << url;
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], L"https://news.example/a");
  host->Destroy();
  EXPECT_FALSE(host->OpenInBrowser("https://news.example/c"));
}

TEST_F(WebView2HostTest, ReloadReportsTheEndOfItsLoadOnce) {
  Create();
  int loaded = 0;
  host->Reload([&] { ++loaded; });
  EXPECT_EQ(rt.reloads, 1);
  EXPECT_EQ(loaded, 0);
  rt.FireNavigationCompleted();
  EXPECT_EQ(loaded, 1);
  rt.FireNavigationCompleted();
  EXPECT_EQ(loaded, 1);
}

TEST_F(WebView2HostTest, OnlyALostRenderProcessIsAPageLoss) {
  Create();
  using namespace platform::wv2;
  // The page busy, helpers restarted by the runtime: logged, never a loss, however often.
  for (int round = 0; round < 10; ++round)
    for (auto kind : {kRenderProcessUnresponsive, kFrameRenderProcessExited, kUtilityProcessExited,
                      kSandboxHelperProcessExited, kGpuProcessExited, kPpapiPluginProcessExited,
                      kPpapiBrokerProcessExited, kUnknownProcessExited, static_cast<ProcessFailedKind>(42)})
      rt.FireProcessFailed(kind);
  Runtime::Pump();
  EXPECT_TRUE(losses.empty());
  EXPECT_EQ(rt.reloads, 0);
  EXPECT_EQ(rt.environmentsCreated, 1);

  rt.FireProcessFailed(kRenderProcessExited);
  EXPECT_TRUE(losses.empty()) << "reported after the runtime's handler has returned";
  Runtime::Pump();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].why, "render process exited");
  EXPECT_TRUE(losses[0].unexpected);
  EXPECT_TRUE(losses[0].recoverable);
  EXPECT_EQ(rt.environmentsCreated, 1) << "the web view itself lives on";
}

// The browser process gone takes the web view with it: the host makes a new environment and
// controller in the same window, sets them up as before and has the page loaded again.
TEST_F(WebView2HostTest, ALostBrowserProcessIsStartedAgain) {
  constexpr const char* kTrusted = "http://127.0.0.1:4321";
  auto h = CreateHost({}, Seams());
  ASSERT_TRUE(h) << h.error().text();
  shell::PageBridge bridge(std::move(*h), kTrusted);
  ASSERT_TRUE(bridge.Bind("goQuit", shell::bridge::Typed<>([] {})));
  int reloaded = 0;
  std::optional<core::Error> gaveUp;
  bridge.OnPageLost([&] { ++reloaded; }, [&](const core::Error& e) { gaveUp = e; });
  bridge.Navigate(std::string(kTrusted) + "/");
  Runtime::Pump();
  rt.FireNavigationStarting(L"http://127.0.0.1:4321/", false);
  ASSERT_EQ(rt.scripts.size(), 1u);
  const std::wstring script = rt.scripts.begin()->second;

  // Three times: each comes back, and the bridge's limit on lost pages is not reached.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    rt.FireProcessFailed(platform::wv2::kBrowserProcessExited);
    EXPECT_EQ(rt.environmentsCreated, round) << "nothing made inside the runtime's handler";
    bridge.Dispatch([&] { bridge.Terminate(); });
    bridge.Run();
    Runtime::Pump();
    EXPECT_EQ(rt.environmentsCreated, round + 1);
    EXPECT_FALSE(rt.closed) << "a new controller";
    EXPECT_TRUE(rt.visible);
    EXPECT_EQ(rt.handlers.size(), 5u) << "the old handlers removed, new ones registered";
    ASSERT_EQ(rt.scripts.size(), 1u);
    EXPECT_EQ(rt.scripts.begin()->second, script) << "the bridge's start script is back";
    // The bridge reloads: the new web view loads the page the old one showed.
    ASSERT_FALSE(rt.navigated.empty());
    EXPECT_EQ(rt.navigated.back(), L"http://127.0.0.1:4321/");
    EXPECT_EQ(rt.navigated.size(), static_cast<std::size_t>(round + 1));
    EXPECT_FALSE(rt.FireNavigationStarting(L"http://127.0.0.1:4321/", false).cancelled);
    rt.FireNavigationCompleted();
    EXPECT_EQ(reloaded, round);
    EXPECT_FALSE(gaveUp);
    EXPECT_NE(bridge.NativeHandle(), nullptr);
  }
  EXPECT_EQ(rt.reloads, 0) << "a new web view is navigated, not reloaded";

  // A browser that cannot be started again ends the loop with the reason.
  rt.envResult = E_ACCESSDENIED;
  rt.FireProcessFailed(platform::wv2::kBrowserProcessExited);
  bridge.Run();  // ended by the bridge giving up
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->text(),
            "the browser process exited and the web view could not be started again: "
            "create WebView2 environment: HRESULT 0x80070005");
  EXPECT_TRUE(rt.handlers.empty());
}

TEST_F(WebView2HostTest, ARestartThatNeverAnswersEndsTheLoop) {
  HostSetup s = Seams();
  s.startLimit = 300ms;
  auto h = CreateHost({}, s);
  ASSERT_TRUE(h) << h.error().text();
  host = std::move(*h);
  platform::HostEvents ev;
  ev.pageLost = [this](const platform::PageLoss& l) {
    losses.push_back(l);
    host->Terminate();
  };
  host->SetEvents(std::move(ev));
  rt.answer = false;
  rt.FireProcessFailed(platform::wv2::kBrowserProcessExited);
  host->Run();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_FALSE(losses[0].recoverable);
  EXPECT_EQ(losses[0].why,
            "the browser process exited and the web view could not be started again: no answer within 300 ms");
  // Scripts sent meanwhile go nowhere, and are reported done so that none waits for ever.
  bool done = false;
  host->EvalThen("window.uiUpdate({})", [&] { done = true; });
  EXPECT_TRUE(done);
}

// Nothing modal or message-pumping runs inside the runtime's handlers: a page message (a page
// function: the drag, a sign-in), a link for the desktop's browser, all run after it returned.
TEST_F(WebView2HostTest, WorkOfAnEventRunsAfterItsHandlerReturned) {
  constexpr const char* kTrusted = "http://127.0.0.1:4321";
  auto h = CreateHost({}, Seams());
  ASSERT_TRUE(h) << h.error().text();
  shell::PageBridge bridge(std::move(*h), kTrusted);
  std::vector<int> dragsRanInside;
  ASSERT_TRUE(bridge.Bind("goDragWindow", shell::bridge::Typed<>([&] {
    // The drag is a modal move loop: it must not start inside the runtime's handler.
    dragsRanInside.push_back(rt.dispatching);
  })));
  bridge.Navigate(std::string(kTrusted) + "/");
  Runtime::Pump();
  rt.FireNavigationStarting(L"http://127.0.0.1:4321/", false);
  rt.source = L"http://127.0.0.1:4321/";
  const std::string script = Utf8(rt.scripts.begin()->second);
  const std::string key = "var token = ";
  const auto at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string token(bj::parse(script.substr(at + key.size(), script.find(';', at) - at - key.size())).as_string());

  const std::string call = bj::serialize(
      bj::object{{"token", token}, {"id", "d:1"}, {"name", "goDragWindow"}, {"origin", kTrusted}, {"args", "[]"}});
  rt.FireWebMessage(Utf16(call));
  EXPECT_TRUE(dragsRanInside.empty()) << "the page function ran inside the runtime's handler";
  // A link the player clicked, by a navigation and by a new-window request.
  EXPECT_TRUE(rt.FireNavigationStarting(L"https://news.example/a", true).cancelled);
  EXPECT_TRUE(rt.FireNewWindowRequested(L"https://news.example/b", true).handled);
  EXPECT_TRUE(opened.empty()) << "the browser was opened inside the runtime's handler";
  Runtime::Pump();
  ASSERT_EQ(dragsRanInside.size(), 1u);
  EXPECT_EQ(dragsRanInside[0], 0);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], L"https://news.example/a");
  EXPECT_EQ(opened[1], L"https://news.example/b");
  bridge.Destroy();
}

TEST_F(WebView2HostTest, TheLoopEndsByTerminateOrByTheWindowsEnd) {
  Create();
  host->Terminate();  // before the loop: the next Run returns at once
  host->Run();
  host->Post([&] { host->Terminate(); });
  host->Run();
  EXPECT_EQ(closedEvents, 0);

  // Alt+F4 and the system's close alike: WM_CLOSE destroys the window.
  PostMessageW(Window(), WM_CLOSE, 0, 0);
  host->Run();
  EXPECT_EQ(closedEvents, 1);
  EXPECT_EQ(host->NativeHandle(), nullptr);
  host->Destroy();
  host->Destroy();
  EXPECT_EQ(closedEvents, 1) << "Destroy is idempotent";
  EXPECT_TRUE(losses.empty()) << "closing is no page loss";
  // No quit message is left for whatever loop the thread runs next.
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

// ---- The page bridge over the host ----

TEST_F(WebView2HostTest, ThePageBridgeRunsOverTheHost) {
  constexpr const char* kTrusted = "http://127.0.0.1:4321";
  auto h = CreateHost({}, Seams());
  ASSERT_TRUE(h) << h.error().text();
  shell::PageBridge bridge(std::move(*h), kTrusted);
  std::vector<std::string> logins;
  ASSERT_TRUE(bridge.Bind("goLogin", shell::bridge::Typed<std::string>([&](std::string who) {
    logins.push_back(who);
    bridge.Dispatch([&] { bridge.Eval("window.uiUpdate({})"); });  // a push while the call runs
  })));
  bool reloaded = false;
  bridge.OnPageLost([&] { reloaded = true; }, [](const core::Error&) {});
  bridge.Navigate(std::string(kTrusted) + "/");
  Runtime::Pump();

  // The start script: the bridge's script on the host's channel.
  ASSERT_EQ(rt.scripts.size(), 1u);
  const std::string script = Utf8(rt.scripts.begin()->second);
  EXPECT_NE(script.find("window.chrome && window.chrome.webview"), std::string::npos);
  EXPECT_NE(script.find("[\"goLogin\"].forEach"), std::string::npos);
  const std::string key = "var token = ";
  const auto at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string token(bj::parse(script.substr(at + key.size(), script.find(';', at) - at - key.size())).as_string());

  // The page, loaded from the trusted origin, calls goLogin.
  EXPECT_FALSE(rt.FireNavigationStarting(L"http://127.0.0.1:4321/", false).cancelled);
  rt.source = L"http://127.0.0.1:4321/";
  const std::string call = bj::serialize(bj::object{
      {"token", token}, {"id", "d:1"}, {"name", "goLogin"}, {"origin", kTrusted}, {"args", "[\"игрок\"]"}});
  rt.FireWebMessage(Utf16(call));
  Runtime::Pump();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0], "игрок");
  bridge.Dispatch([&] { bridge.Terminate(); });
  bridge.Run();
  // The push queued during the call reaches the page before the call's promise settles.
  ASSERT_EQ(rt.executed.size(), 2u);
  EXPECT_NE(rt.executed[0].find(L"window.uiUpdate({})"), std::wstring::npos);
  EXPECT_EQ(rt.executed[1].rfind(L"window.__launcherSettle && window.__launcherSettle(\"d:1\", true, null);", 0), 0u)
      << Utf8(rt.executed[1]);

  // Another origin is cancelled; the player's click on a web link goes to the browser.
  EXPECT_TRUE(rt.FireNavigationStarting(L"https://elsewhere.example/", false).cancelled);
  auto link = rt.FireNewWindowRequested(L"https://news.example/item", true);
  EXPECT_TRUE(link.handled);
  Runtime::Pump();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], L"https://news.example/item");
  EXPECT_TRUE(rt.FireNewWindowRequested(L"https://ads.example/", false).handled);
  Runtime::Pump();
  EXPECT_EQ(opened.size(), 1u) << "no window and no browser without the player's gesture";

  // The page's process ends: the bridge has the page loaded again and hears of the finished load.
  rt.FireProcessFailed(platform::wv2::kRenderProcessExited);
  bridge.Dispatch([&] { bridge.Terminate(); });
  bridge.Run();
  EXPECT_EQ(rt.reloads, 1);
  EXPECT_FALSE(reloaded);
  rt.FireNavigationStarting(L"http://127.0.0.1:4321/", false);
  rt.FireNavigationCompleted();
  EXPECT_TRUE(reloaded);

  bridge.Destroy();
  EXPECT_TRUE(rt.closed);
}

// ---- Finding the runtime ----

TEST(WebView2Runtime, TheClientDllComesFromTheRuntimesVersionFolder) {
  using platform::webview2::ClientDllOf;
  const std::wstring app = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\";
  auto ok = ClientDllOf(app + L"120.0.2210.91");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, app + L"120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  auto slash = ClientDllOf(app + L"120.0.2210.91\\");
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, *ok);
  struct Bad {
    const wchar_t* folder;
    const char* error;
  };
  for (const auto& b : {Bad{L"C:\\x\\86.0.1149.0", "WebView2 runtime 86.0.1149.0 is too old (build 1150 needed)"},
                        Bad{L"C:\\x\\Application", "WebView2 runtime folder \"C:\\\\x\\\\Application\" names no version"},
                        Bad{L"C:\\x\\120.0", "WebView2 runtime folder \"C:\\\\x\\\\120.0\" names no version"}}) {
    auto r = ClientDllOf(b.folder);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error().text(), b.error);
  }
}

// Runtimes registered as the installer registers them (here under a test key of the current
// user), in folders of the real layout, with a stand-in client DLL: each registration that does not
// lead to a client that starts is skipped for the next.
class RuntimeDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring id = std::to_wstring(GetCurrentProcessId());
    base_ = L"Software\\MorvenhalLauncherTests\\webview2-" + id;
    dir_ = std::filesystem::temp_directory_path() / (L"wv2-discovery-" + id);
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // a DLL still loaded stays behind; the next run clears it
  }

  enum class Dll { present, missing, notADll };

  // <case>\<where>\<version>, with the client DLL as asked; returns the runtime folder.
  std::filesystem::path Runtime(int caseNo, const std::wstring& where, const std::wstring& version, Dll dll) {
    const auto folder = dir_ / std::to_wstring(caseNo) / where / version;
    const auto arch = folder / L"EBWebView" / L"x64";
    std::filesystem::create_directories(arch);
    if (dll == Dll::present)
      std::filesystem::copy_file(FAKE_CLIENT_DLL, arch / L"EmbeddedBrowserWebView.dll");
    else if (dll == Dll::notADll)
      std::ofstream(arch / L"EmbeddedBrowserWebView.dll") << "not a program";
    return folder;
  }

  void Register(int caseNo, const std::wstring& where, const std::filesystem::path& folder) {
    HKEY k = nullptr;
    const std::wstring key = Key(caseNo, where);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    const std::wstring value = folder.wstring();
    RegSetValueExW(k, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }

  std::wstring Key(int caseNo, const std::wstring& where) const {
    return base_ + L"\\" + std::to_wstring(caseNo) + L"\\" + where;
  }

  std::vector<platform::webview2::RuntimeRegistration> Where(int caseNo) const {
    return {{HKEY_CURRENT_USER, Key(caseNo, L"machine"), "machine-wide"},
            {HKEY_CURRENT_USER, Key(caseNo, L"user"), "per-user"}};
  }

  std::wstring base_;
  std::filesystem::path dir_;
};

// Records what a creation handler is told.
class Recorder final : public platform::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIid)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, platform::wv2::ICoreWebView2Environment*) override {
    results.push_back(hr);
    return S_OK;
  }
  std::vector<HRESULT> results;
};

TEST_F(RuntimeDiscovery, EachRegisteredRuntimeIsTriedUntilOneStarts) {
  const std::wstring good = L"120.0.2210.91";
  struct Case {
    const char* name;
    std::optional<std::pair<std::wstring, Dll>> machine, user;  // unset: not registered there
    const char* started;                                         // "machine", "user" or null
    std::vector<std::string> error;                              // pieces of the error when none starts
  };
  const Case cases[] = {
      {"machine-wide first", {{good, Dll::present}}, {{good, Dll::present}}, "machine", {}},
      {"machine-wide too old", {{L"86.0.1149.0", Dll::present}}, {{good, Dll::present}}, "user", {}},
      {"machine-wide client DLL missing", {{good, Dll::missing}}, {{good, Dll::present}}, "user", {}},
      {"machine-wide client DLL not one", {{good, Dll::notADll}}, {{good, Dll::present}}, "user", {}},
      {"machine-wide folder names no version", {{L"Application", Dll::present}}, {{good, Dll::present}}, "user", {}},
      {"per-user only", std::nullopt, {{good, Dll::present}}, "user", {}},
      {"none usable",
       {{L"86.0.1149.0", Dll::present}},
       {{good, Dll::missing}},
       nullptr,
       {"no usable WebView2 runtime (machine-wide: WebView2 runtime 86.0.1149.0 is too old (build 1150 needed); "
        "per-user: ",
        "EmbeddedBrowserWebView.dll is missing)"}},
      {"none registered", std::nullopt, std::nullopt, nullptr,
       {"no WebView2 runtime is installed (no EBWebView folder in the registry)"}},
  };
  int caseNo = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++caseNo;
    std::map<std::string, std::filesystem::path> dlls;
    for (const auto& [where, reg] : {std::pair{std::wstring(L"machine"), c.machine}, std::pair{std::wstring(L"user"), c.user}}) {
      if (!reg) continue;
      const auto folder = Runtime(caseNo, where, reg->first, reg->second);
      Register(caseNo, where, folder);
      dlls[Utf8(where)] = folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    }
    Recorder done;
    auto st = platform::webview2::StartRuntime(Where(caseNo), L"C:\\data", &done);
    if (!c.started) {
      ASSERT_FALSE(st);
      std::size_t at = 0;
      for (const auto& piece : c.error) {
        const auto found = st.error().text().find(piece, at);
        EXPECT_NE(found, std::string::npos) << st.error().text() << "\nlacks: " << piece;
        if (found != std::string::npos) at = found + piece.size();
      }
      EXPECT_TRUE(done.results.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    // The stand-in answered through the handler: the export was called as declared.
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0], HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    for (const auto& [where, dll] : dlls) {
      const bool loaded = GetModuleHandleW(dll.wstring().c_str()) != nullptr;
      EXPECT_EQ(loaded, where == c.started) << where << " client loaded: " << loaded;
    }
  }
}

TEST(WebView2Runtime, TheUserDataFolderIsLocalAndOurOwn) {
  PWSTR local = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local), S_OK);
  const std::wstring localAppData = local;
  CoTaskMemFree(local);
  EXPECT_EQ(platform::webview2::DefaultUserDataFolder(), localAppData + L"\\Morvenhal Launcher\\WebView2");
  PWSTR roaming = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming), S_OK);
  EXPECT_FALSE(platform::webview2::DefaultUserDataFolder().starts_with(roaming)) << "no browser cache in a roaming profile";
  CoTaskMemFree(roaming);
}

TEST(WebView2Runtime, WithoutAnInstalledRuntimeCreationFailsClearly) {
  HKEY k = nullptr;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    if (RegOpenKeyExW(root, platform::webview2::kRuntimeKey, 0, KEY_READ | KEY_WOW64_32KEY, &k) == ERROR_SUCCESS) {
      RegCloseKey(k);
      GTEST_SKIP() << "a WebView2 runtime is registered on this machine";
    }
  auto h = platform::CreateWebViewHost({});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "no WebView2 runtime is installed (no EBWebView folder in the registry)");
}

}  // namespace
