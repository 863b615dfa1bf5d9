/*
 * Launches the game executable from its own directory and returns the process id without waiting
 * for it to end. The path is checked first, then the arguments are logged with the session value
 * masked, and the unmasked ones are passed to the new process.
 */
#include "game_start/game_start.h"

#include <string_view>
#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"
#include "platform/process.h"

namespace game_start {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionPrefix = "--session=";

// The session token is a credential: the log keeps only that the argument was there.
std::string ForLog(const std::string& arg) {
  // "--session=abc" is logged as "--session=***"; other arguments are logged unchanged.
  if (arg.rfind(kSessionPrefix, 0) == 0) return std::string(kSessionPrefix) + "***";
  return arg;
}

}  // namespace

core::Result<long long> StartGame(const fs::path& baseDir, const std::string& gameExe, const std::vector<std::string>& args) {
  const fs::path exe = core::JoinClean(baseDir, core::PathFromUTF8(gameExe));
  std::error_code ec;
  (void)fs::status(exe, ec);
  // Checked here so that a wrong path is reported with the full location tried, not as a general
  // start failure.
  if (ec)
    return core::Wrap(core::Sprintf("game exe not found at %s", core::PathToUTF8(exe)), core::PathError("stat", exe, ec));
  const fs::path dir = exe.has_parent_path() ? exe.parent_path() : fs::path(".");

  core::Logf("[launch.Game] exe=%s argc=%d", core::PathToUTF8(exe), args.size());
  for (size_t i = 0; i < args.size(); ++i) core::Logf("[launch.Game] arg[%d]=%s", i, ForLog(args[i]));

  platform::SpawnOptions opts;
  opts.Program = exe;
  opts.Args = args;
  opts.WorkingDir = dir;
  opts.OutputFile = dir / "game-stderr.log";
  auto started = platform::Spawn(opts);
  if (!started) return core::Wrap("start game", started.error());
  // The game is already running at this point, so a missing output file is logged and not returned
  // as an error.
  if (started->OutputError) core::Logf("[launch.Game] cannot create game-stderr.log: %v", *started->OutputError);
  core::Logf("[launch.Game] started, pid=%d", started->Pid);
  return started->Pid;
}

}  // namespace game_start
