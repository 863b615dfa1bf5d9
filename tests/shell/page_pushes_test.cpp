// State pushes as the window sends them, run in a real WebKitGTK page on a private X server: the
// page receives the same states and strings as from plain scripts of their JSON, in order, also when the host sends many
// scripts together and one of them throws; and through the page bridge, a page that cannot keep up
// with a download's pushes ends on the latest state with nothing it gets only once lost and every
// promise settled.
#include <gtest/gtest.h>

#include <glib.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview.h"
#include "shell/asset_server.h"
#include "shell/bridge.h"
#include "shell/page_script.h"
#include "shell/typed_args.h"
#include "shell/window.h"
#include "support/x_session.h"

namespace {

using namespace window_test;

// Each state the page receives goes back to the host as its JSON text; "ready" once loaded.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const post = (t) => window.webkit.messageHandlers.launcherBridge.postMessage(t);
window.uiUpdate = (s) => post(JSON.stringify(s));
window.uiStrings = (t) => post('strings ' + JSON.stringify(t));
window.addEventListener('load', () => post('ready'));
</script></body></html>)";

struct Page {
  std::unique_ptr<platform::WebViewHost> Host;
  std::vector<std::string> Got;
};

// Runs the window's loop until count messages arrived or 30 s passed.
void RunFor(Page& p, size_t count) {
  struct Wait {
    Page* P;
    size_t Count;
  } w{&p, count};
  guint poll = g_timeout_add(20, +[](gpointer d) -> gboolean {
    auto* w = static_cast<Wait*>(d);
    if (w->P->Got.size() >= w->Count) w->P->Host->Terminate();
    return G_SOURCE_CONTINUE;
  }, &w);
  guint limit = g_timeout_add(30000, +[](gpointer d) -> gboolean {
    static_cast<Wait*>(d)->P->Host->Terminate();
    return G_SOURCE_REMOVE;
  }, &w);
  p.Host->Run();
  g_source_remove(poll);
  if (p.Got.size() < count) return;  // the limit fired and removed itself
  g_source_remove(limit);
}

// A window on a private X server (named by DISPLAY), and a page served on loopback for it.
struct Window {
  std::unique_ptr<XSession> X;
  std::unique_ptr<platform::WebViewHost> Host;
  std::string Url;
};

