// The real launcher binary in a real window on a private X server, against local game services.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "platform/sha256.h"
#include "secrets/secrets.h"
#include "services/http_server.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "services/ws_server.h"
#include "support/x_session.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace window_test;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::TempDir;
using testing_support::WaitFor;
using namespace std::chrono_literals;
using testing_support::WsReceived;
using testing_support::WsServer;

const fs::path kLauncher = LAUNCHER_EXE;
const fs::path kPageDir = PAGE_DIR;

// A copy of the launcher in an installation directory of its own.
fs::path Install(const TempDir& dir, const bj::object& config) {
  fs::path exe = dir / "launcher";
  fs::copy_file(kLauncher, exe, fs::copy_options::overwrite_existing);
  dir.Write("launcher.config.json", bj::serialize(config));
  return exe;
}

TEST(LauncherWindow, WithoutADisplayExitsWithCode2) {
  struct Case {
    const char* What;
    std::vector<std::string> Set, Unset;
    const char* Cause;
  } cases[] = {
      {"no display variable", {}, {"DISPLAY", "WAYLAND_DISPLAY"},
       "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"display that does not exist", {"DISPLAY=:59999"}, {"WAYLAND_DISPLAY"},
       "no display: cannot open X display \":59999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir("nodisplay");
    SpawnSpec launch;
    launch.Argv = {Install(dir, {{"update_url", "http://127.0.0.1:9/m"}}).string()};
    launch.Cwd = dir.Path().string();
    launch.StderrFile = (dir / "stderr.txt").string();
    launch.SetEnv = c.Set;
    launch.SetEnv.push_back(LsanOptionsFor(dir.Path().string()));
    launch.UnsetEnv = c.Unset;
    auto child = Child::Start(launch);
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_EQ((*child)->Wait(std::chrono::seconds(30)), 2);
    EXPECT_EQ(dir.Read("stderr.txt"),
              std::string("ui error: Веб-движок недоступен. Нужны WebKitGTK 4.1 и дисплей: ") + c.Cause + "\n");
  }
}

TEST(LauncherWindow, StartsServesThePageAndClosesFromItsCloseButton) {
  if (!HaveProgram("Xvfb") || !HaveProgram("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  // The screen is exactly the window's size, so the centred window covers it and a screenshot of
  // the root window is a screenshot of the launcher. No window manager: nothing moves it.
  auto x = XSession::Start(1200, 700, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().Text();
  const std::string display = (*x)->Display();

  HttpServer srv;
  srv.SetBody("/launcher/v1/manifest", R"({"version":"1.2.3","files":[]})", "application/json");
  bj::object item{{"id", "n1"},
                  {"title", "Осада Дурнаска"},
                  {"body", "Ворота падут на рассвете."},
                  {"author", "team"},
                  {"image_url", srv.URL("/images/n1.png")},
                  {"published_at", "2025-03-05T12:00:00Z"}};
  srv.SetBody("/launcher/v1/news", bj::serialize(bj::object{{"items", bj::array{item}}}), "application/json");
  srv.SetBody("/images/n1.png", ReadText((fs::path(DEMO_PICTURES_DIR) / "news1.jpg").string()), "image/jpeg");

  TempDir dir("window");
  SpawnSpec launch;
  launch.Argv = {Install(dir, {{"update_url", srv.URL("/launcher/v1/manifest")},
                             {"auth_url", ""},
                             {"news_url", srv.URL("/launcher/v1/news")},
                             {"servers_url", srv.URL("/launcher/v1/servers")},
                             {"image_base", srv.URL("/images/")}})
                   .string()};
  launch.Cwd = dir.Path().string();
  launch.StdoutFile = (dir / "stdout.txt").string();
  launch.StderrFile = (dir / "stderr.txt").string();
  launch.SetEnv = {"DISPLAY=" + display, LsanOptionsFor(dir.Path().string())};
  launch.UnsetEnv = {"WAYLAND_DISPLAY"};
  auto launcher = Child::Start(launch);
  ASSERT_TRUE(launcher) << launcher.error().Text();
  const fs::path log = dir / "launcher-debug.log";

  // The page loaded and asked for the update check and the news on its own.
  ASSERT_TRUE(WaitForLog(log.string(), "page called goRecheck", std::chrono::seconds(30)))
      << ReadText(log.string()) << dir.Read("stderr.txt");
  EXPECT_TRUE(WaitForLog(log.string(), "page called goFetchNews", std::chrono::seconds(10)));
  // ...which reach the game services: the manifest, the news and the news picture (a picture from
  // another origin than the page's still loads).
  // One deadline for all four, so that a failing start stays within bounds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  EXPECT_TRUE(srv.WaitForCount("/launcher/v1/manifest", 1, left()));
  EXPECT_TRUE(srv.WaitForCount("/launcher/v1/news", 1, left()));
  EXPECT_TRUE(srv.WaitForCount("/images/n1.png", 1, left()));
  EXPECT_TRUE(WaitForLog(log.string(), "[webview] first script evaluated",
                         std::chrono::duration_cast<std::chrono::seconds>(left()) + std::chrono::seconds(1)));

  // Time from start to the first state the page received, from the log's own time stamps.
  const std::string text = ReadText(log.string());
  auto start = LogTime(text, "[main] launcher start");
  auto called = LogTime(text, "page called goRecheck");
  auto first = LogTime(text, "[webview] first script evaluated");
  if (start && called) std::cout << "[ measure ] start to goRecheck: " << (*called - *start) / 1000 << " ms\n";
  if (start && first) std::cout << "[ measure ] start to first state push: " << (*first - *start) / 1000 << " ms\n";

  // Let the fonts and the picture settle, then keep a picture of the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const fs::path shot = fs::absolute("launcher-window.png");
  auto grab = RunCommand({"import", "-window", "root", shot.string()}, display, std::chrono::seconds(20));
  EXPECT_EQ(grab.Code, 0);
  std::cout << "[ screenshot ] " << shot.string() << "\n";
  auto size = RunCommand({"identify", "-format", "%wx%h", shot.string()}, display);
  EXPECT_EQ(size.Out, "1200x700");

  // The EN half of the locale toggle (left of the minimise button): goSetLocale("En") saves the
  // language beside the launcher.
  EXPECT_EQ(RunCommand({"xdotool", "mousemove", "1058", "43", "click", "1"}, display).Code, 0);
  bool english = false;
  for (int i = 0; i < 200 && !english; ++i) {
    english = dir.Read("launcher.state.json").find("\"En\"") != std::string::npos;
    if (!english) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(english) << dir.Read("launcher.state.json");

  // The close button: the header's last 32 × 32 control, inside the main area's 32 px side padding
  // and 24 px top padding, centred in the header row.
  auto click = RunCommand({"xdotool", "mousemove", "1152", "44", "click", "1"}, display);
  EXPECT_EQ(click.Code, 0);
  auto code = (*launcher)->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(code) << "the launcher did not close";
  EXPECT_EQ(*code, 0) << dir.Read("stderr.txt");
  EXPECT_NE(ReadText(log.string()).find("page called goQuit"), std::string::npos);
}

// Counts the lines of the log that contain marker.
int LogCount(const fs::path& log, std::string_view marker) {
  const std::string text = ReadText(log.string());
  int n = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

// The page's web process is killed: the launcher loads the page again, whose calls reach it
// again, and sends it the whole state; the window still closes normally.
TEST(LauncherWindow, ReloadsThePageWhenItsWebProcessDies) {
  if (!HaveProgram("Xvfb") || !HaveProgram("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  auto x = XSession::Start(1200, 700, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().Text();
  HttpServer srv;
  srv.SetBody("/launcher/v1/manifest", R"({"version":"1.2.3","files":[]})", "application/json");

  TempDir dir("webcrash");
  SpawnSpec launch;
  launch.Argv = {Install(dir, {{"update_url", srv.URL("/launcher/v1/manifest")}, {"auth_url", ""}, {"news_url", ""},
                               {"servers_url", ""}})
                     .string()};
  launch.Cwd = dir.Path().string();
  launch.StderrFile = (dir / "stderr.txt").string();
  launch.SetEnv = {"DISPLAY=" + (*x)->Display(), LsanOptionsFor(dir.Path().string())};
  launch.UnsetEnv = {"WAYLAND_DISPLAY"};
  auto launcher = Child::Start(launch);
  ASSERT_TRUE(launcher) << launcher.error().Text();
  const fs::path log = dir / "launcher-debug.log";
  auto diagnostics = [&] { return "--- log\n" + ReadText(log.string()) + "--- stderr\n" + dir.Read("stderr.txt"); };
  ASSERT_TRUE(WaitForLog(log.string(), "[webview] first script evaluated", std::chrono::seconds(60))) << diagnostics();

  std::vector<pid_t> web = DescendantsNamed((*launcher)->Pid(), "WebKitWebProcess");
  ASSERT_FALSE(web.empty()) << "no web process below the launcher";
  for (pid_t p : web) kill(p, SIGKILL);

  EXPECT_TRUE(WaitForLog(log.string(), "[webview] web process ended (crashed), loading the page again",
                         std::chrono::seconds(20)))
      << diagnostics();
  EXPECT_TRUE(WaitForLog(log.string(), "[ui] page loaded again, state sent", std::chrono::seconds(30))) << diagnostics();
  // The new page's own calls arrive: it asks for the check again.
  bool calledAgain = false;
  for (int i = 0; i < 300 && !calledAgain; ++i) {
    calledAgain = LogCount(log, "page called goRecheck") == 2;
    if (!calledAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(calledAgain) << diagnostics();

  EXPECT_EQ(RunCommand({"xdotool", "mousemove", "1152", "44", "click", "1"}, (*x)->Display()).Code, 0);
  auto code = (*launcher)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code) << "the launcher did not close\n" << diagnostics();
  EXPECT_EQ(*code, 0) << diagnostics();
}

// Two launchers on one installation. The first window's update hangs in its download; a
// "--repair" then waits a moment and gives up with the reason, leaving the download alone, and a
// second window start brings the first window forward and ends. Once the first is killed, the
// next repair and the next window get the installation at once.
TEST(LauncherWindow, OneWindowPerInstallationAndOneUpdaterAtATime) {
  if (!HaveProgram("Xvfb") || !HaveProgram("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  auto x = XSession::Start(1200, 700, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().Text();
  const std::string display = (*x)->Display();
  HttpServer srv;
  const std::string big(256 * 1024, 'm');
  platform::Sha256 h;
  h.Update(big);
  srv.SetBody("/launcher/v1/manifest",
              bj::serialize(bj::object{
                  {"version", "1.1.0"},
                  {"files", bj::array{bj::object{{"path", "data/big.bin"}, {"size", big.size()}, {"sha256", h.FinishHex()}}}}}),
              "application/json");
  srv.SetReply("/launcher/v1/files/data/big.bin", HttpReply().WithBody(big).Stalled(HttpReply::StallPoint::AfterBytes, 4096));

  TempDir dir("twice");
  dir.Write("manifest.local.json", R"({"version":"1.0.0","files":[]})");
  dir.Write("version.txt", "1.0.0");
  const fs::path exe = Install(dir, {{"update_url", srv.URL("/launcher/v1/manifest")}, {"auth_url", ""},
                                     {"news_url", ""}, {"servers_url", ""}});
  auto start = [&](const std::vector<std::string>& args, const std::string& tag) {
    SpawnSpec launch;
    launch.Argv = {exe.string()};
    launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
    launch.Cwd = dir.Path().string();
    launch.StdoutFile = (dir / (tag + ".out")).string();
    launch.StderrFile = (dir / (tag + ".err")).string();
    launch.SetEnv = {"DISPLAY=" + display, LsanOptionsFor(dir.Path().string())};
    launch.UnsetEnv = {"WAYLAND_DISPLAY"};
    auto child = Child::Start(launch);
    EXPECT_TRUE(child) << child.error().Text();
    return child ? std::move(*child) : nullptr;
  };
  const fs::path log = dir / "launcher-debug.log";
  auto diagnostics = [&] { return "--- log\n" + ReadText(log.string()) + "--- stderr\n" + dir.Read("first.err"); };

  auto first = start({}, "first");
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitForLog(log.string(), "page called goRecheck", 60s)) << diagnostics();
  // The update button does nothing until the check is done: pressed until the download starts.
  bool updating = false;
  for (int i = 0; i < 40 && !updating; ++i) {
    EXPECT_EQ(RunCommand({"xdotool", "mousemove", "885", "648", "click", "1"}, display).Code, 0);
    updating = srv.WaitForCount("/launcher/v1/files/data/big.bin", 1, 500ms);
  }
  ASSERT_TRUE(updating) << diagnostics();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "data/big.bin.new"); }, 10s));

  auto repair = start({"--repair"}, "repair");
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->Wait(30s), 1);
  EXPECT_EQ(dir.Read("repair.err"), "repair: another launcher is updating this installation\n");
  EXPECT_TRUE(fs::exists(dir / "data/big.bin.new"));  // the window's download, left alone

  auto second = start({}, "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(30s), 0) << "a second window opened";
  EXPECT_EQ(dir.Read("second.err"), "another launcher window is open for this installation: brought it forward\n");
  EXPECT_TRUE(WaitForLog(log.string(), "[ui] another start of this installation: window brought forward", 10s))
      << diagnostics();
  EXPECT_FALSE(first->Wait(0ms)) << "the first window ended";

  kill(first->Pid(), SIGKILL);
  EXPECT_EQ(first->Wait(10s), 128 + SIGKILL);
  auto after = start({"--repair"}, "after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Wait(30s), 0) << dir.Read("after.err");
  EXPECT_EQ(dir.Read("after.out"), "all 0 files match\nnothing to repair\n");
  fs::remove(log);
  auto third = start({}, "third");
  ASSERT_TRUE(third);
  EXPECT_TRUE(WaitForLog(log.string(), "[ui] window open", 60s)) << diagnostics() << dir.Read("third.err");
  EXPECT_FALSE(third->Wait(0ms)) << dir.Read("third.err");
}

// What a sanitizer build of the launcher writes to standard error when it finds a fault.
bool SanitizerReport(const std::string& err) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"})
    if (err.find(marker) != std::string::npos) return true;
  return false;
}

// Game services that keep the launcher busy: an update of many small files, so that the update
// asks the HTTP client and hashes one file after another; a sign-in answered late; a
// manifest answered late; and a status feed that never answers.
struct BusyServices {
  HttpServer Http;
  WsServer Ws;
  static constexpr int kFiles = 30000;
  static constexpr const char* kBlob = "/launcher/v1/blob";
  static constexpr const char* kFeed = "/launcher/v1/servers";

  BusyServices() {
    const std::string blob = "morvenhal";
    platform::Sha256 h;
    h.Update(blob);
    const std::string sha = h.FinishHex();
    bj::array files;
    for (int i = 0; i < kFiles; ++i)
      files.push_back(bj::object{{"path", "data/f" + std::to_string(i) + ".bin"},
                                 {"size", blob.size()},
                                 {"sha256", sha},
                                 {"url", Http.URL(kBlob)}});
    Http.SetReply("/launcher/v1/manifest",
                  HttpReply()
                      .WithBody(bj::serialize(bj::object{{"version", "1.1.0"}, {"files", std::move(files)}}),
                            "application/json")
                      .Delay(std::chrono::milliseconds(2000)));
    // A short pause per file keeps the page's pushes (one per file and more) within what a
    // sanitizer build's window can take, so that the close click is still seen.
    Http.SetReply(kBlob, HttpReply().WithBody(blob).Delay(std::chrono::milliseconds(10)));
    Http.SetReply(kFeed, HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders));
    Http.SetBody("/launcher/v1/news", R"({"items":[]})", "application/json");
    Ws.SetHandler([inner = testing_support::LoginResponder(
                       {.Accounts = {{"alice", "secret", "sess-1"}}, .Servers = {{7, "127.0.0.1", 30101, "Velmor", 1}}})](
                      const WsReceived& m) {
      auto r = inner(m);
      r.Delay = std::chrono::milliseconds(1500);
      return r;
    });
  }
};

// Closing the launcher while it works: the window's close has to stop and wait for the update,
// the server poll and the check before anything they use is torn down. Under the sanitizer builds
// a task that outlives what it uses is reported on standard error.
TEST(LauncherShutdown, ClosesCleanlyWhileAnUpdateASignInAndThePollRun) {
  for (const char* tool : {"Xvfb", "xdotool", "openbox"})
    if (!HaveProgram(tool)) GTEST_SKIP() << "needs Xvfb, xdotool and openbox";
  // A window manager, so that Alt+F4 asks the window to close; the screen is the window's size,
  // so the page's controls sit at fixed screen coordinates.
  auto x = XSession::Start(1200, 700, /*wm=*/true);
  ASSERT_TRUE(x) << x.error().Text();
  const std::string display = (*x)->Display();
  BusyServices svc;

  enum class Busy { Update, SignIn };  // what runs when the close comes
  enum class Close { Button, AltF4 };
  struct Round {
    Busy Running;
    Close By;
  };
  // During the update the page receives a push per file and more, and a sanitizer build's page
  // can lag far behind its clicks; Alt+F4 reaches the window itself.
  const Round rounds[] = {{Busy::Update, Close::AltF4}, {Busy::SignIn, Close::Button}, {Busy::Update, Close::AltF4},
                          {Busy::SignIn, Close::AltF4}, {Busy::SignIn, Close::Button}};
  int n = 0;
  for (const Round& round : rounds) {
    ++n;
    SCOPED_TRACE(testing::Message() << "round " << n << (round.Running == Busy::Update ? ": update" : ": sign-in")
                                    << (round.By == Close::Button ? ", close button" : ", Alt+F4"));
    TempDir dir("shutdown");
    const std::string title = "Shutdown round " + std::to_string(n);
    const fs::path exe = Install(dir, {{"update_url", svc.Http.URL("/launcher/v1/manifest")},
                                       {"auth_url", svc.Ws.URL("/auth")},
                                       {"news_url", svc.Http.URL("/launcher/v1/news")},
                                       {"servers_url", svc.Http.URL(BusyServices::kFeed)},
                                       {"game_title", title}});
    dir.Write("version.txt", "1.0.0\n");
    // Saved credentials: the page signs in by itself as soon as the first state arrives.
    ASSERT_TRUE(secrets::Save(dir.Path(), "alice", "secret"));

    SpawnSpec launch;
    launch.Argv = {exe.string()};
    launch.Cwd = dir.Path().string();
    launch.StderrFile = (dir / "stderr.txt").string();
    launch.SetEnv = {"DISPLAY=" + display, LsanOptionsFor(dir.Path().string()), TsanOptionsFor(dir.Path().string())};
    launch.UnsetEnv = {"WAYLAND_DISPLAY"};
    svc.Http.ClearLog();  // thirty thousand requests a round
    auto launcher = Child::Start(launch);
    ASSERT_TRUE(launcher) << launcher.error().Text();
    const fs::path log = dir / "launcher-debug.log";
    auto diagnostics = [&] { return "--- log\n" + ReadText(log.string()) + "--- stderr\n" + dir.Read("stderr.txt"); };

    ASSERT_TRUE(WaitForLog(log.string(), "page called goLogin", std::chrono::seconds(60))) << diagnostics();
    if (round.Running == Busy::Update) {
      // The sign-in has ended and its poll asks the feed, which never answers; the update button
      // then starts the downloads.
      ASSERT_TRUE(svc.Http.WaitForCount(BusyServices::kFeed, 1, std::chrono::seconds(30)))
          << diagnostics();
      bool started = false;
      for (int i = 0; i < 40 && !started; ++i) {
        RunCommand({"xdotool", "mousemove", "885", "648", "click", "1"}, display);
        started = WaitForLog(log.string(), "page called goStartUpdate", std::chrono::seconds(1));
      }
      ASSERT_TRUE(started) << diagnostics();
      ASSERT_TRUE(svc.Http.WaitForCount(BusyServices::kBlob, 100, std::chrono::seconds(30)))
          << diagnostics();
    }
    // In the sign-in rounds the close is asked while the window still waits for the sign-in's
    // answer and the check for the manifest; it takes effect when the sign-in returns and has
    // just started the poll.
    // A page busy with the update's pushes may miss a click under a sanitizer; the close is
    // asked again until the launcher ends.
    auto askToClose = [&] {
      if (round.By == Close::Button) {
        RunCommand({"xdotool", "mousemove", "1152", "44", "click", "1"}, display);
        return;
      }
      auto search = RunCommand({"xdotool", "search", "--name", "^" + title + "$"}, display);
      const std::string id = search.Out.substr(0, search.Out.find('\n'));
      if (id.empty()) return;  // already gone
      RunCommand({"xdotool", "windowactivate", id}, display);
      RunCommand({"xdotool", "key", "--clearmodifiers", "alt+F4"}, display);
    };
    std::optional<int> code;
    for (int attempt = 0; attempt < 12 && !code; ++attempt) {
      askToClose();
      code = (*launcher)->Wait(std::chrono::seconds(10));
    }
    ASSERT_TRUE(code) << "the launcher did not end\n" << diagnostics();
    const std::string err = dir.Read("stderr.txt");
    EXPECT_EQ(*code, 0) << diagnostics();
    EXPECT_FALSE(SanitizerReport(err)) << err;
    if (round.Running == Busy::Update)
      EXPECT_LT(svc.Http.Count(BusyServices::kBlob), BusyServices::kFiles) << "the update ended before the close";
    EXPECT_TRUE(WaitForLog(log.string(), "[ui] window closed", std::chrono::seconds(1))) << diagnostics();
  }
}

}  // namespace
