// Controller flows against real loopback servers, real files and a recording window: each test
// asserts the sequence of states the page receives.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "fixture.h"
#include "services/http_server.h"
#include "support/log_capture.h"
#include "secrets/secrets.h"
#include "services/ws_server.h"
#include "support/recording_window.h"
#include "support/tempdir.h"
#include "app/app.h"
#include "core/json.h"
#include "platform/instance_lock.h"
#include "updater/updater.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using app_test::Bool;
using app_test::Sha;
using app_test::Str;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::RecordingWindow;
using testing_support::TempDir;

bj::object Parse(const std::string& json) { return bj::parse(json).as_object(); }

// The states the page received, decoded.
std::vector<bj::object> States(RecordingWindow& w) {
  w.Drain();
  std::vector<bj::object> out;
  for (const auto& p : w.Pushes()) out.push_back(Parse(p));
  return out;
}


// An installation directory with a fake launcher executable, plus the services it talks to.
struct Install {
  TempDir Dir{"flows"};
  HttpServer Http;
  std::filesystem::path Exe;
  config::Config Cfg;
  std::unique_ptr<app::App> App;
  RecordingWindow W;

  Install() {
    Exe = Dir.Write("launcher.bin", "launcher v1");
    Cfg = app_test::OfflineConfig(Http.URL("/launcher/v1/manifest"));
    Cfg.NewsURL = Http.URL("/launcher/v1/news");
    Cfg.ServersURL = Http.URL("/launcher/v1/servers");
    Cfg.ImageBase = "https://img.example/launcher/images/";
    Cfg.GameExe = "game.sh";
  }
  app::App& Start() {
    App = app::App::New(Dir.Path(), Exe, Cfg);
    App->AttachWindow(&W);
    return *App;
  }
  void Manifest(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
                bool withLauncher = false, const std::string& launcherContent = "launcher v1") {
    auto all = files;
    if (withLauncher) all.emplace_back(updater::LauncherEntryName(updater::NativeLauncherSystem()), launcherContent);
    for (const auto& [path, content] : all) Http.SetBody("/launcher/v1/files/" + path, content);
    Http.SetBody("/launcher/v1/manifest", app_test::ManifestJSON(version, all), "application/json");
  }
};

TEST(UpdateFlow, ServerDownGivesOfflineWithInstalledVersionAndPlay) {
  Install in;
  in.Cfg.UpdateURL = "http://127.0.0.1:1/launcher/v1/manifest";  // nothing listens on port 1
  in.Dir.Write("version.txt", " 1.4.2\r\n");
  auto& app = in.Start();
  ASSERT_TRUE(app.OnLogin("player", "pw", false).Ok);
  app.Recheck();
  auto states = States(in.W);
  ASSERT_GE(states.size(), 3u);
  const auto& last = states.back();
  EXPECT_EQ(Str(last, "mode"), "offline");
  EXPECT_EQ(Str(last, "version"), "1.4.2");
  EXPECT_EQ(Str(last, "status"), "Не удалось установить соединение");
  EXPECT_TRUE(Bool(last, "canPlay"));  // velmor-candrel is online
  EXPECT_FALSE(Bool(last, "busy"));
  // The check went through "checking" with play off, then the updater's own stage message.
  bool sawChecking = false, sawStage = false;
  for (const auto& s : states) {
    if (Str(s, "mode") == "checking") {
      sawChecking = true;
      EXPECT_FALSE(Bool(s, "canPlay"));
    }
    if (Str(s, "status") == "Проверка обновлений...") sawStage = true;
  }
  EXPECT_TRUE(sawChecking && sawStage);
}

TEST(UpdateFlow, NoVersionFileAndNoConnectionLeavesVersionOut) {
  Install in;
  in.Cfg.UpdateURL = "http://127.0.0.1:1/m";
  in.Start().Recheck();
  auto last = States(in.W).back();
  EXPECT_EQ(Str(last, "mode"), "offline");
  EXPECT_FALSE(last.contains("version"));
}

TEST(UpdateFlow, CorruptLocalManifestIsOfflineEvenWhenServerAnswers) {
  Install in;
  in.Manifest("2.0", {{"data/a.bin", "A"}});
  in.Dir.Write("manifest.local.json", "{not json");
  in.Start().Recheck();
  auto last = States(in.W).back();
  EXPECT_EQ(Str(last, "mode"), "offline");
  EXPECT_EQ(Str(last, "status"), "Не удалось установить соединение");
  EXPECT_EQ(in.Http.Count("/launcher/v1/manifest"), 1);
}

TEST(UpdateFlow, VersionOnlyChangeIsRecorded) {
  Install in;
  in.Manifest("2.0", {{"data/a.bin", "A"}});
  in.Dir.Write("data/a.bin", "A");
  in.Dir.Write("version.txt", "1.0\n");
  // The local manifest already lists the published digest.
  updater::Manifest local;
  local.Version = "1.0";
  local.Files = std::vector<updater::FileEntry>{{"data/a.bin", 1, Sha("A"), ""}};
  ASSERT_TRUE(updater::SaveLocalManifest(in.Dir / "manifest.local.json", local));
  in.Start().Recheck();
  auto last = States(in.W).back();
  EXPECT_EQ(Str(last, "mode"), "upToDate");
  EXPECT_EQ(Str(last, "version"), "2.0");
  EXPECT_EQ(Str(last, "status"), "Клиент актуален · 2.0");
  EXPECT_EQ(in.Dir.Read("version.txt"), "2.0\n");
  EXPECT_EQ(updater::LoadLocalManifest(in.Dir / "manifest.local.json")->Version, "2.0");
}

