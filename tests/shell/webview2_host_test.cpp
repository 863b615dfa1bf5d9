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
    s.CreateEnvironment = [this](const std::wstring& folder,
                                 platform::wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
      return rt_.CreateEnvironment(folder, done);
    };
    s.UserDataFolder = kFolder;
    s.OpenUrl = [this](const std::wstring& url) {
      opened_.push_back(url);
      return core::Ok();
    };
    s.StartLimit = 3s;
    return s;
  }

  // A ready host with events that record.
  void Create(platform::WindowOptions opts = {}) {
    opts.Title = opts.Title.empty() ? "Окно лаунчера" : opts.Title;
    auto h = CreateHost(opts, Seams());
    ASSERT_TRUE(h) << h.error().Text();
    host_ = std::move(*h);
    platform::HostEvents ev;
    ev.Message = [this](const std::string& t) { messages_.push_back(t); };
    ev.Navigation = [this](const platform::Navigation& n) {
      navigations_.push_back(n);
      return allow_;
    };
    ev.PageLost = [this](const platform::PageLoss& l) { losses_.push_back(l); };
    ev.Closed = [this] { ++closedEvents_; };
    host_->SetEvents(std::move(ev));
  }

  HWND Window() { return static_cast<HWND>(host_->NativeHandle()); }

  Runtime rt_;  // outlives the host
  std::unique_ptr<platform::WebViewHost> host_;
  std::vector<std::wstring> opened_;
  std::vector<std::string> messages_;
  std::vector<platform::Navigation> navigations_;
  std::vector<platform::PageLoss> losses_;
  int closedEvents_ = 0;
  bool allow_ = true;
};

// ---- Creation ----

TEST_F(WebView2HostTest, CreatesTheWindowAndTheWebViewInIt) {
  struct Case {
    bool Immediate;  // completions inside the call, or later through messages as the runtime does
    bool DevTools;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "immediate=" << c.Immediate << " devTools=" << c.DevTools);
    rt_.Immediate = c.Immediate;
    rt_.Prefs->DevTools = rt_.Prefs->ContextMenus = rt_.Prefs->StatusBar = rt_.Prefs->ZoomControl = {};
    platform::WindowOptions opts;
    opts.DevTools = c.DevTools;
    Create(opts);
    HWND w = Window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(rt_.UserDataFolder, kFolder);
    EXPECT_EQ(rt_.Parent, w) << "the controller sits in the host's window";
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
    ASSERT_TRUE(rt_.Bounds);
    EXPECT_EQ(rt_.Bounds->right - rt_.Bounds->left, client.right);
    EXPECT_EQ(rt_.Bounds->bottom - rt_.Bounds->top, client.bottom);
    const auto place = platform::win::PlaceOnPrimaryMonitor(1200, 700);
    RECT outer{};
    GetWindowRect(w, &outer);
    EXPECT_EQ(outer.left, place.Window.Left);
    EXPECT_EQ(outer.top, place.Window.Top);
    EXPECT_EQ(client.right, place.Window.Width());
    EXPECT_EQ(client.bottom, place.Window.Height());
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY), &mi));
    EXPECT_GE(outer.left, mi.rcWork.left);
    EXPECT_GE(outer.top, mi.rcWork.top);
    EXPECT_LE(outer.right, mi.rcWork.right);
    EXPECT_LE(outer.bottom, mi.rcWork.bottom);
    if (place.Zoom < 1.0) {
      ASSERT_TRUE(rt_.Zoom);
      EXPECT_DOUBLE_EQ(*rt_.Zoom, place.Zoom);
    } else {
      EXPECT_FALSE(rt_.Zoom) << "a window that fits keeps the page's own zoom";
    }
    EXPECT_TRUE(rt_.Visible);
    EXPECT_GE(rt_.FocusMoves, 1) << "keyboard focus goes to the page";
    // Settings.
    const BOOL dev = c.DevTools ? TRUE : FALSE;
    EXPECT_EQ(rt_.Prefs->DevTools, dev);
    EXPECT_EQ(rt_.Prefs->ContextMenus, dev);
    EXPECT_EQ(rt_.Prefs->StatusBar, FALSE);
    EXPECT_EQ(rt_.Prefs->ZoomControl, FALSE);
    EXPECT_EQ(rt_.Handlers.size(), 5u) << "navigation starting and completed, new windows, messages, failures";

    host_.reset();
    EXPECT_TRUE(rt_.Closed) << "the controller is closed with the window";
    EXPECT_FALSE(IsWindow(w));
    EXPECT_TRUE(rt_.Handlers.empty()) << "every handler removed";
    // Only the fake's own references are left: the host released what it got.
    EXPECT_EQ(rt_.Env->Refs, 1);
    EXPECT_EQ(rt_.Ctl->Refs, 1);
    EXPECT_EQ(rt_.Webview->Refs, 1);
    EXPECT_EQ(rt_.Prefs->Refs, 1);
    rt_.Closed = false;
  }
}

