// The page bridge's protocol without a window: a fake host stands for the web view, the test
// posts what the page would post and reads back the scripts the bridge has evaluated.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "shell/bridge.h"
#include "shell/page_script.h"
#include "shell/typed_args.h"
#include "support/fake_webview_host.h"
#include "support/log_capture.h"

namespace {

namespace bj = boost::json;
using shell::bridge::Typed;
using shell::bridge::TypedDeferred;
using testing_support::FakeWebViewHost;
using testing_support::LogCapture;

constexpr const char* kTrusted = "http://127.0.0.1:4321";
constexpr const char* kPage = "http://127.0.0.1:4321/";
constexpr const char* kSettlePrefix = "window.__launcherSettle && window.__launcherSettle(";

// One settled promise, read back from the script that settles it.
struct Settlement {
  std::string Id;
  bool Ok = false;
  bj::value Value;
};

// A bridge over a fake host showing the launcher's page.
class BridgeProtocol : public ::testing::Test {
 protected:
  explicit BridgeProtocol(std::string trusted = kTrusted) {
    auto host = std::make_unique<FakeWebViewHost>();
    host_ = host.get();
    bridge_ = std::make_unique<shell::PageBridge>(std::move(host), std::move(trusted));
    host_->ShowPage(kPage);
  }

  // The token the page-side script carries (from the last start script).
  std::string Token() const {
    if (host_->StartScripts.empty()) return {};
    const std::string& s = host_->StartScripts.back();
    const std::string key = "var token = ";
    auto at = s.find(key);
    if (at == std::string::npos) return {};
    auto end = s.find(';', at);
    return std::string(bj::parse(s.substr(at + key.size(), end - at - key.size())).as_string());
  }

  // Posts a call as the page's script would; returns its id.
  std::string Call(const std::string& name, const std::string& argsJson, const std::string& origin = kTrusted) {
    std::string id = "doc1:" + std::to_string(++seq_);
    host_->PagePosts(bj::serialize(bj::object{
        {"token", Token()}, {"id", id}, {"name", name}, {"origin", origin}, {"args", argsJson}}));
    return id;
  }

  // The settlements among the evaluated scripts, in order.
  std::vector<Settlement> Settlements() const {
    std::vector<Settlement> out;
    for (const auto& s : host_->Evals) {
      if (!s.starts_with(kSettlePrefix)) continue;
      EXPECT_TRUE(s.ends_with(");")) << s;
      std::string inner = s.substr(std::string_view(kSettlePrefix).size());
      inner.resize(inner.size() - 2);
      bj::array a = bj::parse("[" + inner + "]").as_array();
      out.push_back({std::string(a[0].as_string()), a[1].as_bool(), a[2]});
    }
    return out;
  }

  // Runs the window thread's queue, then returns the one settlement of id.
  Settlement Settled(const std::string& id) {
    host_->Drain();
    std::vector<Settlement> found;
    for (auto& s : Settlements())
      if (s.Id == id) found.push_back(s);
    EXPECT_EQ(found.size(), 1u) << "settlements of " << id;
    return found.empty() ? Settlement{} : found.front();
  }

