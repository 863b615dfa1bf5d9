// The launcher's entry point: base directory, debug log, configuration, controller, window.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/rfc3339.h"
#include "platform/console.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/system_version.h"
#include "app/app.h"
#include "shell/window.h"
#include "main/verify_command.h"

namespace {

// Every flow's network operation ends as soon as it is cancelled; this only bounds a task stuck
// elsewhere.
constexpr std::chrono::milliseconds kShutdownLimit{5000};

enum class Mode { Window, Verify, Repair };

// "--verify" and "--repair" as the only argument select a command; anything else opens the window.
Mode ModeOf(std::string_view arg) {
  if (arg == "--verify") return Mode::Verify;
  if (arg == "--repair") return Mode::Repair;
  return Mode::Window;
}

// The verify and repair commands: no window and no debug log (a running launcher keeps writing
// its own), the installation's files against its local manifest.
int RunCommand(Mode mode) {
  platform::AttachParentConsole();
  const bool repair = mode == Mode::Repair;
  const int failed = repair ? 1 : 2;
  auto base = config::BaseDir();
  if (!base) {
    platform::CommandError() << "cannot resolve base dir: " << base.error().Text() << std::endl;
    return failed;
  }
  // The defaults could name another manifest file than the one installed: no guessing here.
  config::Loaded cfg = config::Load(*base);
  if (cfg.Err) {
    platform::CommandError() << "config error: " << cfg.Err->Text() << std::endl;
    return failed;
  }
  auto exe = platform::ExecutablePath();
  if (!exe) {
    platform::CommandError() << "cannot resolve own exe: " << exe.error().Text() << std::endl;
    return failed;
  }
  const updater::Updater u = app::MakeUpdater(*base, *exe, cfg.Cfg);

  // Ctrl+C cancels the work, which stops between reads and downloads, never inside the commit.
  platform::CatchInterrupt();
  core::ScopedContext ctx(core::Context::Background().WithCancel());
  std::jthread watch([&ctx](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (platform::Interrupted()) {
        ctx.Get().Cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  return commands::RunVerifyCommand(ctx, u, repair, platform::CommandOutput(), platform::CommandError());
}

// Both entry points below come here.
int Run(Mode mode) {
  // First of all: on a Windows too old for the launcher, a message the player can read.
  if (!platform::SupportedSystem()) return 2;
  if (mode != Mode::Window) return RunCommand(mode);
  auto base = config::BaseDir();
  if (!base) {
    std::cerr << "cannot resolve base dir: " << base.error().Text() << "\n";
    return 1;
  }
  // One window per installation (a double click starts two): a later start brings the first
  // one's window forward and ends, before it touches the debug log the first one writes.
  auto claim = platform::ClaimWindow(*base);
  if (claim && !claim->Owner) {
    if (claim->RaiseError)
      std::cerr << "another launcher window is open for this installation; " << claim->RaiseError->Text() << "\n";
    else
      std::cerr << "another launcher window is open for this installation: brought it forward\n";
    return 0;
  }
  // The log file stays open for the life of the process; without it lines go to standard error.
  if (auto log = core::File::Create(*base / "launcher-debug.log")) {
    core::SetLogOutput(std::move(*log));
    core::Logf("[main] launcher start, baseDir=%s, time=%s", core::PathToUTF8(*base), core::NowLocalRFC3339());
  }
  // Without a claim (a folder that cannot hold its lock file) the window still opens.
  if (!claim) core::Logf("[main] one window per installation not ensured: %v", claim.error());
  config::Loaded cfg = config::Load(*base);
  if (cfg.Err) std::cerr << "config error: " << cfg.Err->Text() << "\n";
  core::Logf("[main] %s", cfg.Signing);

  auto exe = platform::ExecutablePath();
  if (!exe) {
    std::cerr << "cannot resolve own exe: " << exe.error().Text() << "\n";
    return 1;
  }
  auto app = app::App::New(*base, *exe, cfg.Cfg);
  const core::Status st = shell::RunWindow(*app, cfg.Cfg.GameTitle, {}, claim ? claim->Owner.get() : nullptr);
  const int code = st ? 0 : 2;
  if (!st) {
    std::cerr << "ui error: " << st.error().Text() << "\n";
    // The page's trouble is no reason to break off an update: it ends first, then the rest is
    // cancelled as after any close.
    app->WaitForUpdateFlow();
  }
  // The window is gone. The flows still running (a download, a check, the server poll) are
  // cancelled and waited for, briefly, so that none of them outlives what it uses.
  if (!app->Shutdown(kShutdownLimit)) {
    // One of them did not end: nothing may be destroyed under it, so the process ends as it stands.
    core::Logf("[main] background tasks still running after %d ms; exiting without clean-up",
               static_cast<std::int64_t>(kShutdownLimit.count()));
    std::cerr.flush();
    std::_Exit(code);
  }
  app.reset();
  return code;
}

}  // namespace

#ifdef _WIN32
// The wide entry point (linked with -municode): a narrow main would see arguments in the ANSI code
// page. Only the two ASCII command names are read; any other argument must be converted from
// UTF-16 to UTF-8 here.
extern "C" int wmain(int argc, wchar_t** argv) {
  std::string arg;
  if (argc == 2)
    for (const wchar_t* p = argv[1]; *p; ++p) arg.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  return Run(ModeOf(arg));
}
#else
int main(int argc, char** argv) { return Run(argc == 2 ? ModeOf(argv[1]) : Mode::Window); }
#endif