TEST_F(WebView2HostTest, CreationFailsWithTheReason) {
  struct Case {
    const char* Name;
    std::function<void(Runtime&, HostSetup&)> Arrange;
    std::string Error;  // the start of the error text
    bool WindowMade;    // whether a window existed before the failure
  };
  const Case cases[] = {
      {"no runtime",
       [](Runtime&, HostSetup& s) {
         s.CreateEnvironment = [](const std::wstring&, auto*) -> core::Status { return core::Fail("no runtime here"); };
       },
       "no runtime here", false},
      {"environment refused", [](Runtime& r, HostSetup&) { r.EnvResult = E_ACCESSDENIED; },
       "create WebView2 environment: HRESULT 0x80070005", false},
      {"environment never answers",
       [](Runtime& r, HostSetup& s) {
         r.Answer = false;
         s.StartLimit = 200ms;
       },
       "WebView2 environment: no answer within 200 ms", false},
      {"controller refused", [](Runtime& r, HostSetup&) { r.ControllerResult = E_FAIL; },
       "create WebView2 controller: HRESULT 0x80004005", true},
      {"controller not as declared", [](Runtime& r, HostSetup&) { r.Ctl->RefuseQueries = true; },
       "create WebView2 controller: HRESULT 0x80004002", true},
      {"settings not as declared", [](Runtime& r, HostSetup&) { r.Prefs->RefuseQueries = true; },
       "WebView2: settings interface: HRESULT 0x80004002", true},
      {"a setting refused", [](Runtime& r, HostSetup&) { r.Prefs->PutResult = E_INVALIDARG; },
       "WebView2 settings: developer tools: HRESULT 0x80070057", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Runtime r;
    HostSetup s = Seams();
    s.CreateEnvironment = [&r](const std::wstring& f, auto* d) { return r.CreateEnvironment(f, d); };
    c.Arrange(r, s);
    auto h = CreateHost({}, s);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Text().starts_with(c.Error)) << h.error().Text();
    EXPECT_EQ(r.Parent != nullptr, c.WindowMade);
    if (r.Parent) {
      EXPECT_FALSE(IsWindow(r.Parent)) << "the window goes with the failure";
    }
    Runtime::Pump();  // late completions find nothing to touch
  }
}

// ---- Primitives ----

