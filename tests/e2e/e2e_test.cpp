// One player's session end to end, through the real window: the launcher finds a published update
// and installs it, signs in over the local WebSocket service, shows the servers with the feed's
// counts, switches to English and starts the game, which records what it was given. The launcher,
// the game services and the publisher all run as real processes; the window is driven with xdotool
// at the fixed 1200 × 700 layout's coordinates.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/fs.h"
#include "platform/sha256.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/x_session.h"
#include "window_player.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace window_test;
using namespace std::chrono_literals;
using testing_support::TempDir;

const fs::path kLauncher = LAUNCHER_EXE;
const fs::path kServices = GAME_SERVICES_EXE;
const fs::path kPublish = PUBLISH_EXE;
const fs::path kDemoPictures = DEMO_PICTURES_DIR;

// The fake game: records its arguments and the language files it finds, prints a line.
constexpr const char* kFakeGame = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/game-args.tmp"
cat "$here/langData.swf" > "$here/game-lang.txt"
cat "$here/assets/xml/dataDecompressed.swf" > "$here/game-data.txt"
mv "$here/game-args.tmp" "$here/game-args.txt"
echo "Morvenhal started with $# arguments"
)";

using testing_support::WaitFor;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Sha256Hex(const std::string& data) {
  platform::Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(core::WriteFile(p, data, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read));
}


