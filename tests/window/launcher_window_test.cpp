// The real launcher binary in a real window on a private X server, against local game services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "support/http_server.h"
#include "support/tempdir.h"
#include "window/x_session.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace window_test;
using testing_support::HttpServer;
using testing_support::TempDir;

const fs::path kLauncher = LAUNCHER_EXE;
const fs::path kPageDir = PAGE_DIR;

// A copy of the launcher in an installation directory of its own.
fs::path Install(const TempDir& dir, const bj::object& config) {
  fs::path exe = dir / "launcher";
  fs::copy_file(kLauncher, exe, fs::copy_options::overwrite_existing);
  dir.Write("launcher.config.json", bj::serialize(config));
  return exe;
}

// Microseconds since the epoch of a debug log line's "YYYY/MM/DD HH:MM:SS.uuuuuu" prefix (local
// time, as the logger writes it), for the first line that contains marker.
std::optional<std::int64_t> LogTime(const std::string& log, std::string_view marker) {
  size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t bol = log.rfind('\n', at);
  bol = bol == std::string::npos ? 0 : bol + 1;
  std::tm tm{};
  int usec = 0;
  if (std::sscanf(log.c_str() + bol, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &usec) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000000 + usec;
}

bool WaitForLog(const fs::path& log, std::string_view marker, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadText(log.string()).find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(LauncherWindow, WithoutADisplayExitsWithCode2) {
  struct Case {
    const char* what;
    std::vector<std::string> set, unset;
    const char* cause;
  } cases[] = {
      {"no display variable", {}, {"DISPLAY", "WAYLAND_DISPLAY"},
       "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"display that does not exist", {"DISPLAY=:59999"}, {"WAYLAND_DISPLAY"},
       "no display: cannot open X display \":59999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("nodisplay");
    SpawnSpec launch;
    launch.argv = {Install(dir, {{"update_url", "http://127.0.0.1:9/m"}}).string()};
    launch.cwd = dir.path().string();
    launch.stderrFile = (dir / "stderr.txt").string();
    launch.setEnv = c.set;
    launch.setEnv.push_back(LsanOptionsFor(dir.path().string()));
    launch.unsetEnv = c.unset;
    auto child = Child::Start(launch);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ((*child)->Wait(std::chrono::seconds(30)), 2);
    EXPECT_EQ(dir.Read("stderr.txt"),
              std::string("ui error: WebView2 runtime недоступен. Нужны WebKitGTK 4.1 и дисплей: ") + c.cause + "\n");
  }
}

TEST(LauncherWindow, StartsServesThePageAndClosesFromItsCloseButton) {
  if (!HaveProgram("Xvfb") || !HaveProgram("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  // The screen is exactly the window's size, so the centred window covers it and a screenshot of
  // the root window is a screenshot of the launcher. No window manager: nothing moves it.
  auto x = XSession::Start(1200, 700, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().text();
  const std::string display = (*x)->display();

  HttpServer srv;
  srv.SetBody("/launcher/v1/manifest", R"({"version":"1.2.3","files":[]})", "application/json");
  bj::object item{{"id", "n1"},
                  {"title", "Осада Дурнаска"},
                  {"body", "Ворота падут на рассвете."},
                  {"author", "team"},
                  {"image_url", srv.URL("/images/n1.png")},
                  {"published_at", "2025-03-05T12:00:00Z"}};
  srv.SetBody("/launcher/v1/news", bj::serialize(bj::object{{"items", bj::array{item}}}), "application/json");
  srv.SetBody("/images/n1.png", ReadText((kPageDir / "assets/news1.png").string()), "image/png");

  TempDir dir("window");
  SpawnSpec launch;
  launch.argv = {Install(dir, {{"update_url", srv.URL("/launcher/v1/manifest")},
                             {"auth_url", ""},
                             {"news_url", srv.URL("/launcher/v1/news")},
                             {"servers_url", srv.URL("/launcher/v1/servers")},
                             {"image_base", srv.URL("/images/")}})
                   .string()};
  launch.cwd = dir.path().string();
  launch.stdoutFile = (dir / "stdout.txt").string();
  launch.stderrFile = (dir / "stderr.txt").string();
  launch.setEnv = {"DISPLAY=" + display, LsanOptionsFor(dir.path().string())};
  launch.unsetEnv = {"WAYLAND_DISPLAY"};
  auto launcher = Child::Start(launch);
  ASSERT_TRUE(launcher) << launcher.error().text();
  const fs::path log = dir / "launcher-debug.log";

  // The page loaded and asked for the update check and the news on its own.
  ASSERT_TRUE(WaitForLog(log, "page called goRecheck", std::chrono::seconds(30)))
      << ReadText(log.string()) << dir.Read("stderr.txt");
  EXPECT_TRUE(WaitForLog(log, "page called goFetchNews", std::chrono::seconds(10)));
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
  EXPECT_TRUE(WaitForLog(log, "[webview] first script evaluated",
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
  EXPECT_EQ(grab.code, 0);
  std::cout << "[ screenshot ] " << shot.string() << "\n";
  auto size = RunCommand({"identify", "-format", "%wx%h", shot.string()}, display);
  EXPECT_EQ(size.out, "1200x700");

  // The EN half of the locale toggle (left of the minimise button): goSetLocale("En") saves the
  // language beside the launcher.
  EXPECT_EQ(RunCommand({"xdotool", "mousemove", "1058", "43", "click", "1"}, display).code, 0);
  bool english = false;
  for (int i = 0; i < 200 && !english; ++i) {
    english = dir.Read("launcher.state.json").find("\"En\"") != std::string::npos;
    if (!english) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(english) << dir.Read("launcher.state.json");

  // The close button: the header's last 32 × 32 control, inside the main area's 32 px side padding
  // and 24 px top padding, centred in the header row.
  auto click = RunCommand({"xdotool", "mousemove", "1152", "44", "click", "1"}, display);
  EXPECT_EQ(click.code, 0);
  auto code = (*launcher)->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(code) << "the launcher did not close";
  EXPECT_EQ(*code, 0) << dir.Read("stderr.txt");
  EXPECT_NE(ReadText(log.string()).find("page called goQuit"), std::string::npos);
}

}  // namespace