TEST_F(WebView2HostTest, EachStartScriptReplacesTheOneBefore) {
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "immediate=" << immediate);
    Runtime r;
    r.Immediate = immediate;
    HostSetup s = Seams();
    s.CreateEnvironment = [&r](const std::wstring& f, auto* d) { return r.CreateEnvironment(f, d); };
    auto h = CreateHost({}, s);
    ASSERT_TRUE(h) << h.error().Text();
    // Three in a row, before the runtime has named the first (as Bind does for every name).
    (*h)->SetStartScript("one()");
    (*h)->SetStartScript("two()");
    (*h)->SetStartScript("three()");
    Runtime::Pump();
    ASSERT_EQ(r.Scripts.size(), 1u);
    const std::wstring& left = r.Scripts.begin()->second;
    EXPECT_NE(left.find(L"three()"), std::wstring::npos) << Utf8(left);
    EXPECT_EQ(left.find(L"window.top === window"), 4u) << "top frame only: " << Utf8(left);
    // Once named, the next replaces it at once.
    (*h)->SetStartScript("four()");
    Runtime::Pump();
    ASSERT_EQ(r.Scripts.size(), 1u);
    EXPECT_NE(r.Scripts.begin()->second.find(L"four()"), std::wstring::npos);
    EXPECT_EQ(r.ScriptsAdded, 4);
  }
}

TEST_F(WebView2HostTest, PageMessagesArriveAsText) {
  Create();
  EXPECT_EQ(host_->PostFunctionScript(),
            "(function () { var w = window.chrome && window.chrome.webview; return w ? w.postMessage.bind(w) : null; })()");
  rt_.FireWebMessage(L"{\"name\":\"goLogin\",\"args\":\"[\\\"игрок\\\"]\"}");
  rt_.FireWebMessage(std::nullopt);  // a posted object, not a string: not the bridge's
  rt_.FireWebMessage(L"");
  Runtime::Pump();  // delivered after the runtime's handler has returned
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0], "{\"name\":\"goLogin\",\"args\":\"[\\\"игрок\\\"]\"}");
  EXPECT_EQ(messages_[1], "");
}

TEST_F(WebView2HostTest, EvalNavigateAndUrlGoToTheWebView) {
  Create();
  EXPECT_EQ(host_->Url(), "about:blank");
  host_->Navigate("http://127.0.0.1:4321/");
  host_->Eval("window.uiUpdate({\"статус\":1})");
  rt_.Source = L"http://127.0.0.1:4321/";
  EXPECT_EQ(host_->Url(), "http://127.0.0.1:4321/");
  ASSERT_EQ(rt_.Navigated.size(), 1u);
  EXPECT_EQ(rt_.Navigated[0], L"http://127.0.0.1:4321/");
  ASSERT_EQ(rt_.Executed.size(), 1u);
  EXPECT_EQ(rt_.Executed[0], L"window.uiUpdate({\"статус\":1})");

  host_->Destroy();
  host_->Eval("late()");
  host_->Navigate("http://127.0.0.1:4321/late");
  EXPECT_EQ(host_->Url(), "");
  EXPECT_EQ(host_->NativeHandle(), nullptr);
  EXPECT_EQ(rt_.Executed.size(), 1u);
  EXPECT_EQ(rt_.Navigated.size(), 1u);
}

TEST_F(WebView2HostTest, PostsRunInOrderOnTheWindowThreadAndAreDroppedWithTheWindow) {
  Create();
  const auto windowThread = std::this_thread::get_id();
  std::vector<int> ran;
  std::atomic<bool> offThread{false};
  std::thread other([&] {
    for (int i = 0; i < 200; ++i)
      host_->Post([&, i] {
        if (std::this_thread::get_id() != windowThread) offThread = true;
        ran.push_back(i);
      });
  });
  other.join();
  host_->Post([&] { host_->Terminate(); });
  host_->Run();
  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_FALSE(offThread);

  // Queued before the window went, or after: never run.
  bool late = false;
  host_->Post([&] { late = true; });
  host_->Destroy();
  host_->Post([&] { late = true; });
  Runtime::Pump();
  EXPECT_FALSE(late);

  // A callback that closes the window ends its batch.
  Create();
  int after = 0;
  host_->Post([&] { host_->Destroy(); });
  host_->Post([&] { ++after; });
  host_->Run();  // the closing ends the loop
  EXPECT_EQ(after, 0);
}

