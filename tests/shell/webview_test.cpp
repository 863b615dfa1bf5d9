// The web-view host and the page bridge together in a real WebKitGTK window on a private X server:
// the bridge's call semantics, the origin rules, the dispatch queue and the window calls.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/webview.h"
#include "support/log_capture.h"
#include "shell/asset_server.h"
#include "shell/bridge.h"
#include "shell/typed_args.h"
#include "support/x_session.h"

namespace {

namespace bj = boost::json;
using namespace window_test;
using shell::bridge::Typed;

// One X server (with openbox) for the whole process: GTK opens its display only once.
XSession* SharedX() {
  static std::unique_ptr<XSession> x = [] {
    std::unique_ptr<XSession> s;
    if (!HaveProgram("Xvfb")) return s;
    auto r = XSession::Start(1280, 800, /*wm=*/true);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return s;
    }
    s = std::move(*r);
    setenv("DISPLAY", s->Display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return s;
  }();
  return x.get();
}

// Serves a page on a loopback server of its own; returns its URL.
std::string Serve(std::string page) {
  static std::deque<std::string> pages;  // the server keeps views into these for the process
  pages.push_back(std::move(page));
  auto url = shell::StartAssetServer(shell::AssetSet{pages.back(), {}});
  EXPECT_TRUE(url) << url.error().Text();
  return url.value_or("");
}

std::string OriginOf(const std::string& url) { return url.substr(0, url.size() - 1); }

WebKitWebView* ViewOf(shell::PageBridge& w) {
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w.NativeHandle())));
}

enum class Ended { Done, ByItself, TimedOut };

// Runs the window's loop until done() holds (checked every 50 ms on the window thread), the loop
// ends by itself, or the limit passes.
Ended RunUntil(shell::PageBridge& w, const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
  struct State {
    shell::PageBridge* W;
    const std::function<bool()>* Done;
    Ended How = Ended::ByItself;
    guint Poll = 0, Deadline = 0;
  } st{&w, &done};
  st.Poll = g_timeout_add(50, +[](gpointer p) -> gboolean {
    auto* s = static_cast<State*>(p);
    if (!(*s->Done)()) return G_SOURCE_CONTINUE;
    s->How = Ended::Done;
    s->Poll = 0;
    s->W->Terminate();
    return G_SOURCE_REMOVE;
  }, &st);
  st.Deadline = g_timeout_add_seconds(static_cast<guint>(limit.count()), +[](gpointer p) -> gboolean {
    auto* s = static_cast<State*>(p);
    s->How = Ended::TimedOut;
    s->Deadline = 0;
    s->W->Terminate();
    return G_SOURCE_REMOVE;
  }, &st);
  w.Run();
  if (st.Poll) g_source_remove(st.Poll);
  if (st.Deadline) g_source_remove(st.Deadline);
  return st.How;
}

// Runs until the page sets its title to "done:<report>" and returns the report.
std::string RunUntilReport(shell::PageBridge& w) {
  std::string report;
  Ended how = RunUntil(w, [&] {
    const char* t = webkit_web_view_get_title(ViewOf(w));
    if (!t || std::string_view(t).rfind("done:", 0) != 0) return false;
    report = t + 5;
    return true;
  });
  EXPECT_EQ(how, Ended::Done) << "the page sent no report";
  return report;
}

// The bridge names origins itself; for the web URLs that matter it must agree with the engine's
// security origin, which decides what location.origin the page sees. (For about: and data: pages
// the engine prints "about://" and "data://", the bridge nothing: neither is ever trusted.)
TEST(WebViewOrigin, BridgeOriginsMatchTheEngines) {
  const char* urls[] = {
      "http://127.0.0.1:4321/", "http://127.0.0.1:4321/a/b?c=d#e", "http://127.0.0.1:80/",
      "http://127.0.0.1/",      "http://127.0.0.1:443/",           "https://127.0.0.1:443/",
      "https://example.com/x",  "https://example.com:8443/",       "HTTP://Example.COM:8080/Path",
      "http://[::1]:4321/",
  };
  for (const char* url : urls) {
    WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(url);
    std::string engine;
    if (o) {
      gchar* s = webkit_security_origin_to_string(o);
      if (s && std::string_view(s) != "null") engine = s;
      g_free(s);
      webkit_security_origin_unref(o);
    }
    EXPECT_EQ(shell::OriginOf(url), engine) << url;
  }
}

