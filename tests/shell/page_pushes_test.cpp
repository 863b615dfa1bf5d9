// State pushes as the window sends them, run in a real WebKitGTK page on a private X server: the
// page receives the same states as from the plain scripts, in order, also when the host sends many
// scripts together and one of them throws.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/webview.h"
#include "shell/asset_server.h"
#include "shell/window.h"
#include "support/x_session.h"

namespace {

using namespace window_test;

// Each state the page receives goes back to the host as its JSON text; "ready" once loaded.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const post = (t) => window.webkit.messageHandlers.launcherBridge.postMessage(t);
window.uiUpdate = (s) => post(JSON.stringify(s));
window.addEventListener('load', () => post('ready'));
</script></body></html>)";

struct Page {
  std::unique_ptr<platform::WebViewHost> host;
  std::vector<std::string> got;
};

// Runs the window's loop until count messages arrived or 30 s passed.
void RunFor(Page& p, size_t count) {
  struct Wait {
    Page* p;
    size_t count;
  } w{&p, count};
  guint poll = g_timeout_add(20, +[](gpointer d) -> gboolean {
    auto* w = static_cast<Wait*>(d);
    if (w->p->got.size() >= w->count) w->p->host->Terminate();
    return G_SOURCE_CONTINUE;
  }, &w);
  guint limit = g_timeout_add(30000, +[](gpointer d) -> gboolean {
    static_cast<Wait*>(d)->p->host->Terminate();
    return G_SOURCE_REMOVE;
  }, &w);
  p.host->Run();
  g_source_remove(poll);
  if (p.got.size() < count) return;  // the limit fired and removed itself
  g_source_remove(limit);
}

TEST(PagePushes, ThePageReceivesTheSameStatesInOrder) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "needs Xvfb";
  auto x = XSession::Start(800, 600, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().text();
  setenv("DISPLAY", (*x)->display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  static const std::string page = kPage;
  auto url = shell::startAssetServer(shell::AssetSet{page, {}});
  ASSERT_TRUE(url) << url.error().text();
  platform::WindowOptions opts;
  opts.title = "pushes";
  opts.width = 400;
  opts.height = 300;
  auto created = platform::CreateWebViewHost(opts);
  ASSERT_TRUE(created) << created.error().text();
  Page p{std::move(*created), {}};
  platform::HostEvents events;
  events.message = [&p](const std::string& t) { p.got.push_back(t); };
  p.host->SetEvents(std::move(events));
  p.host->Navigate(*url);
  RunFor(p, 1);
  ASSERT_EQ(p.got, std::vector<std::string>{"ready"});
  p.got.clear();

  const std::string locRu =
      R"(,"locale":"Ru","i18n":{"a":"Загрузка 'в' \"кавычках\" \\ конец","b":"line\u2028sep"},"months":["янв","фев"])";
  const std::string locEn = R"(,"locale":"En","i18n":{"a":"Download"},"months":["Jan","Feb"])";
  // Pushes in the order a session sends them: the strings first, progress with the same strings,
  // a language switch, text that needs escaping, a server row, and a push without strings.
  const std::vector<std::string> states = {
      R"({"mode":"checking","busy":true,"canPlay":false,"loggedIn":false,"rememberMe":false)" + locRu + "}",
      R"({"mode":"updating","busy":true,"bytesDone":16384,"bytesTotal":1073741824,"canPlay":false,"loggedIn":false,"rememberMe":false)" +
          locRu + "}",
      R"({"mode":"updating","status":"it's a \"test\" \\ \/ \n\t ☃ )" "\u2028" R"(","busy":true,"canPlay":false,"loggedIn":false,"rememberMe":false)" +
          locRu + "}",
      R"({"mode":"upToDate","busy":false,"canPlay":true,"loggedIn":true,"servers":[{"id":"1","name":"Velmor, \"locale\":","playersOnline":3,"status":"online"}],"rememberMe":true)" +
          locEn + "}",
      R"({"mode":"upToDate","busy":false,"canPlay":true,"loggedIn":true,"rememberMe":true)" + locEn + "}",
      R"({"mode":"offline","busy":false,"canPlay":true,"loggedIn":false,"rememberMe":false})",
  };
  // What the page makes of the plain scripts...
  for (const auto& s : states) p.host->Eval("window.uiUpdate(" + s + ")");
  RunFor(p, states.size());
  const std::vector<std::string> want = p.got;
  ASSERT_EQ(want.size(), states.size());
  p.got.clear();

  // ...and of the written ones, sent back to back so that the host sends them together, with a
  // script that throws among them.
  shell::PushWriter writer;
  for (size_t i = 0; i < states.size(); ++i) {
    p.host->Eval(writer.Script("window.uiUpdate(" + states[i] + ")"));
    if (i == 1) p.host->Eval("throw new Error('a failing script stops no other');");
  }
  RunFor(p, states.size());
  EXPECT_EQ(p.got, want);

  // A page loaded again holds no strings until they are sent again.
  p.got.clear();
  p.host->Reload([] {});
  RunFor(p, 1);
  ASSERT_EQ(p.got, std::vector<std::string>{"ready"});
  p.got.clear();
  writer.PageReloaded();
  p.host->Eval(writer.Script("window.uiUpdate(" + states[4] + ")"));
  RunFor(p, 1);
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0], want[4]);
  p.host->Destroy();
}

}  // namespace