TEST(UpdateFlow, GameUpdateWithProgressThenUpToDate) {
  Install in;
  std::string big(200 * 1024, 'x');
  in.Manifest("3.0", {{"data/big.bin", big}, {"data/small.bin", "s"}});
  auto& app = in.Start();
  app.StartUpdate();  // before any successful check: nothing happens
  EXPECT_TRUE(States(in.W).empty());
  app.Recheck();
  auto afterCheck = States(in.W).back();
  EXPECT_EQ(Str(afterCheck, "mode"), "updateAvailable");
  EXPECT_EQ(Str(afterCheck, "status"), "Доступно обновление до 3.0 · 2 файл(ов), ~200.0 KiB");
  in.W.Drain();
  size_t before = in.W.Pushes().size();
  app.StartUpdate();
  auto states = States(in.W);
  std::vector<bj::object> run(states.begin() + static_cast<long>(before), states.end());
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(Str(run.front(), "mode"), "updating");
  EXPECT_EQ(Str(run.front(), "status"), "Скачивание...");
  EXPECT_EQ(run.front().at("bytesTotal").as_int64(), static_cast<std::int64_t>(big.size() + 1));
  // Progress: the file messages and growing byte counts.
  std::int64_t lastDone = -1;
  bool sawFileMessage = false;
  for (size_t i = 1; i + 1 < run.size(); ++i) {
    if (Str(run[i], "status").rfind("Скачивание data/big.bin (1/2)", 0) == 0) sawFileMessage = true;
    if (Str(run[i], "mode") == "updating" && run[i].contains("bytesDone")) {
      std::int64_t done = run[i].at("bytesDone").as_int64();
      EXPECT_GE(done, lastDone);
      lastDone = done;
    }
  }
  EXPECT_TRUE(sawFileMessage);
  EXPECT_GE(lastDone, static_cast<std::int64_t>(big.size()));
  const auto& last = run.back();
  EXPECT_EQ(Str(last, "mode"), "upToDate");
  EXPECT_EQ(Str(last, "status"), "Обновление установлено · 3.0");
  EXPECT_FALSE(last.contains("bytesDone"));
  EXPECT_FALSE(last.contains("bytesTotal"));
  EXPECT_EQ(in.Dir.Read("data/big.bin"), big);
  EXPECT_EQ(in.Dir.Read("version.txt"), "3.0\n");
}

TEST(UpdateFlow, UpdateErrorThenRetry) {
  Install in;
  in.Manifest("3.0", {{"a.bin", "good"}});
  in.Http.SetBody("/launcher/v1/files/a.bin", "bad!");  // the entry's size: only the digest differs
  auto& app = in.Start();
  app.OnSetLocale("En");
  app.Recheck();
  app.StartUpdate();
  auto last = States(in.W).back();
  EXPECT_EQ(Str(last, "mode"), "error");
  EXPECT_EQ(Str(last, "status").rfind("Update error: download a.bin: sha256 mismatch: got ", 0), 0u) << Str(last, "status");
  EXPECT_FALSE(std::filesystem::exists(in.Dir / "a.bin"));
  EXPECT_FALSE(std::filesystem::exists(in.Dir / "a.bin.new"));
  in.Http.SetBody("/launcher/v1/files/a.bin", "good");
  app.Recheck();
  app.StartUpdate();
  last = States(in.W).back();
  EXPECT_EQ(Str(last, "mode"), "upToDate");
  EXPECT_EQ(Str(last, "status"), "Update installed · 3.0");
  EXPECT_EQ(in.Dir.Read("a.bin"), "good");
}

// Another launcher holding the installation (here a lock of this process's own, as the other
// process's would be): the update and the launcher's replacement each wait a moment, then name
// the cause on the status line and change nothing; once it is released the update goes through.
TEST(UpdateFlow, AnotherLauncherUpdatingIsNamedAndNothingChanges) {
  for (bool launcher : {false, true}) {
    SCOPED_TRACE(launcher ? "launcher update" : "game update");
    Install in;
    in.Manifest("3.0", {{"a.bin", "good"}}, launcher, "launcher v2");
    auto& app = in.Start();
    app.OnSetLocale("En");
    app.Recheck();
    auto other = platform::FileLock::Acquire(in.Dir / ".launcher.lock", 0ms);
    ASSERT_TRUE(other && *other);
    app.StartUpdate();
    auto last = States(in.W).back();
    EXPECT_EQ(Str(last, "mode"), "error");
    EXPECT_EQ(Str(last, "status"), "Update error: another launcher is updating this installation");
    EXPECT_FALSE(std::filesystem::exists(in.Dir / "a.bin"));
    EXPECT_EQ(in.Http.Count("/launcher/v1/files/a.bin") + in.Http.Count("/launcher/v1/files/launcher.exe"), 0);
    if (launcher) continue;  // a launcher update that goes through ends this process
    other->reset();
    app.Recheck();
    app.StartUpdate();
    last = States(in.W).back();
    EXPECT_EQ(Str(last, "status"), "Update installed · 3.0");
    EXPECT_EQ(in.Dir.Read("a.bin"), "good");
  }
}