core::Result<Window> OpenWindow(const std::string& page) {
  auto x = XSession::Start(800, 600, /*wm=*/false);
  if (!x) return core::Fail(x.error());
  setenv("DISPLAY", (*x)->Display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  auto url = shell::StartAssetServer(shell::AssetSet{page, {}});
  if (!url) return core::Fail(url.error());
  platform::WindowOptions opts;
  opts.Title = "pushes";
  opts.Width = 400;
  opts.Height = 300;
  auto created = platform::CreateWebViewHost(opts);
  if (!created) return core::Fail(created.error());
  return Window{std::move(*x), std::move(*created), *url};
}

TEST(PagePushes, ThePageReceivesTheSameStatesInOrder) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  static const std::string page = kPage;
  auto w = OpenWindow(page);
  ASSERT_TRUE(w) << w.error().Text();
  const std::string url = w->Url;
  Page p{std::move(w->Host), {}};
  platform::HostEvents events;
  events.Message = [&p](const std::string& t) { p.Got.push_back(t); };
  p.Host->SetEvents(std::move(events));
  p.Host->Navigate(url);
  RunFor(p, 1);
  ASSERT_EQ(p.Got, std::vector<std::string>{"ready"});
  p.Got.clear();

  const auto ru = std::make_shared<const app::PageStrings>(app::PageStrings{
      "Ru", {{"a", "Загрузка 'в' \"кавычках\" \\ конец"}, {"b", "line\u2028sep"}}, {"янв", "фев"}});
  const auto en = std::make_shared<const app::PageStrings>(app::PageStrings{"En", {{"a", "Download"}}, {"Jan", "Feb"}});
  auto state = [](std::string mode, bool busy, bool canPlay, bool loggedIn, bool remember) {
    app::UiState s;
    s.Mode = std::move(mode);
    s.Busy = busy;
    s.CanPlay = canPlay;
    s.LoggedIn = loggedIn;
    s.RememberMe = remember;
    return s;
  };
  // Pushes in the order a session sends them: the strings first, progress with the same strings,
  // a language switch, text that needs escaping, a server row, and a push without strings.
  std::vector<app::PagePush> states = {
      {state("checking", true, false, false, false), ru, {}},
      {state("updating", true, false, false, false), ru, {}},
      {state("updating", true, false, false, false), ru, {}},
      {state("upToDate", false, true, true, true), en, {}},
      {state("upToDate", false, true, true, true), en, {}},
      {state("offline", false, true, false, false), nullptr, {}},
  };
  states[1].State.BytesDone = 16384;
  states[1].State.BytesTotal = 1073741824;
  states[2].State.Status = "it's a \"test\" \\ / \n\t ☃ \u2028";
  states[3].State.Servers = {{"1", "Velmor, \"locale\":", "", 3, "online"}};
  // What the page makes of plain scripts of the JSON, the strings where the language changed...
  const app::PageStrings* held = nullptr;
  for (const auto& s : states) {
    if (s.Strings && s.Strings.get() != held) {
      held = s.Strings.get();
      p.Host->Eval("window.uiStrings(" + shell::StringsJson(*s.Strings) + ")");
    }
    p.Host->Eval("window.uiUpdate(" + shell::StateJson(s.State) + ")");
  }
  RunFor(p, states.size() + 2);
  const std::vector<std::string> want = p.Got;
  ASSERT_EQ(want.size(), states.size() + 2);
  EXPECT_TRUE(want[0].starts_with("strings ") && want[4].starts_with("strings ")) << "strings once per language";
  p.Got.clear();

  // ...and of the written ones, sent back to back so that the host sends them together, with a
  // script that throws among them.
  shell::PageScript writer;
  for (size_t i = 0; i < states.size(); ++i) {
    p.Host->Eval(writer.Push(states[i]));
    if (i == 1) p.Host->Eval("throw new Error('a failing script stops no other');");
  }
  RunFor(p, states.size() + 2);
  EXPECT_EQ(p.Got, want);

  // A page loaded again holds no strings until they are sent again.
  p.Got.clear();
  p.Host->Reload([] {});
  RunFor(p, 1);
  ASSERT_EQ(p.Got, std::vector<std::string>{"ready"});
  p.Got.clear();
  writer.PageReloaded();
  p.Host->Eval(writer.Push(states[4]));
  RunFor(p, 2);
  ASSERT_EQ(p.Got.size(), 2u);
  EXPECT_EQ(p.Got[0], want[4]) << "the strings again";
  EXPECT_EQ(p.Got[1], want[6]);
  p.Host->Destroy();
}

// A page that takes 2 ms over each state, far slower than the pushes come, while it calls a bound
// function every millisecond. It reports, once the pushes are over and its calls all settled, what
// it drew last, how many states it ran, what it took once, and the order its calls settled in.
constexpr const char* kBusyPage = R"(<!doctype html><html><body><script>
let states = 0, last = null, strings = null, login = '', password = '', autoLogin = false, sent = 0;
const settled = [];
window.uiUpdate = (s) => {
  const end = performance.now() + 2;
  while (performance.now() < end) {}
  ++states;
  last = s;
  if (s.savedLogin) login = s.savedLogin;
  if (s.savedPassword) password = s.savedPassword;
  if (s.autoLoginPending === true) autoLogin = true;
};
window.uiStrings = (t) => { strings = t; };
window.startCalls = () => {
  const t = setInterval(() => {
    if (sent === 300) return clearInterval(t);
    ping(++sent).then((v) => settled.push(v), (e) => settled.push(String(e)));
  }, 1);
};
window.finish = () => {
  if (settled.length < 300) return setTimeout(window.finish, 5);
  report(JSON.stringify({states, last, strings, login, password, autoLogin, settled}));
};
window.addEventListener('load', () => ready());
</script></body></html>)";