TEST_F(WebView2HostTest, NavigationsTheBridgeRefusesAreCancelled) {
  Create();
  allow_ = false;
  auto refused = rt_.FireNavigationStarting(L"https://elsewhere.example/", false);
  EXPECT_TRUE(refused.Cancelled);
  allow_ = true;
  auto allowed = rt_.FireNavigationStarting(L"http://127.0.0.1:4321/", true);
  EXPECT_FALSE(allowed.Cancelled);
  ASSERT_EQ(navigations_.size(), 2u);
  EXPECT_EQ(navigations_[0].Url, "https://elsewhere.example/");
  EXPECT_FALSE(navigations_[0].UserGesture);
  EXPECT_FALSE(navigations_[0].NewWindow);
  EXPECT_TRUE(navigations_[1].UserGesture);
}

TEST_F(WebView2HostTest, NewWindowRequestsNeverOpenAWindow) {
  Create();
  for (bool decision : {false, true}) {
    allow_ = decision;  // even a decider that says yes gets no window
    auto out = rt_.FireNewWindowRequested(L"https://news.example/item?id=1", true);
    EXPECT_TRUE(out.Handled);
    EXPECT_FALSE(out.NewWindowGiven);
  }
  ASSERT_EQ(navigations_.size(), 2u);
  EXPECT_TRUE(navigations_[0].NewWindow);
  EXPECT_TRUE(navigations_[0].UserGesture);
  EXPECT_EQ(navigations_[0].Url, "https://news.example/item?id=1");
  // Without a decider as well.
  host_->SetEvents({});
  EXPECT_TRUE(rt_.FireNewWindowRequested(L"https://news.example/", false).Handled);
}

TEST_F(WebView2HostTest, OnlyWebAddressesOpenInTheBrowser) {
  Create();
  for (const char* url : {"https://news.example/a", "HTTP://news.example/b"}) EXPECT_TRUE(host_->OpenInBrowser(url)) << url;
  for (const char* url : {"file:///C:/Windows/notepad.exe", "javascript:alert(1)", "ms-settings:", "C:\\x.exe", ""})
    EXPECT_FALSE(host_->OpenInBrowser(url)) << url;
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], L"https://news.example/a");
  host_->Destroy();
  EXPECT_FALSE(host_->OpenInBrowser("https://news.example/c"));
}

TEST_F(WebView2HostTest, ReloadReportsTheEndOfItsLoadOnce) {
  Create();
  int loaded = 0;
  host_->Reload([&] { ++loaded; });
  EXPECT_EQ(rt_.Reloads, 1);
  EXPECT_EQ(loaded, 0);
  rt_.FireNavigationCompleted();
  EXPECT_EQ(loaded, 1);
  rt_.FireNavigationCompleted();
  EXPECT_EQ(loaded, 1);
}

TEST_F(WebView2HostTest, OnlyALostRenderProcessIsAPageLoss) {
  Create();
  using namespace platform::wv2;
  // The page busy, helpers restarted by the runtime: logged, never a loss, however often.
  for (int round = 0; round < 10; ++round)
    for (auto kind : {KRenderProcessUnresponsive, KFrameRenderProcessExited, KUtilityProcessExited,
                      KSandboxHelperProcessExited, KGpuProcessExited, KPpapiPluginProcessExited,
                      KPpapiBrokerProcessExited, KUnknownProcessExited, static_cast<ProcessFailedKind>(42)})
      rt_.FireProcessFailed(kind);
  Runtime::Pump();
  EXPECT_TRUE(losses_.empty());
  EXPECT_EQ(rt_.Reloads, 0);
  EXPECT_EQ(rt_.EnvironmentsCreated, 1);

  rt_.FireProcessFailed(KRenderProcessExited);
  EXPECT_TRUE(losses_.empty()) << "reported after the runtime's handler has returned";
  Runtime::Pump();
  ASSERT_EQ(losses_.size(), 1u);
  EXPECT_EQ(losses_[0].Why, "render process exited");
  EXPECT_TRUE(losses_[0].Unexpected);
  EXPECT_TRUE(losses_[0].Recoverable);
  EXPECT_EQ(rt_.EnvironmentsCreated, 1) << "the web view itself lives on";
}