TEST(UpdateFlow, LauncherUpdateGoesFirst) {
  Install in;
  in.Manifest("4.0", {{"a.bin", "A"}}, /*withLauncher=*/true, "launcher v2");
  auto& app = in.Start();
  app.Recheck();
  auto last = States(in.W).back();
  EXPECT_EQ(Str(last, "mode"), "updateAvailable");
  EXPECT_EQ(Str(last, "status"), "Доступно обновление лаунчера · ~11 B");
  // The language switch rebuilds the launcher text with the same size.
  app.OnSetLocale("En");
  EXPECT_EQ(Str(States(in.W).back(), "status"), "Launcher update available · ~11 B");
}

// A check under way on a thread of its own: the manifest answers after 300 ms, and the check has
// asked for it when this returns.
std::thread CheckUnderWay(Install& in, app::App& app) {
  HttpReply slow;
  slow.Body = R"({"version":"1","files":[]})";
  slow.HeaderDelay = 300ms;
  in.Http.SetReply("/launcher/v1/manifest", slow);
  std::thread t([&app] { app.Recheck(); });
  EXPECT_TRUE(in.Http.WaitForCount("/launcher/v1/manifest", 1));
  return t;
}

TEST(UpdateFlow, ConcurrentChecksAreRefused) {
  Install in;
  auto& app = in.Start();
  std::thread t = CheckUnderWay(in, app);
  app.Recheck();      // refused: returns at once
  app.StartUpdate();  // no check result yet anyway
  t.join();
  EXPECT_EQ(in.Http.Count("/launcher/v1/manifest"), 1);
  EXPECT_EQ(Str(States(in.W).back(), "mode"), "upToDate");
}

// After a page failure the executable waits for the update flow under way before it ends: the
// wait returns once the flow has ended, not before, and at once when none runs.
TEST(UpdateFlow, WaitingForTheFlowEndsWithTheFlow) {
  Install in;
  auto& app = in.Start();
  std::thread t = CheckUnderWay(in, app);
  app.WaitForUpdateFlow();
  // The controller's own state: the push to the window may still be on its way.
  EXPECT_EQ(app.Snapshot().Mode, "upToDate") << "the wait returned before the check ended";
  t.join();
  app.WaitForUpdateFlow();  // none runs
}

// The debug log while it lives (declare it before the App, whose tasks may still log).
using testing_support::LogCapture;

const std::string kReplacement = "\xEF\xBF\xBD";

#ifndef _WIN32
// Too little room is found before the first byte and said in the player's language, with figures.
TEST(UpdateFlow, NoRoomOnTheDiskIsSaidInThePlayersLanguage) {
  struct Case {
    const char* Locale;
    std::string Status;  // the beginning of the status line
  };
  for (const Case& c : {Case{"Ru", "Недостаточно места на диске: нужно 2.0 MiB, свободно "},
                        Case{"En", "Not enough disk space: 2.0 MiB needed, "}}) {
    SCOPED_TRACE(c.Locale);
    Install in;
    const auto game = in.Dir / "game";
    std::filesystem::create_directories(game);
    if (::mount("tmpfs", game.c_str(), "tmpfs", 0, "size=1048576") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount {
      std::filesystem::path At;
      ~Unmount() { ::umount2(At.c_str(), MNT_DETACH); }
    } unmount{game};
    in.Manifest("3.0", {{"big.bin", std::string(2 << 20, 'x')}});
    in.App = app::App::New(game, in.Exe, in.Cfg);
    in.App->AttachWindow(&in.W);
    in.App->OnSetLocale(c.Locale);
    in.App->Recheck();
    in.App->StartUpdate();
    auto last = States(in.W).back();
    EXPECT_EQ(Str(last, "mode"), "error");
    EXPECT_EQ(Str(last, "status").rfind(c.Status, 0), 0u) << Str(last, "status");
    EXPECT_EQ(in.Http.Count("/launcher/v1/files/big.bin"), 0);
    in.App.reset();
  }
}
#endif

// A failed check shows only "no connection" and a failed update only its status line: the log
// must say why. A server's reason phrase in Latin-1 reaches it as valid UTF-8.
TEST(UpdateFlow, FailuresAreLoggedWithTheirError) {
  LogCapture log;
  Install in;
  in.Http.SetStatus("/launcher/v1/manifest", 500, "Dienst nicht verf\xFCgbar");
  auto& app = in.Start();
  app.Recheck();
  EXPECT_EQ(Str(States(in.W).back(), "mode"), "offline");
  EXPECT_NE(log.Text().find("ui: updater.Check failed: fetch manifest: HTTP 500: 500 Dienst nicht verf" +
                            kReplacement + "gbar\n"),
            std::string::npos)
      << log.Text();

  in.Manifest("3.0", {{"a.bin", "good"}});
  in.Http.SetStatus("/launcher/v1/files/a.bin", 503);
  app.Recheck();
  app.StartUpdate();
  const std::string status = Str(States(in.W).back(), "status");
  EXPECT_EQ(status.rfind("Ошибка обновления: download a.bin: HTTP 503", 0), 0u) << status;
  const std::string text = log.Text();
  EXPECT_NE(text.find("ui: updater.Apply failed: download a.bin: HTTP 503"), std::string::npos) << text;
  EXPECT_TRUE(core::IsValidUTF8(text));
}

}  // namespace