class WebView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    x_ = SharedX();
    ASSERT_NE(x_, nullptr);
  }

  std::unique_ptr<shell::PageBridge> Open(const std::string& trustedOrigin, std::uint32_t background = 0) {
    platform::WindowOptions o;
    o.Title = "Bridge test";
    o.Background = background;
    auto host = platform::CreateWebViewHost(o);
    EXPECT_TRUE(host) << host.error().Text();
    if (!host) return nullptr;
    return std::make_unique<shell::PageBridge>(std::move(*host), trustedOrigin);
  }

  XSession* x_ = nullptr;
};

// The page's half of the checks: every call's outcome goes into one report.
const char* kCallsPage = R"HTML(<!doctype html><html><head><script>
window.early = typeof add === 'function' && typeof pushTwice === 'function';
</script></head><body><script>
async function outcome(p) {
  try { return { ok: await p }; } catch (e) { return { err: e instanceof Error ? e.message : String(e) }; }
}
(async () => {
  const r = { early: window.early };
  r.sum = await outcome(add(2, 40));
  r.sumOfFloats = await outcome(add(2.0, 1));
  r.fewer = await outcome(add(1));
  r.more = await outcome(add(1, 2, 3));
  r.wrongType = await outcome(add('1', 2));
  r.fraction = await outcome(add(1.5, 2));
  r.login = await outcome(login('ann', 'secret', true));
  r.loginTwoArgs = await outcome(login('ann', 'secret'));
  r.failing = await outcome(failing());
  window.log = [];
  await pushTwice().then(() => window.log.push('settled'));
  r.order = window.log.slice();
  const many = [];
  for (let i = 0; i < 20; i++) many.push(echo('n' + i));
  r.many = await Promise.all(many);
  document.title = 'done:' + JSON.stringify(r);
})();
</script></body></html>)HTML";

TEST_F(WebView, PageFunctionsFollowTheCallSemantics) {
  const std::string url = Serve(kCallsPage);
  auto w = Open(OriginOf(url));
  ASSERT_TRUE(w);
  int addRuns = 0, loginRuns = 0;
  shell::PageBridge* win = w.get();
  ASSERT_TRUE(w->Bind("add", Typed<std::int64_t, std::int64_t>([&](std::int64_t a, std::int64_t b) {
                 ++addRuns;
                 return bj::value(a + b);
               })));
  ASSERT_TRUE(w->Bind("login", Typed<std::string, std::string, bool>([&](std::string l, std::string, bool r) {
                 ++loginRuns;
                 return bj::value(bj::object{{"ok", l == "ann" && r}});
               })));
  ASSERT_TRUE(w->Bind("failing", Typed<>([]() -> core::Result<bj::value> {
                 return core::Fail("sign in: сервер отклонил вход");
               })));
  // Two pushes queued while the function runs, one of them from another thread: both must reach
  // the page before the function's promise settles.
  ASSERT_TRUE(w->Bind("pushTwice", Typed<>([win] {
                 win->Dispatch([win] { win->Eval("window.log.push('push 1')"); });
                 std::thread([win] { win->Dispatch([win] { win->Eval("window.log.push('push 2')"); }); }).join();
               })));
  ASSERT_TRUE(w->Bind("echo", Typed<std::string>([](std::string s) { return bj::value(s); })));
  EXPECT_FALSE(w->Bind("add", Typed<>([] {}))) << "a name can be bound once";

  w->Navigate(url);
  std::string report = RunUntilReport(*w);
  auto parsed = bj::parse(report).as_object();

  EXPECT_EQ(parsed["early"], true) << "bound names must exist before the page's scripts run";
  EXPECT_EQ(parsed["sum"], bj::parse(R"({"ok":42})"));
  EXPECT_EQ(parsed["sumOfFloats"], bj::parse(R"({"ok":3})"));
  EXPECT_EQ(parsed["fewer"], bj::parse(R"({"err":"bad arguments: want 2, got 1"})"));
  EXPECT_EQ(parsed["more"], bj::parse(R"({"err":"bad arguments: want 2, got 3"})"));
  EXPECT_EQ(parsed["wrongType"], bj::parse(R"({"err":"argument 1: want integer, got string"})"));
  EXPECT_EQ(parsed["fraction"], bj::parse(R"({"err":"argument 1: want integer, got number"})"));
  EXPECT_EQ(addRuns, 2) << "add ran for a call with bad arguments";
  EXPECT_EQ(parsed["login"], bj::parse(R"({"ok":{"ok":true}})"));
  EXPECT_EQ(parsed["loginTwoArgs"], bj::parse(R"({"err":"bad arguments: want 3, got 2"})"));
  EXPECT_EQ(loginRuns, 1);
  EXPECT_EQ(parsed["failing"], bj::parse(R"({"err":"sign in: сервер отклонил вход"})"));
  EXPECT_EQ(parsed["order"], bj::parse(R"(["push 1","push 2","settled"])"));
  bj::array many;
  for (int i = 0; i < 20; ++i) many.emplace_back("n" + std::to_string(i));
  EXPECT_EQ(parsed["many"], many) << "each call must settle with its own result";
}

