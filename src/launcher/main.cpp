// The launcher's entry point: base directory, debug log, configuration, controller, window.
#include <cstdio>
#include <iostream>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/rfc3339.h"
#include "platform/paths.h"
#include "ui/app.h"

int main() {
  auto base = config::BaseDir();
  if (!base) {
    std::cerr << "cannot resolve base dir: " << base.error().text() << "\n";
    return 1;
  }
  // The log file stays open for the life of the process; without it lines go to standard error.
  if (std::FILE* f = std::fopen((*base / "launcher-debug.log").string().c_str(), "w+")) {
    core::SetLogOutput(f);
    core::Logf("[main] launcher start, baseDir=%s, time=%s", base->string(), core::NowLocalRFC3339());
  }
  config::Loaded cfg = config::Load(*base);
  if (cfg.err) std::cerr << "config error: " << cfg.err->text() << "\n";

  auto exe = platform::ExecutablePath();
  if (!exe) {
    std::cerr << "cannot resolve own exe: " << exe.error().text() << "\n";
    return 1;
  }
  // Never destroyed: background tasks (a download, the server poll) are not waited for and may
  // still use the controller while the process exits.
  static ui::App* const app = ui::App::New(*base, *exe, cfg.cfg).release();
  if (auto st = app->Run(); !st) {
    std::cerr << "ui error: " << st.error().text() << "\n";
    return 2;
  }
  return 0;
}