namespace {

std::string ServersFeed(const std::vector<std::tuple<std::string, int, std::string>>& rows) {
  bj::array items;
  for (const auto& [id, online, status] : rows) items.push_back(bj::object{{"id", id}, {"online", online}, {"status", status}});
  return bj::serialize(bj::object{{"items", items}});
}

std::vector<std::string> ServerRow(const bj::object& state, const std::string& id) {
  for (const auto& v : state.at("servers").as_array()) {
    const auto& o = v.as_object();
    if (o.at("id").as_string() == id)
      return {std::to_string(o.at("playersOnline").as_int64()), std::string(o.at("status").as_string())};
  }
  return {};
}

TEST(SignInFlow, OfflineClientSelectsFirstOnlineAndPolls) {
  Install in;
  in.Http.SetBody("/launcher/v1/servers",
                  ServersFeed({{"velmor-candrel", 12, "down"}, {"durnask", 7, "online"}, {"sandbox", 3, "up"},
                               {"unknown", 99, "up"}, {"durnask", 8, "weird"}}),
                  "application/json");
  auto& app = in.Start();
  app.SetPollIntervalForTest(50ms);
  auto res = app.OnLogin("hero", "pw", false);
  ASSERT_TRUE(res.Ok) << res.Error;
  auto first = States(in.W).front();
  EXPECT_TRUE(Bool(first, "loggedIn"));
  EXPECT_EQ(Str(first, "userName"), "hero");
  EXPECT_EQ(Str(first, "selectedServer"), "velmor-candrel");
  EXPECT_EQ(ServerRow(first, "velmor-candrel"), (std::vector<std::string>{"1247", "online"}));
  EXPECT_EQ(in.Dir.Read("launcher.state.json"), "{\n  \"locale\": \"Ru\",\n  \"last_server_id\": \"velmor-candrel\"\n}");
  // The poll merges the feed into the sign-in list.
  ASSERT_TRUE(in.W.WaitUntil([&] { return States(in.W).size() >= 2; }));
  auto polled = States(in.W)[1];
  EXPECT_EQ(ServerRow(polled, "velmor-candrel"), (std::vector<std::string>{"12", "offline"}));  // "down"
  EXPECT_EQ(ServerRow(polled, "durnask"), (std::vector<std::string>{"8", "online"}));  // later duplicate, unknown word
  EXPECT_EQ(ServerRow(polled, "sandbox"), (std::vector<std::string>{"3", "maintenance"}));  // maintenance kept
  EXPECT_EQ(polled.at("servers").as_array().size(), 3u);
  EXPECT_FALSE(Bool(polled, "canPlay"));  // selected server now offline
  app.OnLogout();
  auto out = States(in.W).back();
  EXPECT_FALSE(Bool(out, "loggedIn"));
  EXPECT_FALSE(out.contains("servers"));
  EXPECT_FALSE(out.contains("selectedServer"));
  // The state file keeps the last server; no poll push after sign-out.
  EXPECT_NE(in.Dir.Read("launcher.state.json").find("velmor-candrel"), std::string::npos);
  size_t n = in.W.Pushes().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(States(in.W).size(), n);
}

TEST(SignInFlow, MissingServerFromFeedRevertsToSignInValues) {
  Install in;
  in.Http.SetBody("/launcher/v1/servers", ServersFeed({{"durnask", 5, "down"}}), "application/json");
  auto& app = in.Start();
  app.SetPollIntervalForTest(30ms);
  ASSERT_TRUE(app.OnLogin("hero", "pw", false).Ok);
  ASSERT_TRUE(in.W.WaitUntil([&] { return States(in.W).size() >= 2; }));
  EXPECT_EQ(ServerRow(States(in.W)[1], "durnask"), (std::vector<std::string>{"5", "offline"}));
  in.Http.SetBody("/launcher/v1/servers", ServersFeed({}), "application/json");
  ASSERT_TRUE(in.W.WaitUntil([&] {
    auto s = States(in.W);
    return ServerRow(s.back(), "durnask") == std::vector<std::string>{"432", "online"};
  }));
}

TEST(SignInFlow, SavedServerSelectionRules) {
  struct Case {
    const char* Saved;
    const char* Want;
  } cases[] = {
      {"sandbox", "sandbox"},         // listed: kept even in maintenance
      {"gone", "velmor-candrel"},     // not listed: first online
      {"", "velmor-candrel"},         // none: first online
  };
  for (const auto& c : cases) {
    Install in;
    in.Cfg.ServersURL.clear();  // no poll
    if (*c.Saved) in.Dir.Write("launcher.state.json", std::string(R"({"locale":"Ru","last_server_id":")") + c.Saved + "\"}");
    auto& app = in.Start();
    ASSERT_TRUE(app.OnLogin("u", "p", false).Ok);
    auto s = States(in.W).back();
    EXPECT_EQ(Str(s, "selectedServer"), c.Want) << c.Saved;
    EXPECT_EQ(in.Http.Count("/launcher/v1/servers"), 0);
  }
}

TEST(SignInFlow, SignOutThenSignInDoesNotRestoreSelection) {
  Install in;
  in.Cfg.ServersURL.clear();
  auto& app = in.Start();
  ASSERT_TRUE(app.OnLogin("u", "p", false).Ok);
  app.OnSelectServer("durnask");
  EXPECT_NE(in.Dir.Read("launcher.state.json").find("durnask"), std::string::npos);
  app.OnLogout();
  ASSERT_TRUE(app.OnLogin("u", "p", false).Ok);
  EXPECT_EQ(Str(States(in.W).back(), "selectedServer"), "velmor-candrel");
  // Selecting an unlisted id is taken as is, saved, and makes play impossible.
  app.OnSelectServer("nowhere");
  auto s = States(in.W).back();
  EXPECT_EQ(Str(s, "selectedServer"), "nowhere");
  EXPECT_FALSE(Bool(s, "canPlay"));
}

TEST(SignInFlow, EmptyCredentialsRefusedWithoutChangingAnything) {
  Install in;
  auto& app = in.Start();
  auto r = app.OnLogin("", "pw", true);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, "неверный логин или пароль");
  auto s = States(in.W).back();
  EXPECT_EQ(Str(s, "authError"), "неверный логин или пароль");
  EXPECT_FALSE(Bool(s, "loggedIn"));
  EXPECT_FALSE(std::filesystem::exists(in.Dir / "launcher.credentials.bin"));
}

