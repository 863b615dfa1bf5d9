// The WebView2 host against a fake runtime (the real one does not run under Wine): a real user32
// window, the host's COM plumbing and its translation of the runtime's events into the host's
// primitives, and the page bridge on top of it.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/Windows/webview_webview2.h"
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
    // The web view fills the window: 1200 × 700 at 96 DPI.
    RECT client{};
    GetClientRect(w, &client);
    ASSERT_TRUE(rt.bounds);
    EXPECT_EQ(rt.bounds->right - rt.bounds->left, client.right);
    EXPECT_EQ(rt.bounds->bottom - rt.bounds->top, client.bottom);
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    EXPECT_EQ(client.right, MulDiv(1200, dpi, 96));
    EXPECT_EQ(client.bottom, MulDiv(700, dpi, 96));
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

TEST_F(WebView2HostTest, AProcessFailureIsAPageLoss) {
  Create();
  struct Case {
    platform::wv2::ProcessFailedKind kind;
    const char* why;
  };
  const Case cases[] = {
      {platform::wv2::kBrowserProcessExited, "browser process exited"},
      {platform::wv2::kRenderProcessExited, "render process exited"},
      {platform::wv2::kRenderProcessUnresponsive, "render process unresponsive"},
      {static_cast<platform::wv2::ProcessFailedKind>(7), "process failed (kind 7)"},
  };
  for (const auto& c : cases) rt.FireProcessFailed(c.kind);
  ASSERT_EQ(losses.size(), std::size(cases));
  for (std::size_t i = 0; i < losses.size(); ++i) {
    EXPECT_EQ(losses[i].why, cases[i].why);
    EXPECT_TRUE(losses[i].unexpected);
  }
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
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], L"https://news.example/item");
  EXPECT_TRUE(rt.FireNewWindowRequested(L"https://ads.example/", false).handled);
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
