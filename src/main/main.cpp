// The launcher's entry point: base directory, debug log, configuration, controller, window.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/rfc3339.h"
#include "platform/paths.h"
#include "app/app.h"
#include "shell/window.h"

namespace {

// Every flow's network operation ends as soon as it is cancelled; this only bounds a task stuck
// elsewhere.
constexpr std::chrono::milliseconds kShutdownLimit{5000};

// The launcher takes no arguments; both entry points below come here.
int Run() {
  auto base = config::BaseDir();
  if (!base) {
    std::cerr << "cannot resolve base dir: " << base.error().text() << "\n";
    return 1;
  }
  // The log file stays open for the life of the process; without it lines go to standard error.
  if (auto log = core::File::Create(*base / "launcher-debug.log")) {
    core::SetLogOutput(std::move(*log));
    core::Logf("[main] launcher start, baseDir=%s, time=%s", core::PathToUTF8(*base), core::NowLocalRFC3339());
  }
  config::Loaded cfg = config::Load(*base);
  if (cfg.err) std::cerr << "config error: " << cfg.err->text() << "\n";

  auto exe = platform::ExecutablePath();
  if (!exe) {
    std::cerr << "cannot resolve own exe: " << exe.error().text() << "\n";
    return 1;
  }
  auto app = app::App::New(*base, *exe, cfg.cfg);
  const core::Status st = shell::RunWindow(*app, cfg.cfg.GameTitle);
  const int code = st ? 0 : 2;
  if (!st) std::cerr << "ui error: " << st.error().text() << "\n";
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
// page. None are read today; one that is must be converted from UTF-16 to UTF-8 here.
extern "C" int wmain(int, wchar_t**) { return Run(); }
#else
int main() { return Run(); }
#endif