TEST(SignInFlow, SignOutDuringFetchEndsItWithOneLogLine) {
  Install in;
  in.Http.SetReply("/launcher/v1/servers", {.Stall = HttpReply::StallPoint::BeforeHeaders});
  std::FILE* log = std::fopen((in.Dir / "debug.log").c_str(), "w+");
  core::SetLogOutput(log);
  auto& app = in.Start();
  ASSERT_TRUE(app.OnLogin("u", "p", false).Ok);
  ASSERT_TRUE(in.Http.WaitForCount("/launcher/v1/servers", 1));
  auto t0 = std::chrono::steady_clock::now();
  app.OnLogout();
  in.App.reset();  // waits for the poll task, which must end promptly
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  core::SetLogOutput(nullptr);
  std::fclose(log);
  std::string text = in.Dir.Read("debug.log");
  size_t first = text.find("ui: servers fetch failed: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("ui: servers fetch failed: ", first + 1), std::string::npos);
}

// ---- play ----

struct Game {
  static void Lay(TempDir& dir, bool withEnglish = true) {
    dir.Write("assets/xml/dataDecompressed.swf", "data-ru");
    dir.Write("langData.swf", "lang-ru");
    if (withEnglish) {
      dir.Write("lang/En/dataDecompressed.swf", "data-en");
      dir.Write("lang/En/langData.swf", "lang-en");
    }
    auto script = dir.Write("game.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
};

TEST(PlayFlow, StartsGameWithFiveArgumentsAndCloses) {
  Install in;
  Game::Lay(in.Dir);
  in.Cfg.ServersURL.clear();
  auto& app = in.Start();
  app.OnSetLocale("En");
  ASSERT_TRUE(app.OnLogin("hero name", "pw", false).Ok);
  app.OnSelectServer("durnask");
  EXPECT_EQ(app.ComposeGameArgs(),
            (std::vector<std::string>{"--session=mock-hero name", "--username=hero name", "--server-id=durnask",
                                      std::string("--server=") + config::kDefaultServiceHost + ":30102", "--lang=En"}));
  app.OnPlay();
  auto s = States(in.W).back();
  EXPECT_EQ(Str(s, "status").rfind("Game started (PID ", 0), 0u) << Str(s, "status");
  EXPECT_TRUE(in.W.WaitUntil([&] { return in.W.Terminated(); }, 3000));
  ASSERT_TRUE(in.W.WaitUntil([&] { return in.Dir.Read("args.txt") != "<missing>"; }, 3000));
  EXPECT_EQ(in.Dir.Read("args.txt"), "--session=mock-hero name\n--username=hero name\n--server-id=durnask\n--server=" +
                                         std::string(config::kDefaultServiceHost) + ":30102\n--lang=En\n");
  EXPECT_EQ(in.Dir.Read("langData.swf"), "lang-en");
  EXPECT_EQ(in.Dir.Read("lang/Ru/langData.swf"), "lang-ru");
}

TEST(PlayFlow, MissingEnglishBundleIsAnErrorAndNoGame) {
  Install in;
  Game::Lay(in.Dir, /*withEnglish=*/false);
  auto& app = in.Start();
  app.OnSetLocale("En");
  app.OnPlay();
  auto s = States(in.W).back();
  EXPECT_EQ(Str(s, "mode"), "error");
  EXPECT_EQ(Str(s, "status"), "Failed to switch language: файлы локали \"En\" не найдены в " + (in.Dir / "lang" / "En").string());
  EXPECT_FALSE(in.W.Terminated());
  EXPECT_EQ(in.Dir.Read("args.txt"), "<missing>");
}

TEST(PlayFlow, MissingGameExecutable) {
  Install in;
  Game::Lay(in.Dir);
  in.Cfg.GameExe = "NoSuchGame.exe";
  auto& app = in.Start();
  app.OnPlay();  // not signed in: no arguments, but the start itself fails
  auto s = States(in.W).back();
  EXPECT_EQ(Str(s, "mode"), "error");
  EXPECT_EQ(Str(s, "status").rfind("Не удалось запустить игру: game exe not found at " + (in.Dir / "NoSuchGame.exe").string(), 0), 0u)
      << Str(s, "status");
}

// ---- news ----

TEST(NewsFlow, RowsFromFeed) {
  Install in;
  in.Http.SetBody("/launcher/v1/news", R"({"items":[
      {"id":"1","title":"T1","body":"B1","author":"A","image_url":"https://x/1.png","image_key":"k.png","published_at":"2025-03-05T12:00:00.250+03:00"},
      {"id":"2","title":"T2","body":"B2","author":"A","image_key":"two.png","published_at":"2025-03-05T09:00:00Z"},
      {"id":"3","title":"T3","body":"B3","author":"A"}],"next_cursor":"c"})", "application/json");
  auto& app = in.Start();
  auto rows = app.FetchNews(3);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].ImageURL, "https://x/1.png");
  EXPECT_EQ((*rows)[0].PublishedAt, "2025-03-05T12:00:00+03:00");
  EXPECT_EQ((*rows)[1].ImageURL, "https://img.example/launcher/images/two.png");
  EXPECT_EQ((*rows)[1].PublishedAt, "2025-03-05T09:00:00Z");
  EXPECT_EQ((*rows)[2].ImageURL, "");
  EXPECT_EQ((*rows)[2].PublishedAt, "0001-01-01T00:00:00Z");
  auto reqs = in.Http.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Query, "limit=3");
}