TEST_F(WebView, PagesOfAnotherOriginCannotCall) {
  const std::string trusted = Serve("<!doctype html><title>trusted</title>");
  const std::string other = Serve(R"HTML(<!doctype html><script>
add(1, 2).then(v => { document.title = 'done:' + JSON.stringify({ ok: v }); },
               e => { document.title = 'done:' + JSON.stringify({ err: e.message }); });
</script>)HTML");
  auto w = Open(OriginOf(trusted));
  ASSERT_TRUE(w);
  int runs = 0;
  ASSERT_TRUE(w->Bind("add", Typed<std::int64_t, std::int64_t>([&](std::int64_t a, std::int64_t b) {
                 ++runs;
                 return bj::value(a + b);
               })));
  w->Navigate(other);  // the host itself may load any page
  auto report = bj::parse(RunUntilReport(*w)).as_object();
  ASSERT_TRUE(report.contains("err")) << bj::serialize(report);
  EXPECT_NE(std::string(report["err"].as_string()).find("refused"), std::string::npos) << report["err"];
  EXPECT_EQ(runs, 0);
}

TEST_F(WebView, ThePageCannotNavigateToAnotherOrigin) {
  const std::string elsewhere = Serve("<!doctype html><script>document.title = 'done:navigated';</script>");
  const std::string home = Serve(R"HTML(<!doctype html><script>
location.href = )HTML" + bj::serialize(bj::value(elsewhere)) + R"HTML(;
setTimeout(() => { document.title = 'done:stayed'; }, 1500);
</script>)HTML");
  auto w = Open(OriginOf(home));
  ASSERT_TRUE(w);
  w->Navigate(home);
  EXPECT_EQ(RunUntilReport(*w), "stayed");
}

TEST_F(WebView, DispatchRunsActionsInOrderFromAnyThread) {
  auto w = Open("");
  ASSERT_TRUE(w);
  shell::PageBridge* win = w.get();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the window thread only
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) win->Dispatch([&seen, t, i] { seen[t].push_back(i); });
    });
  for (auto& t : ts) t.join();
  // Queued after all of the above, so it runs last; Run then returns.
  win->Dispatch([win] { win->Terminate(); });
  EXPECT_EQ(RunUntil(*w, [] { return false; }, std::chrono::seconds(30)), Ended::ByItself);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  w->Destroy();
  w->Destroy();  // idempotent
  w->Dispatch([] { FAIL() << "ran after Destroy"; });
  w->Eval("1");
}