// The browser process gone takes the web view with it: the host makes a new environment and
// controller in the same window, sets them up as before and has the page loaded again.
TEST_F(WebView2HostTest, ALostBrowserProcessIsStartedAgain) {
  constexpr const char* kTrusted = "http://127.0.0.1:4321";
  auto h = CreateHost({}, Seams());
  ASSERT_TRUE(h) << h.error().Text();
  shell::PageBridge bridge(std::move(*h), kTrusted);
  ASSERT_TRUE(bridge.Bind("goQuit", shell::bridge::Typed<>([] {})));
  int reloaded = 0;
  std::optional<core::Error> gaveUp;
  bridge.OnPageLost([&] { ++reloaded; }, [&](const core::Error& e) { gaveUp = e; });
  bridge.Navigate(std::string(kTrusted) + "/");
  Runtime::Pump();
  rt_.FireNavigationStarting(L"http://127.0.0.1:4321/", false);
  ASSERT_EQ(rt_.Scripts.size(), 1u);
  const std::wstring script = rt_.Scripts.begin()->second;

  // Three times: each comes back, and the bridge's limit on lost pages is not reached.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    rt_.FireProcessFailed(platform::wv2::KBrowserProcessExited);
    EXPECT_EQ(rt_.EnvironmentsCreated, round) << "nothing made inside the runtime's handler";
    bridge.Dispatch([&] { bridge.Terminate(); });
    bridge.Run();
    Runtime::Pump();
    EXPECT_EQ(rt_.EnvironmentsCreated, round + 1);
    EXPECT_FALSE(rt_.Closed) << "a new controller";
    EXPECT_TRUE(rt_.Visible);
    EXPECT_EQ(rt_.Handlers.size(), 5u) << "the old handlers removed, new ones registered";
    ASSERT_EQ(rt_.Scripts.size(), 1u);
    EXPECT_EQ(rt_.Scripts.begin()->second, script) << "the bridge's start script is back";
    // The bridge reloads: the new web view loads the page the old one showed.
    ASSERT_FALSE(rt_.Navigated.empty());
    EXPECT_EQ(rt_.Navigated.back(), L"http://127.0.0.1:4321/");
    EXPECT_EQ(rt_.Navigated.size(), static_cast<std::size_t>(round + 1));
    EXPECT_FALSE(rt_.FireNavigationStarting(L"http://127.0.0.1:4321/", false).Cancelled);
    rt_.FireNavigationCompleted();
    EXPECT_EQ(reloaded, round);
    EXPECT_FALSE(gaveUp);
    EXPECT_NE(bridge.NativeHandle(), nullptr);
  }
  EXPECT_EQ(rt_.Reloads, 0) << "a new web view is navigated, not reloaded";

  // A browser that cannot be started again ends the loop with the reason.
  rt_.EnvResult = E_ACCESSDENIED;
  rt_.FireProcessFailed(platform::wv2::KBrowserProcessExited);
  bridge.Run();  // ended by the bridge giving up
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->Text(),
            "the browser process exited and the web view could not be started again: "
            "create WebView2 environment: HRESULT 0x80070005");
  EXPECT_TRUE(rt_.Handlers.empty());
}

TEST_F(WebView2HostTest, ARestartThatNeverAnswersEndsTheLoop) {
  HostSetup s = Seams();
  s.StartLimit = 300ms;
  auto h = CreateHost({}, s);
  ASSERT_TRUE(h) << h.error().Text();
  host_ = std::move(*h);
  platform::HostEvents ev;
  ev.PageLost = [this](const platform::PageLoss& l) {
    losses_.push_back(l);
    host_->Terminate();
  };
  host_->SetEvents(std::move(ev));
  rt_.Answer = false;
  rt_.FireProcessFailed(platform::wv2::KBrowserProcessExited);
  host_->Run();
  ASSERT_EQ(losses_.size(), 1u);
  EXPECT_FALSE(losses_[0].Recoverable);
  EXPECT_EQ(losses_[0].Why,
            "the browser process exited and the web view could not be started again: no answer within 300 ms");
  // Scripts sent meanwhile go nowhere, and are reported done so that none waits for ever.
  bool done = false;
  host_->EvalThen("window.uiUpdate({})", [&] { done = true; });
  EXPECT_TRUE(done);
}