TEST(NewsFlow, EveryFailureIsNull) {
  Install in;
  in.Cfg.ImageBase.clear();
  in.Http.SetBody("/empty", R"({"items":[]})", "application/json");
  in.Http.SetStatus("/missing", 404);
  in.Http.SetBody("/bad", R"({"items":[{"id":5}]})", "application/json");
  in.Http.SetReply("/slow", {.Stall = HttpReply::StallPoint::BeforeHeaders});
  for (std::string path : {"", "/empty", "/missing", "/bad"}) {
    in.Cfg.NewsURL = path.empty() ? "" : in.Http.URL(path);
    auto app = app::App::New(in.Dir.Path(), in.Exe, in.Cfg);
    EXPECT_FALSE(app->FetchNews(3)) << path;
  }
}

TEST(NewsFlow, ImageKeyWithoutBaseIsEmpty) {
  Install in;
  in.Cfg.ImageBase.clear();
  in.Http.SetBody("/launcher/v1/news", R"({"items":[{"id":"1","image_key":"k.png"}]})", "application/json");
  auto rows = in.Start().FetchNews(0);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].ImageURL, "");
  EXPECT_EQ(in.Http.Requests().back().Query, "");
}

}  // namespace

// ---- sign-in over the real WebSocket protocol ----

namespace {

using testing_support::FakeGameServer;
using testing_support::LoginResponder;
using testing_support::WsServer;

struct OnlineInstall : Install {
  WsServer Ws;
  explicit OnlineInstall(std::vector<FakeGameServer> servers = {{7, "10.0.0.7", 30101, "Velmor", 1},
                                                                {8, "10.0.0.8", 30102, "Durnask", 0}},
                         std::string refusal = "неверный логин или пароль") {
    Ws.SetHandler(LoginResponder({.Accounts = {{"alice", "s3cret \"пароль\"", "sess-alice"}},
                                  .Servers = std::move(servers),
                                  .Refusal = std::move(refusal)}));
    Cfg.AuthURL = Ws.URL("/auth");
    Cfg.ServersURL.clear();
  }
};

TEST(SignInFlowOnline, RefusalShowsServerText) {
  OnlineInstall in({}, "  Аккаунт заблокирован \n");
  auto& app = in.Start();
  auto r = app.OnLogin("alice", "wrong", true);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, "Аккаунт заблокирован");
  EXPECT_EQ(Str(States(in.W).back(), "authError"), "Аккаунт заблокирован");
  EXPECT_FALSE(std::filesystem::exists(in.Dir / "launcher.credentials.bin"));
}