// A download's pushes, as the controller asks for them from a thread of its own, to a page that
// falls behind: a waiting request is served by the newer one, so the page runs far fewer states
// than were asked for and still ends on the last; the saved credentials come in the middle and ride
// on the next push written, the language changes in the middle, and neither is lost with the pushes
// replaced; the page's calls all settle, in order.
TEST(PagePushes, ABusyPageEndsOnTheLatestStateWithNothingLost) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  static const std::string page = kBusyPage;
  auto w = OpenWindow(page);
  ASSERT_TRUE(w) << w.error().Text();
  const std::string url = w->Url;
  shell::PageBridge bridge(std::move(w->Host), url.substr(0, url.size() - 1));

  constexpr int kPushes = 3000, kCredentialsAt = 1200, kEnglishFrom = 1500;
  const auto ru = std::make_shared<const app::PageStrings>(app::PageStrings{"Ru", {{"a", "Загрузка"}}, {"янв", "фев"}});
  const auto en = std::make_shared<const app::PageStrings>(app::PageStrings{"En", {{"a", "Download"}}, {"Jan", "Feb"}});
  // The state as the controller keeps it: the latest progress, and the credentials waiting for the
  // first push taken after they came.
  std::atomic<int> latest{0};
  std::atomic<bool> credentialsWaiting{false};
  auto encode = [&] {
    const int i = latest.load();
    app::PagePush p;
    p.State.Mode = "updating";
    p.State.Busy = true;
    p.State.BytesDone = i;
    p.State.BytesTotal = 3000;
    p.State.RememberMe = true;
    if (credentialsWaiting.exchange(false)) p.Once = app::SavedSignIn{"ann \"q\"", "p,w}\\"};
    p.Strings = i < kEnglishFrom ? ru : en;
    return p;
  };
  std::thread controller;
  std::string report;
  using shell::bridge::Typed;
  ASSERT_TRUE(bridge.Bind("ready", Typed<>([&] {
    if (controller.joinable()) return;
    controller = std::thread([&] {
      bridge.Dispatch([&] { bridge.Eval("window.startCalls()"); });
      for (int i = 0; i < kPushes; ++i) {
        latest.store(i);
        if (i == kCredentialsAt) credentialsWaiting.store(true);
        bridge.Push(encode);
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      bridge.Dispatch([&] { bridge.Eval("window.finish()"); });
    });
  })));
  ASSERT_TRUE(bridge.Bind("ping", Typed<std::int64_t>([](std::int64_t n) { return boost::json::value(n); })));
  ASSERT_TRUE(bridge.Bind("report", Typed<std::string>([&](std::string r) {
    report = std::move(r);
    bridge.Terminate();
  })));
  guint limit = g_timeout_add(60000, +[](gpointer b) -> gboolean {
    static_cast<shell::PageBridge*>(b)->Terminate();
    return G_SOURCE_REMOVE;
  }, &bridge);
  bridge.Navigate(url);
  bridge.Run();
  if (controller.joinable()) controller.join();
  if (!report.empty()) g_source_remove(limit);
  ASSERT_FALSE(report.empty()) << "the page never reported";

  const boost::json::object got = boost::json::parse(report).as_object();
  const boost::json::object& last = got.at("last").as_object();
  EXPECT_EQ(last.at("bytesDone"), kPushes - 1) << "the page ends on the latest state";
  const boost::json::object& strings = got.at("strings").as_object();
  EXPECT_EQ(strings.at("locale"), "En");
  EXPECT_EQ(strings.at("i18n"), boost::json::parse(R"({"a":"Download"})"));
  EXPECT_EQ(strings.at("months"), boost::json::parse(R"(["Jan","Feb"])"));
  EXPECT_FALSE(last.contains("savedLogin")) << "the credentials ride on one push only";
  EXPECT_LT(got.at("states").as_int64(), kPushes / 2) << "waiting pushes were replaced";
  EXPECT_EQ(got.at("login"), "ann \"q\"");
  EXPECT_EQ(got.at("password"), "p,w}\\");
  EXPECT_EQ(got.at("autoLogin"), true);
  boost::json::array want;
  for (int i = 1; i <= 300; ++i) want.emplace_back(i);
  EXPECT_EQ(got.at("settled").as_array(), want) << "every call settled, in order";
  bridge.Destroy();
}

}  // namespace