// Nothing modal or message-pumping runs inside the runtime's handlers: a page message (a page
// function: the drag, a sign-in), a link for the desktop's browser, all run after it returned.
TEST_F(WebView2HostTest, WorkOfAnEventRunsAfterItsHandlerReturned) {
  constexpr const char* kTrusted = "http://127.0.0.1:4321";
  auto h = CreateHost({}, Seams());
  ASSERT_TRUE(h) << h.error().Text();
  shell::PageBridge bridge(std::move(*h), kTrusted);
  std::vector<int> dragsRanInside;
  ASSERT_TRUE(bridge.Bind("goDragWindow", shell::bridge::Typed<>([&] {
    // The drag is a modal move loop: it must not start inside the runtime's handler.
    dragsRanInside.push_back(rt_.Dispatching);
  })));
  bridge.Navigate(std::string(kTrusted) + "/");
  Runtime::Pump();
  rt_.FireNavigationStarting(L"http://127.0.0.1:4321/", false);
  rt_.Source = L"http://127.0.0.1:4321/";
  const std::string script = Utf8(rt_.Scripts.begin()->second);
  const std::string key = "var token = ";
  const auto at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string token(bj::parse(script.substr(at + key.size(), script.find(';', at) - at - key.size())).as_string());

  const std::string call = bj::serialize(
      bj::object{{"token", token}, {"id", "d:1"}, {"name", "goDragWindow"}, {"origin", kTrusted}, {"args", "[]"}});
  rt_.FireWebMessage(Utf16(call));
  EXPECT_TRUE(dragsRanInside.empty()) << "the page function ran inside the runtime's handler";
  // A link the player clicked, by a navigation and by a new-window request.
  EXPECT_TRUE(rt_.FireNavigationStarting(L"https://news.example/a", true).Cancelled);
  EXPECT_TRUE(rt_.FireNewWindowRequested(L"https://news.example/b", true).Handled);
  EXPECT_TRUE(opened_.empty()) << "the browser was opened inside the runtime's handler";
  Runtime::Pump();
  ASSERT_EQ(dragsRanInside.size(), 1u);
  EXPECT_EQ(dragsRanInside[0], 0);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], L"https://news.example/a");
  EXPECT_EQ(opened_[1], L"https://news.example/b");
  bridge.Destroy();
}