TEST(EndToEnd, UpdateSignInAndPlayThroughTheWindow) {
  for (const char* tool : {"Xvfb", "xdotool", "import"})
    if (!HaveProgram(tool)) GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import";

  TempDir root("e2e");
  const fs::path svc = root / "services", release = svc / "release", inst = root / "Morvenhal Game";

  // An installation at 1.0.0 with the game, its Russian language files active and the English
  // bundle beside them.
  fs::create_directories(inst);
  fs::copy_file(kLauncher, inst / "launcher");
  WriteFile(inst / "Morvenhal.exe", kFakeGame);
  fs::permissions(inst / "Morvenhal.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  WriteFile(inst / "assets/xml/dataDecompressed.swf", "data: русский\n");
  WriteFile(inst / "langData.swf", "lang: русский\n");
  WriteFile(inst / "lang/En/dataDecompressed.swf", "data: English\n");
  WriteFile(inst / "lang/En/langData.swf", "lang: English\n");
  WriteFile(inst / "version.txt", "1.0.0\n");
  WriteFile(inst / "data/world.pak", "old world\n");

  // Release 1.1.0: changed and new files, one under a name with a space, and the launcher's own
  // entry (the same binary, so no self-update is due).
  WriteFile(release / "data/world.pak", RandomBytes(700 * 1024, 1));
  WriteFile(release / "data/music/theme.ogg", RandomBytes(300 * 1024, 2));
  WriteFile(release / "maps/Old Town.map", "map of the old town\n");
  WriteFile(release / "readme.txt", "Morvenhal 1.1.0\n");
  {
    auto pub = RunCommand({kPublish.string(), "--dir", release.string(), "--version", "1.1.0", "--out",
                           (svc / "manifest.json").string(), "--notes", "Осенний патч", "--released-at",
                           "2025-03-05T12:00:00Z", "--launcher", (inst / "launcher").string()},
                          "", 60s);
    ASSERT_EQ(pub.Code, 0) << "publish failed";
  }
  auto manifest = bj::parse(ReadText((svc / "manifest.json").string())).as_object();
  ASSERT_EQ(manifest.at("version").as_string(), "1.1.0");
  ASSERT_EQ(manifest.at("files").as_array().size(), 5u);

  // The services: one account, two servers with their feed counts, news with a picture.
  fs::create_directories(svc / "images");
  fs::copy_file(kDemoPictures / "news1.jpg", svc / "images/n1.jpg");
  bj::object settings{
      {"accounts", bj::array{bj::object{{"user", "alice"}, {"password", "secret"}, {"session", "sess-e2e-42"}}}},
      {"servers", bj::array{bj::object{{"id", 7}, {"ip", "127.0.0.1"}, {"port", 30101}, {"name", "Velmor"},
                                       {"state", 1}, {"online", 1234}},
                            bj::object{{"id", 9}, {"ip", "127.0.0.1"}, {"port", 30102}, {"name", "Ashgrove"},
                                       {"state", 0}, {"online", 0}}}},
      {"news", bj::array{bj::object{{"id", "n1"}, {"title", "Осада Дурнаска"}, {"body", "Ворота падут на рассвете."},
                                    {"author", "team"}, {"image_key", "n1.jpg"},
                                    {"published_at", "2025-03-05T12:00:00Z"}}}}};
  WriteFile(svc / "services.json", bj::serialize(settings));

  SpawnSpec svcSpec;
  svcSpec.Argv = {kServices.string(), "--dir", svc.string(), "--write-config", inst.string()};
  svcSpec.StdoutFile = (root / "services.out").string();
  svcSpec.StderrFile = (root / "services.err").string();
  auto services = Child::Start(svcSpec);
  ASSERT_TRUE(services) << services.error().Text();
  const fs::path svcOut = root / "services.out";
  ASSERT_TRUE(WaitFor([&] { return Contains(svcOut, "serving until"); }, 20s))
      << ReadText(svcOut.string()) << ReadText((root / "services.err").string());
  ASSERT_TRUE(fs::exists(inst / "launcher.config.json"));

  // The screen is the window's size, so the centred window covers it exactly.
  auto x = XSession::Start(1200, 700, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().Text();
  WindowPlayer player((*x)->Display());

  SpawnSpec launch;
  launch.Argv = {(inst / "launcher").string()};
  launch.Cwd = root.Path().string();  // not the installation: the launcher must not depend on it
  launch.StdoutFile = (root / "launcher.out").string();
  launch.StderrFile = (root / "launcher.err").string();
  launch.SetEnv = {"DISPLAY=" + (*x)->Display(), LsanOptionsFor(root.Path().string())};
  launch.UnsetEnv = {"WAYLAND_DISPLAY"};
  auto launcher = Child::Start(launch);
  ASSERT_TRUE(launcher) << launcher.error().Text();
  const fs::path log = inst / "launcher-debug.log";
  auto diagnostics = [&] {
    return "--- launcher log\n" + ReadText(log.string()) + "--- launcher stderr\n" +
           ReadText((root / "launcher.err").string()) + "--- services\n" + ReadText(svcOut.string());
  };

  // 1. The page loads, checks for updates and finds 1.1.0.
  ASSERT_TRUE(WaitFor([&] { return Contains(log, "page called goRecheck"); }, 40s)) << diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Contains(svcOut, "GET /launcher/v1/manifest"); }, 20s)) << diagnostics();
  EXPECT_TRUE(WaitFor([&] { return Contains(svcOut, "GET /launcher/v1/news?limit=3"); }, 20s)) << diagnostics();
  std::this_thread::sleep_for(2s);
  player.Shot("1-update-found");

  // 2. The update button installs it: every file of the release with its digest, and the version.
  ASSERT_TRUE(player.ClickUntilCalled(kUpdateButton, log, "goStartUpdate", 20s)) << diagnostics();
  ASSERT_TRUE(WaitFor([&] { return ReadText((inst / "version.txt").string()) == "1.1.0\n"; }, 40s)) << diagnostics();
  for (const auto& e : manifest.at("files").as_array()) {
    const std::string path(e.at("path").as_string());
    if (path == "launcher.exe") continue;
    SCOPED_TRACE(path);
    const std::string got = ReadText((inst / path).string());
    EXPECT_EQ(got, ReadText((release / path).string()));
    EXPECT_EQ(Sha256Hex(got), e.at("sha256").as_string());
    EXPECT_EQ(static_cast<std::int64_t>(got.size()), e.at("size").as_int64());
  }
  EXPECT_FALSE(fs::exists(inst / "launcher.exe")) << "the launcher's own entry is not a game file";
  EXPECT_EQ(bj::parse(ReadText((inst / "manifest.local.json").string())).at("version").as_string(), "1.1.0");
  std::this_thread::sleep_for(1s);
  player.Shot("2-updated");

  // 3. Sign in as a player would: the login card's fields and its button.
  // Synthetic keystrokes on a busy machine are occasionally dropped before the page sees them; the
  // services log what arrived, so a mistyped attempt is seen and typed again, as a player would.
  bool signedIn = false;
  for (int attempt = 1; attempt <= 3 && !signedIn; ++attempt) {
    player.Click(kLoginField);
    player.Keys("ctrl+a");
    player.Type("alice");
    player.Click(kPasswordField);
    player.Keys("ctrl+a");
    player.Type("secret");
    if (attempt == 1) player.Shot("3-credentials-typed");
    player.Click(kSignInButton);
    signedIn = WaitFor([&] { return Contains(svcOut, "sign-in \"alice\": accepted"); }, 10s);
    if (!signedIn) std::cout << "[ note ] sign-in attempt " << attempt << " was not accepted\n";
  }
  ASSERT_TRUE(signedIn) << diagnostics();
  // Signed in: the poll of the status feed starts and the chosen server is remembered.
  ASSERT_TRUE(WaitFor([&] { return Contains(svcOut, "GET /launcher/v1/servers"); }, 20s)) << diagnostics();
  EXPECT_TRUE(WaitFor([&] { return Contains(inst / "launcher.state.json", "\"last_server_id\": \"7\""); }, 10s))
      << ReadText((inst / "launcher.state.json").string());
  std::this_thread::sleep_for(1500ms);
  player.Shot("4-signed-in");

  // 4. English, then play.
  player.Click(kEnglishButton);
  EXPECT_TRUE(WaitFor([&] { return Contains(inst / "launcher.state.json", "\"locale\": \"En\""); }, 10s))
      << ReadText((inst / "launcher.state.json").string());
  std::this_thread::sleep_for(1s);
  player.Shot("5-english");
  ASSERT_TRUE(player.ClickUntilCalled(kPlayButton, log, "goPlay", 20s)) << diagnostics();

  // The game starts with its five arguments and the English files in place; the launcher closes.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(inst / "game-args.txt"); }, 20s)) << diagnostics();
  EXPECT_EQ(ReadText((inst / "game-args.txt").string()),
            "--session=sess-e2e-42\n--username=alice\n--server-id=7\n--server=127.0.0.1:30101\n--lang=En\n");
  EXPECT_EQ(ReadText((inst / "game-lang.txt").string()), "lang: English\n");
  EXPECT_EQ(ReadText((inst / "game-data.txt").string()), "data: English\n");
  EXPECT_EQ(ReadText((inst / "lang/active.txt").string()), "En\n");
  EXPECT_EQ(ReadText((inst / "lang/Ru/langData.swf").string()), "lang: русский\n");
  EXPECT_EQ(ReadText((inst / "lang/Ru/dataDecompressed.swf").string()), "data: русский\n");
  auto code = (*launcher)->Wait(20s);
  ASSERT_TRUE(code) << "the launcher did not close after starting the game\n" << diagnostics();
  EXPECT_EQ(*code, 0) << diagnostics();
  EXPECT_TRUE(WaitFor([&] { return Contains(inst / "game-stderr.log", "Morvenhal started with 5 arguments"); }, 5s));
  // The session token never reaches the debug log.
  EXPECT_FALSE(Contains(log, "sess-e2e-42"));
}

}  // namespace
