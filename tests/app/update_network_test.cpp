// The update flow when the network misbehaves: a download that stalls, and an update server
// behind an HTTPS proxy that answers 404. Real loopback servers, a real proxy, real files.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "config/config.h"
#include "platform/http.h"
#include "fixture.h"
#include "support/connect_proxy.h"
#include "services/http_server.h"
#include "support/recording_window.h"
#include "support/tempdir.h"
#include "app/app.h"
#include "updater/updater.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using app_test::Sha;
using app_test::Str;
using testing_support::ConnectProxy;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::RecordingWindow;
using testing_support::TempDir;

constexpr const char* kManifest = "/launcher/v1/manifest";

bj::object LastState(RecordingWindow& w) {
  w.Drain();
  auto pushes = w.Pushes();
  return pushes.empty() ? bj::object{} : bj::parse(pushes.back()).as_object();
}

std::unique_ptr<app::App> StartApp(const TempDir& dir, const std::string& updateURL, RecordingWindow& w,
                                  platform::HttpClientOptions opts) {
  auto exe = dir.Write("launcher.bin", "launcher v1");
  auto app = app::App::New(dir.Path(), exe, app_test::OfflineConfig(updateURL));
  app->SetHttpClientForTest(platform::NewHttpClient(std::move(opts)));
  app->AttachWindow(&w);
  app->OnSetLocale("En");
  return app;
}

TEST(UpdateNetwork, AStalledDownloadEndsInTheErrorStateAndTheRetryRuns) {
  TempDir dir("stall");
  HttpServer http;
  const std::string content = "game data";
  http.SetBody(kManifest, app_test::ManifestJSON("2.0", {{"a.bin", content}}), "application/json");
  // Headers, four bytes, then silence with the connection open.
  http.SetReply("/launcher/v1/files/a.bin", HttpReply().WithBody(content).Stalled(HttpReply::StallPoint::AfterBytes, 4));
  RecordingWindow w;
  platform::HttpClientOptions opts;
  opts.StallTimeout = 1s;
  auto app = StartApp(dir, http.URL(kManifest), w, opts);
  app->Recheck();
  ASSERT_EQ(Str(LastState(w), "mode"), "updateAvailable");

  app->RunTask([&] { app->StartUpdate(); });
  ASSERT_TRUE(http.WaitForCount("/launcher/v1/files/a.bin", 1));
  app->Recheck();  // refused while the download runs
  EXPECT_EQ(http.Count(kManifest), 1);

  // Destroying the App cancels the update, so a missing stall limit fails here instead of hanging.
  ASSERT_TRUE(w.WaitUntil([&] { return Str(LastState(w), "mode") == "error"; }, 30000)) << Str(LastState(w), "status");
  auto failed = LastState(w);
  EXPECT_EQ(Str(failed, "status"), "Update error: download a.bin: Get \"" + http.URL("/launcher/v1/files/a.bin") +
                                       "\": stalled: no data for 1 s");
  // The part that arrived is kept for the retry to continue.
  EXPECT_EQ(dir.Read("a.bin.new"), content.substr(0, 4));

  // The retry button's check runs (once the update's task has let go of its turn, just after
  // the error state), and the update then goes through.
  http.SetBody("/launcher/v1/files/a.bin", content);
  ASSERT_TRUE(w.WaitUntil([&] {
    app->Recheck();
    return http.Count(kManifest) == 2;
  }));
  EXPECT_EQ(Str(LastState(w), "mode"), "updateAvailable");
  app->StartUpdate();
  EXPECT_EQ(Str(LastState(w), "mode"), "upToDate");
  EXPECT_EQ(dir.Read("a.bin"), content);
}

TEST(UpdateNetwork, AMissingManifestBehindAnHttpsProxyKeepsTheInstalledRecord) {
  TempDir dir("proxy");
  updater::Manifest installed;
  installed.Version = "1.0";
  installed.Files = std::vector<updater::FileEntry>{{"a.bin", 5, Sha("alpha"), ""}};
  dir.Write("a.bin", "alpha");
  ASSERT_TRUE(updater::SaveLocalManifest(dir / "manifest.local.json", installed));
  ASSERT_TRUE(updater::SaveLocalVersion(dir / "version.txt", "1.0"));
  const std::string record = dir.Read("manifest.local.json");

  HttpServer tls(HttpServer::kTls);
  // The error page happens to read as a manifest of another version without files.
  tls.SetStatus(kManifest, 404, {}, R"({"version":"2.0","files":[]})");
  ConnectProxy proxy;
  RecordingWindow w;
  platform::HttpClientOptions opts;
  opts.ExtraCaFile = tls.CaFile().string();
  opts.Proxy = proxy.URL();
  auto app = StartApp(dir, tls.URL(kManifest), w, opts);
  app->Recheck();
  auto last = LastState(w);
  EXPECT_EQ(Str(last, "mode"), "offline");
  EXPECT_EQ(Str(last, "version"), "1.0");
  EXPECT_EQ(tls.Count(kManifest), 1);
  EXPECT_FALSE(proxy.Targets().empty());
  EXPECT_EQ(dir.Read("manifest.local.json"), record);
  EXPECT_EQ(dir.Read("version.txt"), "1.0\n");
}

}  // namespace
