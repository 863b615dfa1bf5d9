// The controller's end: every flow waiting on the network is cancelled and waited for, and a task
// that does not end cannot hold the end up for longer than the limit.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "fixture.h"
#include "services/http_server.h"
#include "support/recording_window.h"
#include "support/tempdir.h"
#include "services/ws_server.h"
#include "app/app.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::RecordingWindow;
using testing_support::TempDir;
using testing_support::WsServer;

constexpr const char* kManifest = "/launcher/v1/manifest";
constexpr const char* kFile = "/launcher/v1/files/data.pak";
constexpr const char* kFeed = "/launcher/v1/servers";
constexpr const char* kNews = "/launcher/v1/news";

struct Controller {
  TempDir dir{"shutdown"};
  HttpServer http;
  WsServer ws;  // the sign-in server: reads and never answers
  RecordingWindow w;
  std::unique_ptr<app::App> app;

  // online: sign in at ws rather than with the offline client.
  explicit Controller(bool online = false) {
    http.SetBody(kManifest, app_test::ManifestJSON("2", {{"data.pak", "new data"}}), "application/json");
    config::Config cfg = app_test::OfflineConfig(http.URL(kManifest));
    cfg.ServersURL = http.URL(kFeed);
    cfg.NewsURL = http.URL(kNews);
    if (online) cfg.AuthURL = ws.URL("/auth");
    app = app::App::New(dir.path(), dir.Write("launcher.bin", "launcher"), cfg);
    app->attachWindow(&w);
  }
};

// Each flow hangs on a server that never answers; Shutdown must end it through its context. The
// limit lies well below the check's own 30 s deadline, and the update and the poll have none
// that would end them.
TEST(AppShutdown, EndsEveryFlowThatWaitsOnTheNetwork) {
  const HttpReply hang = HttpReply().Stalled(HttpReply::Stall::AfterHeaders);
  const struct Case {
    const char* what;
    std::function<void(Controller&)> start;  // starts the flow and waits until it hangs
  } cases[] = {
      {"check",
       [&](Controller& c) {
         c.http.SetReply(kManifest, hang);
         c.app->runTask([a = c.app.get()] { a->recheck(); });
         ASSERT_TRUE(c.http.WaitForCount(kManifest, 1));
       }},
      {"game update",
       [&](Controller& c) {
         c.http.SetReply(kFile, hang);
         c.app->recheck();
         ASSERT_EQ(c.app->snapshot().Mode, "updateAvailable");
         c.app->runTask([a = c.app.get()] { a->startUpdate(); });
         ASSERT_TRUE(c.http.WaitForCount(kFile, 1));
       }},
      {"server poll",
       [&](Controller& c) {
         c.http.SetReply(kFeed, hang);
         ASSERT_TRUE(c.app->onLogin("hero", "pw", false).ok);
         ASSERT_TRUE(c.http.WaitForCount(kFeed, 1));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Controller c;
    tc.start(c);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(c.app->Shutdown(15s)) << "the flow did not end when cancelled";
  }
}

// The page's sign-in and news fetch wait on servers that never answer when the window closes:
// Shutdown ends both within the close's wait, and each still answers the page's call (the
// window is gone by then, but nothing waits forever on an answer that never comes).
TEST(AppShutdown, EndsASignInAndANewsFetchThatWait) {
  Controller c(/*online=*/true);
  c.http.SetReply(kNews, HttpReply().Stalled(HttpReply::Stall::AfterHeaders));
  std::mutex mu;
  std::optional<app::App::LoginResult> login;
  bool newsAnswered = false, newsEmpty = false;
  c.app->startLogin("hero", "pw", true, [&](app::App::LoginResult r) {
    std::lock_guard l(mu);
    login = r;
  });
  c.app->startFetchNews(3, [&](std::optional<std::vector<app::newsItemDTO>> rows) {
    std::lock_guard l(mu);
    newsAnswered = true;
    newsEmpty = !rows;
  });
  ASSERT_TRUE(c.http.WaitForCount(kNews, 1));
  ASSERT_TRUE(c.w.WaitUntil([&] { return !c.ws.Messages().empty(); }));
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(login || newsAnswered) << "both still wait";
  }
  EXPECT_TRUE(c.app->Shutdown(5s)) << "the close's wait did not cover them";
  std::lock_guard l(mu);
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->ok);
  EXPECT_EQ(login->error, "sign-in cancelled");
  EXPECT_TRUE(newsAnswered);
  EXPECT_TRUE(newsEmpty);
  EXPECT_FALSE(c.app->snapshot().LoggedIn);
  EXPECT_FALSE(std::filesystem::exists(c.dir / "launcher.credentials.bin"));

  // Asked for once the end has begun: answered at once, nothing starts.
  std::optional<app::App::LoginResult> late;
  c.app->startLogin("hero", "pw", false, [&](app::App::LoginResult r) { late = r; });
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok);
  EXPECT_EQ(c.ws.Messages().size(), 1u);
}

// A task that does not end (stuck outside any network call) holds Shutdown up only for its
// limit; nothing new starts afterwards.
TEST(AppShutdown, GivesUpOnATaskThatDoesNotEnd) {
  Controller c;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, lateRan = false;
  c.app->runTask([&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  EXPECT_FALSE(c.app->Shutdown(200ms));
  c.app->runTask([&] { lateRan = true; });
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(c.app->Shutdown(15s));
  EXPECT_FALSE(lateRan);
}

}  // namespace