TEST_F(WebView2HostTest, TheLoopEndsByTerminateOrByTheWindowsEnd) {
  Create();
  host_->Terminate();  // before the loop: the next Run returns at once
  host_->Run();
  host_->Post([&] { host_->Terminate(); });
  host_->Run();
  EXPECT_EQ(closedEvents_, 0);

  // Alt+F4 and the system's close alike: WM_CLOSE destroys the window.
  PostMessageW(Window(), WM_CLOSE, 0, 0);
  host_->Run();
  EXPECT_EQ(closedEvents_, 1);
  EXPECT_EQ(host_->NativeHandle(), nullptr);
  host_->Destroy();
  host_->Destroy();
  EXPECT_EQ(closedEvents_, 1) << "Destroy is idempotent";
  EXPECT_TRUE(losses_.empty()) << "closing is no page loss";
  // No quit message is left for whatever loop the thread runs next.
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

// ---- The page bridge over the host ----

TEST_F(WebView2HostTest, ThePageBridgeRunsOverTheHost) {
  constexpr const char* kTrusted = "http://127.0.0.1:4321";
  auto h = CreateHost({}, Seams());
  ASSERT_TRUE(h) << h.error().Text();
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
  ASSERT_EQ(rt_.Scripts.size(), 1u);
  const std::string script = Utf8(rt_.Scripts.begin()->second);
  EXPECT_NE(script.find("window.chrome && window.chrome.webview"), std::string::npos);
  EXPECT_NE(script.find("[\"goLogin\"].forEach"), std::string::npos);
  const std::string key = "var token = ";
  const auto at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string token(bj::parse(script.substr(at + key.size(), script.find(';', at) - at - key.size())).as_string());

  // The page, loaded from the trusted origin, calls goLogin.
  EXPECT_FALSE(rt_.FireNavigationStarting(L"http://127.0.0.1:4321/", false).Cancelled);
  rt_.Source = L"http://127.0.0.1:4321/";
  const std::string call = bj::serialize(bj::object{
      {"token", token}, {"id", "d:1"}, {"name", "goLogin"}, {"origin", kTrusted}, {"args", "[\"игрок\"]"}});
  rt_.FireWebMessage(Utf16(call));
  Runtime::Pump();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0], "игрок");
  bridge.Dispatch([&] { bridge.Terminate(); });
  bridge.Run();
  // The push queued during the call reaches the page before the call's promise settles.
  ASSERT_EQ(rt_.Executed.size(), 2u);
  EXPECT_NE(rt_.Executed[0].find(L"window.uiUpdate({})"), std::wstring::npos);
  EXPECT_EQ(rt_.Executed[1].rfind(L"window.__launcherSettle && window.__launcherSettle(\"d:1\", true, null);", 0), 0u)
      << Utf8(rt_.Executed[1]);

  // Another origin is cancelled; the player's click on a web link goes to the browser.
  EXPECT_TRUE(rt_.FireNavigationStarting(L"https://elsewhere.example/", false).Cancelled);
  auto link = rt_.FireNewWindowRequested(L"https://news.example/item", true);
  EXPECT_TRUE(link.Handled);
  Runtime::Pump();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], L"https://news.example/item");
  EXPECT_TRUE(rt_.FireNewWindowRequested(L"https://ads.example/", false).Handled);
  Runtime::Pump();
  EXPECT_EQ(opened_.size(), 1u) << "no window and no browser without the player's gesture";

  // The page's process ends: the bridge has the page loaded again and hears of the finished load.
  rt_.FireProcessFailed(platform::wv2::KRenderProcessExited);
  bridge.Dispatch([&] { bridge.Terminate(); });
  bridge.Run();
  EXPECT_EQ(rt_.Reloads, 1);
  EXPECT_FALSE(reloaded);
  rt_.FireNavigationStarting(L"http://127.0.0.1:4321/", false);
  rt_.FireNavigationCompleted();
  EXPECT_TRUE(reloaded);

  bridge.Destroy();
  EXPECT_TRUE(rt_.Closed);
}

// ---- Finding the runtime ----

TEST(WebView2Runtime, TheClientDllComesFromTheRuntimesVersionFolder) {
  using platform::webview2::ClientDllOf;
  const std::wstring app = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\";
  auto ok = ClientDllOf(app + L"120.0.2210.91");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, app + L"120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  auto slash = ClientDllOf(app + L"120.0.2210.91\\");
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, *ok);
  struct Bad {
    const wchar_t* Folder;
    const char* Error;
  };
  for (const auto& b : {Bad{L"C:\\x\\86.0.1149.0", "WebView2 runtime 86.0.1149.0 is too old (build 1150 needed)"},
                        Bad{L"C:\\x\\Application", "WebView2 runtime folder \"C:\\\\x\\\\Application\" names no version"},
                        Bad{L"C:\\x\\120.0", "WebView2 runtime folder \"C:\\\\x\\\\120.0\" names no version"}}) {
    auto r = ClientDllOf(b.Folder);
    ASSERT_FALSE(r) << b.Error;
    EXPECT_EQ(r.error().Text(), b.Error);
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

  enum class Dll { Present, Missing, NotADll };

  // <case>\<where>\<version>, with the client DLL as asked; returns the runtime folder.
  std::filesystem::path Runtime(int caseNo, const std::wstring& where, const std::wstring& version, Dll dll) {
    const auto folder = dir_ / std::to_wstring(caseNo) / where / version;
    const auto arch = folder / L"EBWebView" / L"x64";
    std::filesystem::create_directories(arch);
    if (dll == Dll::Present)
      std::filesystem::copy_file(FAKE_CLIENT_DLL, arch / L"EmbeddedBrowserWebView.dll");
    else if (dll == Dll::NotADll)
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
    Results.push_back(hr);
    return S_OK;
  }
  std::vector<HRESULT> Results;
};