  FakeWebViewHost* host_ = nullptr;
  std::unique_ptr<shell::PageBridge> bridge_;
  int seq_ = 0;
};

TEST_F(BridgeProtocol, TheStartScriptDefinesEveryBoundName) {
  ASSERT_TRUE(bridge_->Bind("goB", Typed<>([] {})));
  ASSERT_TRUE(bridge_->Bind("goA", Typed<>([] {})));
  ASSERT_EQ(host_->StartScripts.size(), 2u) << "each Bind replaces the script with the longer list";
  const std::string& s = host_->StartScripts.back();
  EXPECT_NE(s.find(R"(["goA","goB"].forEach)"), std::string::npos) << s;
  EXPECT_NE(s.find(std::string("var post = ") + FakeWebViewHost::kPostFunction + ";"), std::string::npos)
      << "posts through the host's channel";
  EXPECT_EQ(Token().size() >= 16, true) << "a random token: " << Token();
  // Stale ids across a reload: ids start with a prefix drawn anew in every document, and only a
  // pending id of this document settles anything.
  EXPECT_NE(s.find("var prefix = Math.random().toString(36).slice(2) + Date.now().toString(36) + ':';"),
            std::string::npos);
  EXPECT_NE(s.find("var id = prefix + (++seq);"), std::string::npos);
  EXPECT_NE(s.find("var p = pending.get(id);\n      if (!p) return;"), std::string::npos);
  EXPECT_NE(s.find("origin: location.origin"), std::string::npos);

  EXPECT_FALSE(bridge_->Bind("goA", Typed<>([] {}))) << "a name can be bound once";
  EXPECT_FALSE(bridge_->Bind("", Typed<>([] {})));
  EXPECT_EQ(host_->StartScripts.size(), 2u);
  bridge_->Destroy();
  auto late = bridge_->Bind("goC", Typed<>([] {}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "bind goC: the window is closed");
}

TEST_F(BridgeProtocol, TwoBridgesDrawDifferentTokens) {
  ASSERT_TRUE(bridge_->Bind("f", Typed<>([] {})));
  auto other = std::make_unique<FakeWebViewHost>();
  FakeWebViewHost* h = other.get();
  shell::PageBridge b(std::move(other), kTrusted);
  ASSERT_TRUE(b.Bind("f", Typed<>([] {})));
  EXPECT_NE(h->StartScripts.back(), host_->StartScripts.back());
}

// Anything posted without our script's token, or not a call at all, runs nothing and settles
// nothing.
TEST_F(BridgeProtocol, MessagesWithoutTheTokenAreIgnored) {
  int runs = 0;
  ASSERT_TRUE(bridge_->Bind("f", Typed<>([&] { ++runs; })));
  const std::string token = Token();
  const std::string messages[] = {
      bj::serialize(bj::object{{"token", "guess"}, {"id", "x:1"}, {"name", "f"}, {"origin", kTrusted}, {"args", "[]"}}),
      bj::serialize(bj::object{{"id", "x:2"}, {"name", "f"}, {"origin", kTrusted}, {"args", "[]"}}),
      bj::serialize(bj::object{{"token", token}, {"id", ""}, {"name", "f"}, {"origin", kTrusted}, {"args", "[]"}}),
      bj::serialize(bj::object{{"token", token}, {"id", 3}, {"name", "f"}, {"origin", kTrusted}, {"args", "[]"}}),
      "not json",
      "[1,2]",
  };
  for (const auto& m : messages) host_->PagePosts(m);
  host_->Drain();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(host_->Evals.empty());

  Call("f", "[]");  // the real token works
  host_->Drain();
  EXPECT_EQ(runs, 1);
}

// A call runs only when the page claims the trusted origin and the host shows a page of it.
TEST(BridgeOrigins, CallsFromAnotherOriginAreRefused) {
  struct Case {
    const char* Trusted;
    const char* Shown;    // the page the host shows
    const char* Claimed;  // the page's location.origin
    const char* Error;    // empty: the call runs
  } cases[] = {
      {kTrusted, kPage, kTrusted, ""},
      {kTrusted, "http://127.0.0.1:4321/sub/page.html?q=1", kTrusted, ""},
      {kTrusted, "http://evil.test/", "http://evil.test",
       R"(call f: refused: page origin "http://evil.test" is not the launcher's page)"},
      // A page lying about its origin is judged by what the host shows.
      {kTrusted, "http://evil.test/", kTrusted,
       R"(call f: refused: page origin "http://evil.test" is not the launcher's page)"},
      {kTrusted, kPage, "http://evil.test",
       R"(call f: refused: page origin "http://127.0.0.1:4321" is not the launcher's page)"},
      {kTrusted, "http://127.0.0.1:4322/", kTrusted,
       R"(call f: refused: page origin "http://127.0.0.1:4322" is not the launcher's page)"},
      // No origin to show (about:blank): the page's claim is named.
      {kTrusted, "about:blank", "null", R"(call f: refused: page origin "null" is not the launcher's page)"},
      // No trusted origin: no page may call.
      {"", kPage, kTrusted, R"(call f: refused: page origin "http://127.0.0.1:4321" is not the launcher's page)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Shown) + " claiming " + c.Claimed + ", trusted " + c.Trusted);
    LogCapture log;
    auto owned = std::make_unique<FakeWebViewHost>();
    FakeWebViewHost* host = owned.get();
    shell::PageBridge b(std::move(owned), c.Trusted);
    int runs = 0;
    ASSERT_TRUE(b.Bind("f", Typed<>([&] { ++runs; })));
    host->ShowPage(c.Shown);
    const std::string& script = host->StartScripts.back();
    const auto at = script.find("var token = ") + 12;
    const std::string token(bj::parse(script.substr(at, script.find(';', at) - at)).as_string());
    host->PagePosts(bj::serialize(
        bj::object{{"token", token}, {"id", "d:1"}, {"name", "f"}, {"origin", c.Claimed}, {"args", "[]"}}));
    host->Drain();
    ASSERT_EQ(host->Evals.size(), 1u);
    const std::string& settle = host->Evals[0];
    if (*c.Error == 0) {
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(settle, std::string(kSettlePrefix) + R"("d:1", true, null);)");
      EXPECT_NE(log.Text().find("[webview] page called f\n"), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(runs, 0);
      EXPECT_EQ(settle, std::string(kSettlePrefix) + R"("d:1", false, )" + bj::serialize(bj::value(c.Error)) + ");");
      EXPECT_NE(log.Text().find("[webview] call f refused: page origin "), std::string::npos) << log.Text();
    }
  }
}

TEST_F(BridgeProtocol, OutcomesOfACall) {
  ASSERT_TRUE(bridge_->Bind("add", Typed<std::int64_t, std::int64_t>([](std::int64_t a, std::int64_t b) {
    return bj::value(a + b);
  })));
  ASSERT_TRUE(bridge_->Bind("failing", Typed<>([]() -> core::Result<bj::value> {
    return core::Fail("sign in: сервер отклонил вход");
  })));
  ASSERT_TRUE(bridge_->Bind("throwing", [](const std::string&) -> core::Result<std::string> {
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(bridge_->Bind("throwingOther", [](const std::string&) -> core::Result<std::string> { throw 42; }));
  ASSERT_TRUE(bridge_->Bind("notJson", [](const std::string&) -> core::Result<std::string> {
    return std::string("{\"a\":");
  }));
  ASSERT_TRUE(bridge_->Bind("spaced", [](const std::string&) -> core::Result<std::string> {
    return std::string(" { \"a\" : [1, \"</script>\"] } ");
  }));
  ASSERT_TRUE(bridge_->Bind("echoArgs", [](const std::string& args) -> core::Result<std::string> { return args; }));

  struct Case {
    const char* Name;
    const char* Args;
    bool Ok;
    const char* Value;  // JSON
  } cases[] = {
      {"add", "[2,40]", true, "42"},
      {"add", "[1]", false, R"("bad arguments: want 2, got 1")"},
      {"nope", "[]", false, R"("call nope: no such function")"},
      {"failing", "[]", false, R"("sign in: сервер отклонил вход")"},
      {"throwing", "[]", false, R"("throwing: boom")"},
      {"throwingOther", "[]", false, R"("throwingOther: unknown exception")"},
      {"notJson", "[]", false, R"("notJson: result is not JSON: invalid JSON: incomplete JSON")"},
      {"spaced", "[]", true, R"({"a":[1,"</script>"]})"},
      {"echoArgs", R"(["x",{"y":null}])", true, R"(["x",{"y":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + c.Args);
    const std::string id = Call(c.Name, c.Args);
    EXPECT_TRUE(host_->Evals.empty() || Settlements().back().Id != id) << "settled before the queue ran";
    Settlement s = Settled(id);
    EXPECT_EQ(s.Ok, c.Ok);
    EXPECT_EQ(s.Value, bj::parse(c.Value)) << bj::serialize(s.Value);
  }
  // A result is re-encoded as one compact JSON value: the function's own text never reaches the
  // settling script.
  const std::string spaced = Call("spaced", "[]");
  host_->Drain();
  EXPECT_EQ(host_->Evals.back(), std::string(kSettlePrefix) + "\"" + spaced + R"(", true, {"a":[1,"</script>"]});)");
}

// Whatever the function queued while it ran, from any thread, reaches the page before the
// function's promise settles.
TEST_F(BridgeProtocol, PromisesSettleAfterWhatTheCallQueued) {
  shell::PageBridge* b = bridge_.get();
  ASSERT_TRUE(bridge_->Bind("pushTwice", Typed<>([b] {
    b->Dispatch([b] { b->Eval("push 1"); });
    std::thread([b] { b->Dispatch([b] { b->Eval("push 2"); }); }).join();
  })));
  const std::string first = Call("pushTwice", "[]");
  const std::string second = Call("pushTwice", "[]");
  EXPECT_TRUE(host_->Evals.empty()) << "nothing reaches the page during the call";
  host_->Drain();
  std::vector<std::string> order;
  for (const auto& e : host_->Evals) {
    if (e.starts_with(kSettlePrefix))
      order.push_back(e.find(first) != std::string::npos ? "settle 1" : "settle 2");
    else
      order.push_back(e.substr(e.find('\n') + 1, 6));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"push 1", "push 2", "settle 1", "push 1", "push 2", "settle 2"}));
}

// A deferred function answers from another thread when its work ends: the window thread is free
// meanwhile (other calls settle), the answer settles behind what was queued before it, only the
// first answer counts, a call left without an answer is rejected rather than left pending, and
// an answer after the window has gone reaches nothing.
TEST_F(BridgeProtocol, DeferredCallsSettleWhenTheirWorkEnds) {
  shell::PageBridge* b = bridge_.get();
  std::vector<shell::Reply> waiting;  // window thread only
  ASSERT_TRUE(bridge_->BindDeferred("slow", TypedDeferred<std::string>([&](std::string who, shell::Reply reply) {
    EXPECT_FALSE(who.empty());
    waiting.push_back(std::move(reply));
  })));
  ASSERT_TRUE(bridge_->BindDeferred("dropped", TypedDeferred<>([](shell::Reply) {})));
  ASSERT_TRUE(bridge_->Bind("quick", Typed<>([] { return bj::value("quick"); })));

  const std::string slow = Call("slow", R"(["a"])");
  ASSERT_EQ(waiting.size(), 1u) << "the function ran on the call";
  const std::string quick = Call("quick", "[]");
  host_->Drain();
  EXPECT_EQ(Settled(quick).Value, bj::value("quick")) << "the window answers other calls while one waits";
  EXPECT_EQ(Settlements().size(), 1u) << "the deferred call is still pending";

  // The work ends on a thread of its own, after asking for a push.
  std::thread([&, reply = waiting.front()] {
    b->Push([] {
      app::PagePush p;
      p.State.Mode = "n1";
      return p;
    });
    reply(shell::bridge::Encode(bj::object{{"ok", true}}));
    reply(core::Fail("a second answer"));
  }).join();
  host_->Drain();
  Settlement s = Settled(slow);
  EXPECT_TRUE(s.Ok);
  EXPECT_EQ(s.Value, bj::parse(R"({"ok":true})"));
  ASSERT_GE(host_->Evals.size(), 2u);
  EXPECT_NE(host_->Evals[host_->Evals.size() - 2].find(R"({"mode":"n1",)"), std::string::npos)
      << "the push asked for before the answer reaches the page first";

  // Bad arguments reject at once, without running the function.
  const std::string bad = Call("slow", "[1]");
  EXPECT_EQ(waiting.size(), 1u);
  EXPECT_EQ(Settled(bad).Value, bj::value("argument 1: want string, got number"));
  // Nobody answers: the call is rejected once its reply is gone.
  const std::string none = Call("dropped", "[]");
  Settlement lost = Settled(none);
  EXPECT_FALSE(lost.Ok);
  EXPECT_EQ(lost.Value, bj::value("call dropped: no result"));

  // Pending when the bridge is destroyed: the late answer, and the reply's end, reach nothing
  // (a sanitizer build reports a use of the destroyed bridge).
  Call("slow", R"(["b"])");
  ASSERT_EQ(waiting.size(), 2u);
  host_ = nullptr;
  bridge_.reset();
  std::thread([reply = waiting.back()] { reply(shell::bridge::Encode(bj::value(nullptr))); }).join();
  waiting.clear();
}

TEST_F(BridgeProtocol, DispatchKeepsEachThreadsOrderAndWakesTheHostOnce) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) bridge_->Dispatch([&seen, t, i] { seen[t].push_back(i); });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(host_->Posted(), 1u) << "one wake-up drains the whole queue";
  EXPECT_EQ(host_->Drain(), 1);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  // An action that throws is logged; the rest of its batch still runs.
  LogCapture log;
  std::vector<int> ran;
  bridge_->Dispatch([&] { ran.push_back(1); });
  bridge_->Dispatch([] { throw std::runtime_error("broken"); });
  bridge_->Dispatch([&] { ran.push_back(3); });
  host_->Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_NE(log.Text().find("[webview] dispatched action failed: broken\n"), std::string::npos) << log.Text();
}

// Once the window is gone (closed by the launcher or by the system), queued and later actions are
// dropped and nothing reaches the page any more.
TEST_F(BridgeProtocol, TheQueueIsDroppedWithTheWindow) {
  for (bool bySystem : {false, true}) {
    SCOPED_TRACE(bySystem ? "closed by the system" : "destroyed");
    auto owned = std::make_unique<FakeWebViewHost>();
    FakeWebViewHost* host = owned.get();
    shell::PageBridge b(std::move(owned), kTrusted);
    int ran = 0;
    b.Dispatch([&] { ++ran; });
    if (bySystem)
      host->CloseBySystem();
    else
      b.Destroy();
    b.Dispatch([&] { ++ran; });
    b.Eval("late()");
    host->Drain();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(host->Evals.empty());
    EXPECT_EQ(b.NativeHandle(), nullptr);
    b.Destroy();  // idempotent
  }
}

// The pushed state carries saved credentials: scripts run only in a page of the trusted origin.
TEST_F(BridgeProtocol, EvalRunsOnlyInTheTrustedPage) {
  LogCapture log;
  bridge_->Eval("window.uiUpdate({})");
  bridge_->Eval("second()");
  ASSERT_EQ(host_->Evals.size(), 2u);
  EXPECT_EQ(host_->Evals[0], "if (location.origin === \"http://127.0.0.1:4321\") {\nwindow.uiUpdate({})\n}");
  const std::string text = log.Text();
  const std::string line = "[webview] first script evaluated in the page\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once";

  auto owned = std::make_unique<FakeWebViewHost>();
  FakeWebViewHost* host = owned.get();
  shell::PageBridge open(std::move(owned), "");
  open.Eval("f()");
  EXPECT_EQ(host->Evals, std::vector<std::string>{"f()"}) << "no trusted origin: no guard";
}

// Which navigations load, which open in the desktop's browser, which are dropped.
TEST_F(BridgeProtocol, NavigationDecisions) {
  bridge_->Navigate("http://elsewhere.test/start");
  EXPECT_EQ(host_->Navigated, std::vector<std::string>{"http://elsewhere.test/start"});
  struct Case {
    const char* Url;
    bool Gesture;
    bool NewWindow;
    bool Allowed;
    bool Opened;  // in the desktop's browser
  } cases[] = {
      {"http://elsewhere.test/start", false, false, true, false},  // the host's own Navigate
      {"http://elsewhere.test/start?x", false, false, false, false},
      {"http://127.0.0.1:4321/", false, false, true, false},
      {"http://127.0.0.1:4321/other.html#frag", true, false, true, false},
      {"HTTP://127.0.0.1:4321/upper", false, false, true, false},
      {"http://127.0.0.1:4321/new", true, true, false, true},  // a new window never opens here
      {"http://127.0.0.1:4321/new", false, true, false, false},
      {"http://127.0.0.1:4322/", false, false, false, false},
      {"http://127.0.0.1/", false, false, false, false},
      {"https://127.0.0.1:4321/", false, false, false, false},
      {"https://news.example/article", true, false, false, true},
      {"http://news.example/article", true, false, false, true},
      {"https://news.example/article", false, false, false, false},  // not the player's click
      {"file:///etc/passwd", true, false, false, false},
      {"javascript:alert(1)", true, false, false, false},
      {"about:blank", false, false, false, false},
      {"", true, false, false, false},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    host_->Opened.clear();
    EXPECT_EQ(host_->Decide({c.Url, c.Gesture, c.NewWindow}), c.Allowed);
    EXPECT_EQ(host_->Opened, c.Opened ? std::vector<std::string>{c.Url} : std::vector<std::string>{});
  }
  EXPECT_NE(log.Text().find("[webview] navigation to file:///etc/passwd ignored\n"), std::string::npos);
  EXPECT_NE(log.Text().find("[webview] navigation to (none) ignored\n"), std::string::npos);

  host_->OpenResult = core::Fail("no browser");
  EXPECT_FALSE(host_->Decide({"https://news.example/", true, false}));
  EXPECT_NE(log.Text().find("[webview] open https://news.example/ in the browser failed: no browser\n"),
            std::string::npos)
      << log.Text();
}

// A page that loses its web process is loaded again, at most three times a minute; the fourth
// loss within the minute ends the loop with the reason.
TEST_F(BridgeProtocol, ThePageIsReloadedAtMostThreeTimesAMinute) {
  LogCapture log;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bridge_->SetClockForTest([&] { return now; });
  int reloaded = 0;
  std::optional<core::Error> gaveUp;
  bridge_->OnPageLost([&] { ++reloaded; }, [&](const core::Error& e) { gaveUp = e; });

  auto loseAndReload = [&] {
    host_->LosePage("crashed", true);
    EXPECT_EQ(host_->FinishReload(), false) << "the reload waits for the queue";
    host_->Drain();
    EXPECT_TRUE(host_->FinishReload());
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    loseAndReload();
    EXPECT_EQ(host_->Reloads, round);
    EXPECT_EQ(reloaded, round);
    now += std::chrono::seconds(20);
  }
  EXPECT_NE(log.Text().find("[webview] web process ended (crashed), loading the page again\n"), std::string::npos);
  EXPECT_NE(log.Text().find("[webview] page loaded again\n"), std::string::npos);

  // The first loss is a minute old now: this one is the third within the minute.
  loseAndReload();
  EXPECT_EQ(reloaded, 4);
  EXPECT_FALSE(gaveUp);

  // Losses that were asked for, or come with the window closing, are only logged.
  host_->LosePage("terminated by the API", false);
  host_->Drain();
  EXPECT_EQ(host_->Reloads, 4);
  EXPECT_NE(log.Text().find("[webview] web process ended (terminated by the API)\n"), std::string::npos);

  // A fourth loss within the minute.
  now += std::chrono::seconds(1);
  host_->LosePage("memory limit", true);
  host_->Drain();
  EXPECT_EQ(host_->Reloads, 4);
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->Text(), "the page's web process ended 4 times within a minute (memory limit)");
  EXPECT_EQ(host_->Terminates, 1);
  EXPECT_NE(log.Text().find("[webview] web process ended 4 times within a minute (memory limit); giving up\n"),
            std::string::npos)
      << log.Text();

  // A reload queued when the window closes never starts.
  auto owned = std::make_unique<FakeWebViewHost>();
  FakeWebViewHost* host = owned.get();
  shell::PageBridge b(std::move(owned), kTrusted);
  host->LosePage("crashed", true);
  b.Destroy();
  host->Drain();
  EXPECT_EQ(host->Reloads, 0);
  host->LosePage("crashed", true);
  EXPECT_EQ(host->Posted(), 0u);
}

// A host whose web view cannot be brought back (its browser could not be started again): no
// reload, the loop ends at once with the host's reason.
TEST_F(BridgeProtocol, AWebViewGoneForGoodEndsTheLoopAtOnce) {
  int reloaded = 0;
  std::optional<core::Error> gaveUp;
  bridge_->OnPageLost([&] { ++reloaded; }, [&](const core::Error& e) { gaveUp = e; });
  host_->LosePage("the web view could not be started again", true, false);
  host_->Drain();
  EXPECT_EQ(host_->Reloads, 0);
  EXPECT_EQ(reloaded, 0);
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->Text(), "the web view could not be started again");
  EXPECT_EQ(host_->Terminates, 1);
}

TEST(BridgeOriginOf, NamesTheOriginAsTheBrowserDoes) {
  struct Case {
    const char* Url;
    const char* Origin;
  } cases[] = {
      {"http://127.0.0.1:4321/", "http://127.0.0.1:4321"},
      {"http://127.0.0.1:4321", "http://127.0.0.1:4321"},
      {"http://127.0.0.1:4321/a/b?c=d#e", "http://127.0.0.1:4321"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:443/", "http://127.0.0.1:443"},
      {"https://example.com:443/x", "https://example.com"},
      {"https://example.com:80/x", "https://example.com:80"},
      {"https://example.com/x", "https://example.com"},
      {"HTTP://Example.COM:8080/Path", "http://example.com:8080"},
      {"http://user:pw@example.com:81/", "http://example.com:81"},
      {"http://[::1]:4321/", "http://[::1]:4321"},
      {"http://example.com:/", "http://example.com"},
      {"about:blank", ""},
      {"data:text/html,<p>hi", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"http://example.com:99999/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::OriginOf(c.Url), c.Origin) << c.Url;
}

// A host whose page runs each script only when the test says so: the page is busy until then.
class BusyPageHost final : public platform::WebViewHost {
 public:
  void* NativeHandle() override { return this; }
  void SetEvents(platform::HostEvents e) override { events_ = std::move(e); }
  std::string PostFunctionScript() const override { return "null"; }
  void SetStartScript(const std::string&) override {}
  void Eval(const std::string& script) override { EvalThen(script, nullptr); }
  void EvalThen(const std::string& script, std::function<void()> done) override {
    Sent.push_back(script);
    running_.push_back(std::move(done));
  }
  void Post(std::function<void()> fn) override { posted_.push_back(std::move(fn)); }
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
    Delays.push_back(delay);
    Post(std::move(fn));
  }
  void Navigate(const std::string&) override {}
  std::string Url() override { return kPage; }
  core::Status OpenInBrowser(const std::string&) override { return core::Ok(); }
  void Reload(std::function<void()>) override {}
  void Run() override {}
  void Terminate() override {}
  void Destroy() override {}

  // The page has run the oldest script it was given.
  void Ran() {
    auto done = std::move(running_.front());
    running_.pop_front();
    if (done) done();
  }
  void RunPosted() {
    auto fns = std::move(posted_);
    posted_.clear();
    for (auto& fn : fns) fn();
  }
  void LosePage() { events_.PageLost(platform::PageLoss{"crashed", true}); }
  void FirstStateRan() override { ++FirstStates; }

  std::vector<std::string> Sent;
  int FirstStates = 0;
  std::vector<std::chrono::milliseconds> Delays;  // asked of PostAfter

 private:
  platform::HostEvents events_;
  std::deque<std::function<void()>> running_;
  std::vector<std::function<void()>> posted_;
};

// A bridge over a page that is busy until the test says otherwise, on the test's clock: t, which
// the test moves, or a second later at each look when hurried (the push interval then never holds
// a push back).
class BridgeOutbox : public ::testing::Test {
 protected:
  BridgeOutbox() {
    b_.SetClockForTest([this] { return hurried_ ? t_ += std::chrono::seconds(1) : t_; });
  }
  // A batch of scripts sends each in a block of its own.
  static std::string Block(const std::string& s) { return "try {\n" + s + "\n} catch (e) { console.error(e); }\n"; }
  // A state push of mode, and the script it goes to the page as.
  static app::PagePush P(const std::string& mode, std::optional<app::SavedSignIn> once = {}) {
    app::PagePush p;
    p.State.Mode = mode;
    p.Once = std::move(once);
    return p;
  }
  static std::string S(const std::string& mode, std::optional<app::SavedSignIn> once = {}) {
    return shell::PageScript().Push(P(mode, std::move(once)));
  }

  std::unique_ptr<BusyPageHost> owned_ = std::make_unique<BusyPageHost>();
  BusyPageHost* host_ = owned_.get();
  shell::PageBridge b_{std::move(owned_), ""};
  std::chrono::steady_clock::time_point t_ = std::chrono::steady_clock::now();
  bool hurried_ = false;
};

// While the page runs one evaluation, what comes waits: a push is replaced by the next push that
// follows it directly (taking over its saved login), any other script keeps its place between the
// pushes, and all go in the next evaluation, in order. A page lost meanwhile never reports its
// evaluation: the page loaded again is not made to wait for it.
TEST_F(BridgeOutbox, WaitingPushesAreReplacedAndOtherScriptsKeepTheirPlace) {
  hurried_ = true;

  b_.Show(P("a"));
  ASSERT_EQ(host_->Sent, std::vector<std::string>{S("a")}) << "a script alone goes at once, as it is";
  b_.Show(P("b"));
  b_.Eval("settle(1)");
  b_.Show(P("c", app::SavedSignIn{"ann", ""}));
  b_.Show(P("d"));
  b_.Eval("settle(2)");
  b_.Show(P("e"));
  ASSERT_EQ(host_->Sent.size(), 1u) << "nothing more while the page is busy";
  host_->Ran();
  ASSERT_EQ(host_->Sent.size(), 2u);
  EXPECT_EQ(host_->Sent[1], Block(S("b")) + Block("settle(1)") + Block(S("d", app::SavedSignIn{"ann", ""})) +
                               Block("settle(2)") + Block(S("e")));
  host_->Ran();
  EXPECT_EQ(host_->Sent.size(), 2u) << "nothing waits";

  b_.Show(P("f"));
  host_->LosePage();
  b_.Show(P("g"));  // for the lost page: dropped with the reload
  host_->RunPosted();      // the reload
  b_.Show(P("h"));
  ASSERT_EQ(host_->Sent.size(), 4u);
  EXPECT_EQ(host_->Sent[3], S("h")) << "the reloaded page does not wait for the lost one";
  b_.Show(P("i"));
  host_->Ran();  // the lost page's evaluation reports after all: nothing to do with the new one
  EXPECT_EQ(host_->Sent.size(), 4u);
  host_->Ran();
  ASSERT_EQ(host_->Sent.size(), 5u);
  EXPECT_EQ(host_->Sent[4], S("i"));
}

// The saved credentials ride on one push only: a waiting push replaced by a newer one hands them
// over, unless the newer one carries its own; a script between two pushes keeps both, and nothing
// else moves.
TEST_F(BridgeOutbox, AReplacedPushHandsOverTheCredentialsItCarried) {
  hurried_ = true;
  const app::SavedSignIn ann{"ann \"q\"", "p,w}\\"};
  struct Case {
    const char* Name;
    std::optional<app::SavedSignIn> Older, Newer, Want;
  } cases[] = {
      {"the newer push takes them", ann, std::nullopt, ann},
      {"the newer push's own stay", app::SavedSignIn{"old", ""}, app::SavedSignIn{"new", ""},
       app::SavedSignIn{"new", ""}},
      {"nothing carried once", std::nullopt, std::nullopt, std::nullopt},
  };
  b_.Show(P("start"));  // past the page's first push, which never waits
  host_->Ran();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    host_->Sent.clear();
    b_.Eval("busy()");
    b_.Show(P("a", c.Older));
    b_.Show(P("b", c.Newer));
    host_->Ran();
    ASSERT_EQ(host_->Sent.size(), 2u);
    EXPECT_EQ(host_->Sent[1], S("b", c.Want));
    host_->Ran();
  }
  host_->Sent.clear();
  b_.Eval("busy()");
  b_.Show(P("a", ann));
  b_.Eval("settle(1)");
  b_.Show(P("b"));
  host_->Ran();
  ASSERT_EQ(host_->Sent.size(), 2u);
  EXPECT_EQ(host_->Sent[1], Block(S("a", ann)) + Block("settle(1)") + Block(S("b"))) << "no push replaced";
  host_->Ran();
}

// The host is told once, when the page has run the first state, so that it can time the first
// frame; scripts that are no state do not count.
TEST_F(BridgeOutbox, TheHostLearnsOfTheFirstStateWhenThePageRanIt) {
  hurried_ = true;
  b_.Eval("settle(1)");
  host_->Ran();
  EXPECT_EQ(host_->FirstStates, 0);
  b_.Show(P("checking"));
  EXPECT_EQ(host_->FirstStates, 0) << "sent, not yet run";
  host_->Ran();
  EXPECT_EQ(host_->FirstStates, 1);
  b_.Show(P("upToDate"));
  host_->Ran();
  b_.Navigate(kPage);
  b_.Show(P("offline"));
  host_->Ran();
  EXPECT_EQ(host_->FirstStates, 1) << "once per window";
}

// State pushes reach the page at most once per push interval: one that comes sooner waits for
// the interval's timer, replaced by any newer push meanwhile; any other script goes at once and
// takes the waiting push along, in its place.
TEST_F(BridgeOutbox, StatePushesArePacedAndOtherScriptsAreNot) {
  using std::chrono::milliseconds;

  b_.Show(P("a"));
  ASSERT_EQ(host_->Sent, std::vector<std::string>{S("a")}) << "the first push goes at once";
  host_->Ran();
  t_ += milliseconds(5);
  b_.Show(P("b"));
  b_.Show(P("c"));
  EXPECT_EQ(host_->Sent.size(), 1u) << "a push within the interval waits";
  ASSERT_EQ(host_->Delays, std::vector<milliseconds>{milliseconds(11)}) << "one timer, for the rest of the interval";
  t_ += milliseconds(11);
  host_->RunPosted();
  ASSERT_EQ(host_->Sent.size(), 2u);
  EXPECT_EQ(host_->Sent[1], S("c")) << "the timer sends the latest push";
  host_->Ran();

  t_ += milliseconds(1);
  b_.Show(P("d"));
  b_.Eval("settle(1)");
  ASSERT_EQ(host_->Sent.size(), 3u) << "a settlement is not held back, and takes the waiting push along";
  EXPECT_EQ(host_->Sent[2], Block(S("d")) + Block("settle(1)"));
  host_->RunPosted();  // the timer armed for d finds nothing waiting
  EXPECT_EQ(host_->Sent.size(), 3u);
  host_->Ran();

  t_ += milliseconds(100);
  b_.Show(P("e"));
  ASSERT_EQ(host_->Sent.size(), 4u) << "after the interval a push goes at once";
  EXPECT_EQ(host_->Sent[3], S("e"));
}

// At start-up the page's first call is answered while the page is busy with its first layout and
// paint: the page's first state does not wait behind that answer; the states after it do.
TEST_F(BridgeOutbox, ThePagesFirstPushDoesNotWaitForTheEvaluationInFlight) {
  hurried_ = true;

  b_.Navigate(kPage);
  b_.Eval("settle(1)");
  b_.Show(P("checking"));
  ASSERT_EQ(host_->Sent, (std::vector<std::string>{"settle(1)", S("checking")}));
  b_.Show(P("upToDate"));
  b_.Eval("settle(2)");
  EXPECT_EQ(host_->Sent.size(), 2u) << "later scripts wait for the page";
  host_->Ran();
  EXPECT_EQ(host_->Sent.size(), 2u) << "one evaluation is still in flight";
  host_->Ran();
  ASSERT_EQ(host_->Sent.size(), 3u);
  host_->Ran();

  b_.Navigate(kPage);  // a page loaded anew gets its first state at once again
  b_.Eval("settle(3)");
  b_.Show(P("offline"));
  EXPECT_EQ(host_->Sent.size(), 5u);
}

// Pushes from the controller's thread: however many are asked for, a lone request wakes the window
// thread once per push interval, and only the newest is written (when it goes out); a dispatched
// action takes the waiting request along in its place, and a request after it waits its turn.
TEST_F(BridgeOutbox, PushesWakeTheWindowOncePerInterval) {
  std::vector<std::string> written;
  auto request = [&](const std::string& mode) {
    b_.Push([&written, mode] {
      written.push_back(S(mode));
      return P(mode);
    });
  };
  using std::chrono::milliseconds;

  request("0");
  EXPECT_TRUE(host_->Delays.empty()) << "nothing was sent yet: the first push wakes the window at once";
  EXPECT_TRUE(written.empty()) << "written on the window thread, not by the caller";
  host_->RunPosted();
  ASSERT_EQ(host_->Sent, std::vector<std::string>{S("0")});
  host_->Ran();

  t_ += milliseconds(4);
  for (int i = 1; i <= 1000; ++i) request(std::to_string(i));
  ASSERT_EQ(host_->Delays, std::vector<milliseconds>{milliseconds(12)}) << "one wake-up for a thousand pushes";
  t_ += milliseconds(12);
  host_->RunPosted();
  ASSERT_EQ(host_->Sent.size(), 2u);
  EXPECT_EQ(host_->Sent[1], S("1000")) << "the newest";
  EXPECT_EQ(written, (std::vector<std::string>{S("0"), S("1000")})) << "the replaced ones never written";
  host_->Ran();

  t_ += milliseconds(20);
  request("a");
  b_.Dispatch([this] { b_.Eval("settle(1)"); });
  request("b");
  host_->RunPosted();
  ASSERT_EQ(host_->Sent.size(), 3u);
  EXPECT_EQ(host_->Sent[2], S("a")) << "past the interval: at once";
  host_->Ran();
  ASSERT_EQ(host_->Sent.size(), 4u);
  EXPECT_EQ(host_->Sent[3], Block("settle(1)") + Block(S("b"))) << "in the order they came";
  host_->Ran();

  b_.Destroy();
  request("c");
  host_->RunPosted();
  EXPECT_EQ(host_->Sent.size(), 4u) << "nothing once the window is gone";
}

}  // namespace
