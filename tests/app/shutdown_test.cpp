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
  TempDir Dir{"shutdown"};
  HttpServer Http;
  WsServer Ws;  // the sign-in server: reads and never answers
  RecordingWindow W;
  std::unique_ptr<app::App> App;

  // online: sign in at ws rather than with the offline client.
  explicit Controller(bool online = false) {
    Http.SetBody(kManifest, app_test::ManifestJSON("2", {{"data.pak", "new data"}}), "application/json");
    config::Config cfg = app_test::OfflineConfig(Http.URL(kManifest));
    cfg.ServersURL = Http.URL(kFeed);
    cfg.NewsURL = Http.URL(kNews);
    if (online) cfg.AuthURL = Ws.URL("/auth");
    App = app::App::New(Dir.Path(), Dir.Write("launcher.bin", "launcher"), cfg);
    App->AttachWindow(&W);
  }
};

// Each flow hangs on a server that never answers; Shutdown must end it through its context. The
// limit lies well below the check's own 30 s deadline, and the update and the poll have none
// that would end them.
TEST(AppShutdown, EndsEveryFlowThatWaitsOnTheNetwork) {
  const HttpReply hang = HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders);
  const struct Case {
    const char* What;
    std::function<void(Controller&)> Start;  // starts the flow and waits until it hangs
  } cases[] = {
      {"check",
       [&](Controller& c) {
         c.Http.SetReply(kManifest, hang);
         c.App->RunTask([a = c.App.get()] { a->Recheck(); });
         ASSERT_TRUE(c.Http.WaitForCount(kManifest, 1));
       }},
      {"game update",
       [&](Controller& c) {
         c.Http.SetReply(kFile, hang);
         c.App->Recheck();
         ASSERT_EQ(c.App->Snapshot().Mode, "updateAvailable");
         c.App->RunTask([a = c.App.get()] { a->StartUpdate(); });
         ASSERT_TRUE(c.Http.WaitForCount(kFile, 1));
       }},
      {"server poll",
       [&](Controller& c) {
         c.Http.SetReply(kFeed, hang);
         ASSERT_TRUE(c.App->OnLogin("hero", "pw", false).Ok);
         ASSERT_TRUE(c.Http.WaitForCount(kFeed, 1));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.What);
    Controller c;
    tc.Start(c);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(c.App->Shutdown(15s)) << "the flow did not end when cancelled";
  }
}

// The page's sign-in and news fetch wait on servers that never answer when the window closes:
// Shutdown ends both within the close's wait, and each still answers the page's call (the
// window is gone by then, but nothing waits forever on an answer that never comes).
TEST(AppShutdown, EndsASignInAndANewsFetchThatWait) {
  Controller c(/*online=*/true);
  c.Http.SetReply(kNews, HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders));
  std::mutex mu;
  std::optional<app::App::LoginResult> login;
  bool newsAnswered = false, newsEmpty = false;
  c.App->StartLogin("hero", "pw", true, [&](app::App::LoginResult r) {
    std::lock_guard l(mu);
    login = r;
  });
  c.App->StartFetchNews(3, [&](std::optional<std::vector<app::NewsItemDto>> rows) {
    std::lock_guard l(mu);
    newsAnswered = true;
    newsEmpty = !rows;
  });
  ASSERT_TRUE(c.Http.WaitForCount(kNews, 1));
  ASSERT_TRUE(c.W.WaitUntil([&] { return !c.Ws.Messages().empty(); }));
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(login || newsAnswered) << "both still wait";
  }
  EXPECT_TRUE(c.App->Shutdown(5s)) << "the close's wait did not cover them";
  std::lock_guard l(mu);
  ASSERT_TRUE(login);
  EXPECT_FALSE(login->Ok);
  EXPECT_EQ(login->Error, "sign-in cancelled");
  EXPECT_TRUE(newsAnswered);
  EXPECT_TRUE(newsEmpty);
  EXPECT_FALSE(c.App->Snapshot().LoggedIn);
  EXPECT_FALSE(std::filesystem::exists(c.Dir / "launcher.credentials.bin"));

  // Asked for once the end has begun: answered at once, nothing starts.
  std::optional<app::App::LoginResult> late;
  c.App->StartLogin("hero", "pw", false, [&](app::App::LoginResult r) { late = r; });
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->Ok);
  EXPECT_EQ(c.Ws.Messages().size(), 1u);
}

// A task that does not end (stuck outside any network call) holds Shutdown up only for its
// limit; nothing new starts afterwards.
TEST(AppShutdown, GivesUpOnATaskThatDoesNotEnd) {
  Controller c;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, lateRan = false;
  c.App->RunTask([&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  EXPECT_FALSE(c.App->Shutdown(200ms));
  c.App->RunTask([&] { lateRan = true; });
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(c.App->Shutdown(15s));
  EXPECT_FALSE(lateRan);
}

}  // namespace