TEST_F(WebView, FramelessCentredFocusedAndMinimisable) {
  // Null handles are ignored.
  platform::MakeFrameless(nullptr);
  platform::DragWindow(nullptr);
  platform::MinimizeWindow(nullptr);

  auto w = Open("");
  ASSERT_TRUE(w);
  GtkWindow* gw = GTK_WINDOW(w->NativeHandle());
  EXPECT_TRUE(gtk_window_get_decorated(gw));
  platform::MakeFrameless(gw);
  EXPECT_FALSE(gtk_window_get_decorated(gw));
  WebKitSettings* s = webkit_web_view_get_settings(ViewOf(*w));
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(s));

  // Mapped at 1200 × 700 in the middle of the 1280 × 800 screen, the page holding the focus.
  auto mapped = [&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(gw));
    if (!g || !gtk_widget_get_mapped(GTK_WIDGET(gw)) || !gtk_window_is_active(gw)) return false;
    GdkRectangle r;
    gdk_window_get_frame_extents(g, &r);
    return r.width == 1200 && r.height == 700;
  };
  ASSERT_EQ(RunUntil(*w, mapped, std::chrono::seconds(15)), Ended::Done);
  GdkRectangle r;
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(gw)), &r);
  EXPECT_EQ(r.x, 40);
  EXPECT_EQ(r.y, 50);
  EXPECT_TRUE(gtk_widget_is_focus(GTK_WIDGET(ViewOf(*w))));

  if (!x_->HasWm()) GTEST_SKIP() << "no window manager: iconify cannot be observed";
  platform::MinimizeWindow(gw);
  auto iconified = [&] {
    return (gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(gw))) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };
  EXPECT_EQ(RunUntil(*w, iconified, std::chrono::seconds(10)), Ended::Done);
}

// Before any page paints, the window shows the colour it was given, not white or nothing.
TEST_F(WebView, ShowsItsBackgroundBeforeAnyPage) {
  auto w = Open("", 0x3060c0);
  ASSERT_TRUE(w);
  GtkWidget* win = GTK_WIDGET(w->NativeHandle());
  auto pixel = [&]() -> std::uint32_t {
    GdkWindow* g = gtk_widget_get_window(win);
    if (!g || !gtk_widget_get_mapped(win)) return 0xffffffff;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(g, 600, 350, 1, 1);
    if (!pb) return 0xffffffff;
    const guchar* p = gdk_pixbuf_get_pixels(pb);
    const std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    g_object_unref(pb);
    return rgb;
  };
  EXPECT_EQ(RunUntil(*w, [&] { return pixel() == 0x3060c0; }, std::chrono::seconds(15)), Ended::Done)
      << std::hex << "the window shows 0x" << pixel();
}

TEST_F(WebView, DragMovesTheWindowWithThePointer) {
  if (!x_->HasWm() || !HaveProgram("xdotool")) GTEST_SKIP() << "needs openbox and xdotool to drag";
  auto w = Open("");
  ASSERT_TRUE(w);
  GtkWindow* gw = GTK_WINDOW(w->NativeHandle());
  platform::MakeFrameless(gw);
  auto origin = [&] {
    GdkRectangle r{};
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(gw))) gdk_window_get_frame_extents(g, &r);
    return std::pair(r.x, r.y);
  };
  ASSERT_EQ(RunUntil(*w, [&] { return gtk_window_is_active(gw) && origin() == std::pair(40, 50); },
                     std::chrono::seconds(15)),
            Ended::Done);

  // As on the page: the button goes down on the window, then the drag starts, then the pointer moves.
  std::atomic<int> step{0};
  std::thread pointer([&] {
    const std::string d = x_->Display();
    RunCommand({"xdotool", "mousemove", "100", "70", "mousedown", "1"}, d);
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 1; i <= 10; ++i) {
      RunCommand({"xdotool", "mousemove", std::to_string(100 + 20 * i), std::to_string(70 + 15 * i)}, d);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    RunCommand({"xdotool", "mouseup", "1"}, d);
    step = 3;
  });
  Ended how = RunUntil(*w, [&] {
    if (step == 1) {
      platform::DragWindow(gw);
      step = 2;
    }
    return step == 3 && origin() != std::pair(40, 50);
  }, std::chrono::seconds(20));
  pointer.join();
  EXPECT_EQ(how, Ended::Done);
  EXPECT_EQ(origin(), std::pair(240, 200));
}