TEST(SignInFlowOnline, RememberMeWritesAndClearsCredentials) {
  OnlineInstall in;
  const std::string pw = "s3cret \"пароль\"";
  {
    auto& app = in.Start();
    ASSERT_TRUE(app.OnLogin("alice", pw, true).Ok);
    auto s = States(in.W).back();
    EXPECT_EQ(Str(s, "selectedServer"), "7");  // first online row
    EXPECT_EQ(ServerRow(s, "8"), (std::vector<std::string>{"0", "offline"}));
    ASSERT_TRUE(std::filesystem::exists(in.Dir / "launcher.credentials.bin"));
    EXPECT_EQ(in.Dir.Read("launcher.credentials.bin").find("alice"), std::string::npos);
    EXPECT_EQ(app.ComposeGameArgs(),
              (std::vector<std::string>{"--session=sess-alice", "--username=alice", "--server-id=7",
                                        "--server=10.0.0.7:30101", "--lang=Ru"}));
  }
  // The next start offers the saved credentials once, then keeps only rememberMe.
  RecordingWindow w2;
  auto app2 = app::App::New(in.Dir.Path(), in.Exe, in.Cfg);
  app2->AttachWindow(&w2);
  app2->SetState([](app::UiState&) {});
  app2->SetState([](app::UiState&) {});
  auto states = States(w2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(Str(states[0], "savedLogin"), "alice");
  EXPECT_EQ(Str(states[0], "savedPassword"), pw);
  EXPECT_TRUE(Bool(states[0], "autoLoginPending"));
  EXPECT_TRUE(Bool(states[0], "rememberMe"));
  EXPECT_FALSE(states[1].contains("savedLogin"));
  EXPECT_FALSE(states[1].contains("savedPassword"));
  EXPECT_FALSE(states[1].contains("autoLoginPending"));
  EXPECT_TRUE(Bool(states[1], "rememberMe"));
  // Signing in without the box deletes the file; a failed sign-in would not have.
  EXPECT_FALSE(app2->OnLogin("alice", "bad", false).Ok);
  EXPECT_TRUE(std::filesystem::exists(in.Dir / "launcher.credentials.bin"));
  ASSERT_TRUE(app2->OnLogin("alice", pw, false).Ok);
  EXPECT_FALSE(std::filesystem::exists(in.Dir / "launcher.credentials.bin"));
}

// Names and messages of the sign-in server are raw bytes: the page and the bound call's result
// get valid UTF-8 (the web view drops a push that is not), the log too.
TEST(SignInFlowOnline, ServerTextThatIsNotUTF8) {
  LogCapture log;
  OnlineInstall in({{7, "10.0.0.7", 30101, "Vel\xFFmor", 1}}, "bad \xC0\xAF");
  auto& app = in.Start();
  auto r = app.OnLogin("alice", "wrong", false);
  EXPECT_FALSE(r.Ok);
  const std::string want = "bad " + kReplacement + kReplacement;
  EXPECT_EQ(Str(States(in.W).back(), "authError"), want);
  bj::value result = bj::parse(core::json::Compact(bj::value(bj::object{{"ok", r.Ok}, {"error", r.Error}})));
  EXPECT_EQ(result.at("error").as_string(), want);
  EXPECT_NE(log.Text().find("ui: auth.Login failed: " + want + "\n"), std::string::npos) << log.Text();

  ASSERT_TRUE(app.OnLogin("alice", "s3cret \"пароль\"", false).Ok);
  auto s = States(in.W).back();
  EXPECT_EQ(s.at("servers").as_array().at(0).at("name").as_string(), "Vel" + kReplacement + "mor");
}

// The page's second goLogin (Enter pressed twice) reaches the launcher while the first runs, or,
// queued behind it on the window thread, just after it signed in: neither signs in again.
TEST(SignInFlowOnline, SecondSignInWhileRunningOrSignedInSendsNothing) {
  OnlineInstall in;
  const std::string pw = "s3cret \"пароль\"";
  in.Ws.SetHandler([inner = LoginResponder({.Accounts = {{"alice", pw, "sess-alice"}},
                                           .Servers = {{7, "10.0.0.7", 30101, "Velmor", 1}}})](
                       const testing_support::WsReceived& m) { return inner(m).After(300ms); });
  auto& app = in.Start();
  app::App::LoginResult first;
  std::thread t([&] { first = app.OnLogin("alice", pw, false); });
  ASSERT_TRUE(in.W.WaitUntil([&] { return !in.Ws.Messages().empty(); }, 5000));
  auto during = app.OnLogin("alice", pw, false);
  t.join();
  EXPECT_FALSE(during.Ok);
  EXPECT_TRUE(first.Ok) << first.Error;
  EXPECT_TRUE(app.OnLogin("alice", pw, false).Ok);  // already signed in
  EXPECT_EQ(in.Ws.Messages().size(), 1u);
  EXPECT_EQ(in.Ws.Connections(), 1);
  auto s = States(in.W).back();
  EXPECT_TRUE(Bool(s, "loggedIn"));
  EXPECT_FALSE(s.contains("authError"));
  EXPECT_EQ(app.ComposeGameArgs().front(), "--session=sess-alice");
}

// The page's sign-in runs on a task: the caller is free at once and the result comes through
// done, after the sign-in's push (a window settles the page's promise by dispatching, behind
// it). A sign-out while the server has not answered cancels the sign-in: nothing is signed in,
// no error is shown and the saved credentials stay as they were.
TEST(SignInFlowOnline, SignInOnATaskAndASignOutCancelsIt) {
  OnlineInstall in;
  const std::string pw = "s3cret \"пароль\"";
  in.Ws.SetReply(testing_support::WsReply::Silent());
  ASSERT_TRUE(secrets::Save(in.Dir.Path(), "alice", pw));
  auto& app = in.Start();

  struct Settled {
    std::mutex Mu;
    std::optional<app::App::LoginResult> Result;
    size_t PushesBefore = 0;
  };
  // done as the window uses it: the answer is dispatched, and records what the page had by then.
  auto start = [&](Settled& into) {
    app.StartLogin("alice", pw, false, [&](app::App::LoginResult r) {
      in.W.Dispatch([&, r] {
        std::lock_guard l(into.Mu);
        into.Result = r;
        into.PushesBefore = in.W.Pushes().size();
      });
    });
  };
  auto settled = [](Settled& s) {
    std::lock_guard l(s.Mu);
    return s.Result.has_value();
  };

  Settled first;
  start(first);
  ASSERT_TRUE(in.W.WaitUntil([&] { return !in.Ws.Messages().empty(); }, 5000)) << "the login frame went out";
  EXPECT_FALSE(settled(first)) << "the server has not answered";
  app.OnLogout();
  ASSERT_TRUE(in.W.WaitUntil([&] { return settled(first); }, 5000)) << "the sign-out ends the sign-in";
  EXPECT_FALSE(first.Result->Ok);
  EXPECT_EQ(first.Result->Error, "sign-in cancelled");
  auto s = States(in.W).back();
  EXPECT_FALSE(Bool(s, "loggedIn"));
  EXPECT_FALSE(s.contains("authError"));
  EXPECT_TRUE(std::filesystem::exists(in.Dir / "launcher.credentials.bin")) << "a cancelled sign-in keeps the file";
  EXPECT_FALSE(app.Snapshot().LoggedIn);

  // The next one, answered, signs in; its push reaches the page before its answer.
  in.Ws.SetHandler(LoginResponder(
      {.Accounts = {{"alice", pw, "sess-alice"}}, .Servers = {{7, "10.0.0.7", 30101, "Velmor", 1}}}));
  Settled second;
  start(second);
  ASSERT_TRUE(in.W.WaitUntil([&] { return settled(second); }, 5000));
  EXPECT_TRUE(second.Result->Ok) << second.Result->Error;
  auto states = States(in.W);
  ASSERT_GE(second.PushesBefore, 1u);
  EXPECT_TRUE(Bool(states[second.PushesBefore - 1], "loggedIn")) << "the signed-in state came before the answer";
  EXPECT_EQ(app.ComposeGameArgs().front(), "--session=sess-alice");
  EXPECT_FALSE(std::filesystem::exists(in.Dir / "launcher.credentials.bin")) << "remember-me unticked";
}

TEST(SignInFlowOnline, SelectionWithoutOnlineServers) {
  struct Case {
    const char* Saved;
    const char* Want;
  } cases[] = {{"", "1"}, {"2", "2"}, {"9", ""}};
  for (const auto& c : cases) {
    OnlineInstall in({{1, "h", 1, "A", 0}, {2, "h", 2, "B", 2}});
    if (*c.Saved) in.Dir.Write("launcher.state.json", std::string(R"({"last_server_id":")") + c.Saved + "\"}");
    auto& app = in.Start();
    ASSERT_TRUE(app.OnLogin("alice", "s3cret \"пароль\"", false).Ok);
    auto s = States(in.W).back();
    EXPECT_EQ(Str(s, "selectedServer"), c.Want) << c.Saved;
    EXPECT_EQ(Bool(s, "canPlay"), false) << c.Saved;  // mode is still "checking"
  }
}

// An auth client whose server list fails: the WebSocket client's never does.
class ListFailsClient : public auth::Client {
 public:
  core::Result<auth::Session> Login(const core::Context&, const std::string& u, const std::string&) override {
    return auth::Session{"tok", u};
  }
  core::Result<std::vector<auth::Server>> ListServers(const core::Context&, const std::string&) override {
    return core::Fail("list unavailable");
  }
};

TEST(SignInFlow, ServerListFailureText) {
  Install in;
  auto& app = in.Start();
  app.OnSetLocale("En");
  app.SetAuthClientForTest(std::make_shared<ListFailsClient>());
  auto r = app.OnLogin("u", "p", true);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, "list unavailable");
  auto s = States(in.W).back();
  EXPECT_EQ(Str(s, "authError"), "Failed to fetch server list: list unavailable");
  EXPECT_FALSE(Bool(s, "loggedIn"));
  EXPECT_FALSE(std::filesystem::exists(in.Dir / "launcher.credentials.bin"));
}

}  // namespace
