// The launcher's window, in this process on a private X server, while the page's sign-in and news
// wait on servers that never answer: the window keeps answering clicks and reads, and the sign-in's
// promise settles when the sign-in ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "app/app.h"
#include "config/config.h"
#include "secrets/secrets.h"
#include "shell/bridge.h"
#include "shell/typed_args.h"
#include "shell/window.h"
#include "services/http_server.h"
#include "support/tempdir.h"
#include "services/ws_server.h"
#include "support/x_session.h"
#include "ui_strings/ui_strings.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace window_test;
using Clock = std::chrono::steady_clock;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::TempDir;
using testing_support::WsServer;

// Reads what the launcher's page shows, through a function bound for the test: the reading goes
// through the window thread like any page call, so a window that does not answer gives nothing.
class PageReader {
 public:
  void Attach(shell::PageBridge& b) {
    bridge_ = &b;
    ASSERT_TRUE(b.Bind("testReport", shell::bridge::Typed<std::string>([this](std::string r) {
      std::lock_guard l(mu_);
      last_ = bj::parse(r).as_object();
      cv_.notify_all();
    })));
  }

  std::optional<bj::object> Read(std::chrono::milliseconds limit) {
    const std::int64_t seq = ++seq_;
    const std::string script = "testReport(JSON.stringify({seq: " + std::to_string(seq) + R"(,
        lang: document.documentElement.lang,
        signIn: document.getElementById('login-btn').textContent,
        signInDisabled: document.getElementById('login-btn').disabled,
        pending: loginPending,
        error: document.getElementById('auth-error').textContent,
        signedOut: !document.getElementById('login-card').classList.contains('hidden')}));)";
    shell::PageBridge* b = bridge_;
    b->Dispatch([b, script] { b->Eval(script); });
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return last_.at("seq").as_int64() >= seq; })) return std::nullopt;
    return last_;
  }

  // Reads until pred holds; the last reading, or nothing when limit passed first.
  template <class Pred>
  std::optional<bj::object> ReadUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto page = Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (page && pred(*page)) return page;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Ends the window's loop.
  void Close() {
    shell::PageBridge* b = bridge_;
    b->Dispatch([b] { b->Terminate(); });
  }

 private:
  shell::PageBridge* bridge_ = nullptr;
  std::int64_t seq_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bj::object last_{{"seq", 0}};
};

// With remember-me ticked the page signs in and asks for the news as soon as it has loaded; the
// sign-in server and the news feed read and never answer. While both wait, a click on EN turns
// the page English; then the sign-in server goes away and the page's sign-in ends with its error.
TEST(WindowCalls, TheWindowAnswersWhileTheSignInWaits) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!HaveProgram(tool)) GTEST_SKIP() << "needs Xvfb and xdotool";
  // The screen is the window's size, so the page's controls sit at fixed screen coordinates.
  auto x = XSession::Start(1200, 700, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().Text();
  setenv("DISPLAY", (*x)->Display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  HttpServer http;
  http.SetBody("/launcher/v1/manifest", R"({"version":"1.0.0","files":[]})", "application/json");
  http.SetReply("/launcher/v1/news", HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders));
  auto ws = std::make_unique<WsServer>();  // no handler: reads and never answers

  TempDir dir("windowcalls");
  ASSERT_TRUE(secrets::Save(dir.Path(), "alice", "secret"));
  config::Config cfg = config::Default();
  cfg.UpdateURL = http.URL("/launcher/v1/manifest");
  cfg.AuthURL = ws->URL("/auth");
  cfg.NewsURL = http.URL("/launcher/v1/news");
  cfg.ServersURL.clear();
  cfg.ImageBase.clear();
  auto app = app::App::New(dir.Path(), dir.Write("launcher.bin", "launcher"), cfg);

  PageReader page;
  std::thread driver;
  auto drive = [&] {
    ASSERT_TRUE(http.WaitForCount("/launcher/v1/news", 1, 60s)) << "the page did not ask for the news";
    bool loginSent = false;
    for (int i = 0; i < 600 && !loginSent; ++i) {
      loginSent = !ws->Messages().empty();
      if (!loginSent) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(loginSent) << "the page did not sign in by itself";

    auto before = page.Read(5s);
    ASSERT_TRUE(before) << "the window does not answer while the sign-in waits";
    EXPECT_EQ(before->at("lang"), "ru");
    EXPECT_EQ(before->at("pending"), true);
    EXPECT_EQ(before->at("signInDisabled"), true);

    // The EN half of the locale toggle, left of the minimise button.
    const auto clicked = Clock::now();
    ASSERT_EQ(RunCommand({"xdotool", "mousemove", "1058", "43", "click", "1"}, (*x)->Display()).Code, 0);
    const std::string english = ui_strings::T("En", "login.signin");
    auto after = page.ReadUntil(
        [&](const bj::object& p) { return p.at("lang") == "en" && p.at("signIn") == english.c_str(); }, 5s);
    ASSERT_TRUE(after) << "the click did not turn the page English while the sign-in waited";
    std::cout << "[ measure ] click on EN to an English page: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count() << " ms\n";
    EXPECT_EQ(after->at("pending"), true) << "the sign-in still waits";
    EXPECT_EQ(ws->Ended(), 0);

    // The sign-in server goes away: the sign-in ends with the client's error, which the page
    // shows once the promise has settled, with the sign-in button usable again.
    ws.reset();
    auto ended = page.ReadUntil([](const bj::object& p) { return p.at("pending") == false; }, 10s);
    ASSERT_TRUE(ended) << "the sign-in's promise did not settle";
    const app::UiState state = app->Snapshot();
    EXPECT_FALSE(state.LoggedIn);
    EXPECT_FALSE(state.AuthError.empty());
    EXPECT_EQ(ended->at("error"), state.AuthError.c_str());
    EXPECT_EQ(ended->at("signInDisabled"), false);
    EXPECT_EQ(ended->at("signedOut"), true);
    EXPECT_EQ(ended->at("lang"), "en");
  };
  const core::Status st = shell::RunWindow(*app, "Window calls", [&](shell::PageBridge& b) {
    page.Attach(b);
    driver = std::thread([&] {
      drive();
      page.Close();
    });
  });
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(st) << st.error().Text();
  // The news fetch still waits: the close ends it within the launcher's wait.
  EXPECT_TRUE(app->Shutdown(5s));
  EXPECT_EQ(http.Count("/launcher/v1/news"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "launcher.credentials.bin")) << "a failed sign-in keeps them";
  EXPECT_NE(dir.Read("launcher.state.json").find("\"En\""), std::string::npos);
}

}  // namespace