TEST_F(WebView, ClosingTheWindowEndsTheLoop) {
  if (!x_->HasWm() || !HaveProgram("xdotool")) GTEST_SKIP() << "needs openbox and xdotool for Alt+F4";
  auto w = Open("");
  ASSERT_TRUE(w);
  platform::MakeFrameless(w->NativeHandle());
  // Alt+F4 goes to the window manager, which asks the window to close.
  std::atomic<bool> stop{false};
  std::thread keys([&] {
    const std::string d = x_->Display();
    auto search = RunCommand({"xdotool", "search", "--sync", "--name", "^Bridge test$"}, d, std::chrono::seconds(15));
    std::string id = search.Out.substr(0, search.Out.find('\n'));
    while (!stop) {
      RunCommand({"xdotool", "windowactivate", "--sync", id}, d);
      RunCommand({"xdotool", "key", "--clearmodifiers", "alt+F4"}, d);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Ended how = RunUntil(*w, [] { return false; }, std::chrono::seconds(30));
  stop = true;
  keys.join();
  EXPECT_EQ(how, Ended::ByItself);
  EXPECT_EQ(w->NativeHandle(), nullptr) << "the window is gone";
  w->Destroy();
}

// The page's web process dies (as in a crash): the host loads the page again, whose calls work,
// and tells the launcher once it has loaded so that the lost state can be sent again. A process
// that keeps dying ends the loop with an error instead of reloading for ever.
TEST_F(WebView, ReloadsThePageWhenItsWebProcessDies) {
  testing_support::LogCapture log;
  ASSERT_NE(log.F, nullptr);

  const std::string url = Serve("<!doctype html><script>hello();</script>");
  auto w = Open(OriginOf(url));
  ASSERT_TRUE(w);
  shell::PageBridge* win = w.get();
  int calls = 0, reloaded = 0;
  std::optional<core::Error> gaveUp;
  ASSERT_TRUE(w->Bind("hello", Typed<>([&] { ++calls; })));
  w->OnPageLost(
      [&, win] {
        ++reloaded;
        win->Eval("document.title = 'pushed:' + typeof hello");
      },
      [&](const core::Error& e) { gaveUp = e; });
  w->Navigate(url);
  ASSERT_EQ(RunUntil(*w, [&] { return calls == 1; }), Ended::Done);

  auto kill = [&] {
    std::vector<pid_t> web;
    // The process is started once the page needs it; it is there by the time the page called.
    EXPECT_EQ(RunUntil(*w, [&] { return !(web = DescendantsNamed(getpid(), "WebKitWebProcess")).empty(); }),
              Ended::Done);
    for (pid_t p : web) ::kill(p, SIGKILL);
  };
  const char* title = nullptr;
  auto pushed = [&] {
    title = webkit_web_view_get_title(ViewOf(*w));
    return title && std::string_view(title) == "pushed:function";
  };
  // Each death within the minute is recovered from, up to three.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    kill();
    ASSERT_EQ(RunUntil(*w, [&] { return calls == round + 1 && reloaded == round && pushed(); }), Ended::Done)
        << "calls " << calls << ", reloaded " << reloaded << ", title " << (title ? title : "(none)");
    EXPECT_FALSE(gaveUp);
  }
  EXPECT_NE(log.Text().find("[webview] web process ended (crashed), loading the page again"), std::string::npos)
      << log.Text();

  // The fourth within a minute: no more reloads, the loop ends with the reason.
  kill();
  EXPECT_EQ(RunUntil(*w, [] { return false; }), Ended::ByItself);
  EXPECT_EQ(reloaded, 3);
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->Text(), "the page's web process ended 4 times within a minute (crashed)");
  EXPECT_NE(log.Text().find("[webview] web process ended 4 times within a minute"),
            std::string::npos);
}

}  // namespace