TEST_F(RuntimeDiscovery, EachRegisteredRuntimeIsTriedUntilOneStarts) {
  const std::wstring good = L"120.0.2210.91";
  struct Case {
    const char* Name;
    std::optional<std::pair<std::wstring, Dll>> Machine, User;  // unset: not registered there
    const char* Started;                                         // "machine", "user" or null
    std::vector<std::string> Error;                              // pieces of the error when none starts
  };
  const Case cases[] = {
      {"machine-wide first", {{good, Dll::Present}}, {{good, Dll::Present}}, "machine", {}},
      {"machine-wide too old", {{L"86.0.1149.0", Dll::Present}}, {{good, Dll::Present}}, "user", {}},
      {"machine-wide client DLL missing", {{good, Dll::Missing}}, {{good, Dll::Present}}, "user", {}},
      {"machine-wide client DLL not one", {{good, Dll::NotADll}}, {{good, Dll::Present}}, "user", {}},
      {"machine-wide folder names no version", {{L"Application", Dll::Present}}, {{good, Dll::Present}}, "user", {}},
      {"per-user only", std::nullopt, {{good, Dll::Present}}, "user", {}},
      {"none usable",
       {{L"86.0.1149.0", Dll::Present}},
       {{good, Dll::Missing}},
       nullptr,
       {"no usable WebView2 runtime (machine-wide: WebView2 runtime 86.0.1149.0 is too old (build 1150 needed); "
        "per-user: ",
        "EmbeddedBrowserWebView.dll is missing)"}},
      {"none registered", std::nullopt, std::nullopt, nullptr,
       {"no WebView2 runtime is installed (no EBWebView folder in the registry)"}},
  };
  int caseNo = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ++caseNo;
    std::map<std::string, std::filesystem::path> dlls;
    for (const auto& [where, reg] : {std::pair{std::wstring(L"machine"), c.Machine}, std::pair{std::wstring(L"user"), c.User}}) {
      if (!reg) continue;
      const auto folder = Runtime(caseNo, where, reg->first, reg->second);
      Register(caseNo, where, folder);
      dlls[Utf8(where)] = folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    }
    Recorder done;
    auto st = platform::webview2::StartRuntime(Where(caseNo), L"C:\\data", &done);
    if (!c.Started) {
      ASSERT_FALSE(st);
      std::size_t at = 0;
      for (const auto& piece : c.Error) {
        const auto found = st.error().Text().find(piece, at);
        EXPECT_NE(found, std::string::npos) << st.error().Text() << "\nlacks: " << piece;
        if (found != std::string::npos) at = found + piece.size();
      }
      EXPECT_TRUE(done.Results.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    // The stand-in answered through the handler: the export was called as declared.
    ASSERT_EQ(done.Results.size(), 1u);
    EXPECT_EQ(done.Results[0], HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    for (const auto& [where, dll] : dlls) {
      const bool loaded = GetModuleHandleW(dll.wstring().c_str()) != nullptr;
      EXPECT_EQ(loaded, where == c.Started) << where << " client loaded: " << loaded;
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
  EXPECT_EQ(h.error().Text(), "no WebView2 runtime is installed (no EBWebView folder in the registry)");
}

}  // namespace
