// The play button: language files, the game's command line, the start, and closing.
#include <chrono>
#include <thread>

#include "core/log.h"
#include "ui_strings/ui_strings.h"
#include "game_start/game_start.h"
#include "game_language/game_language.h"
#include "app/app.h"

namespace app {

using namespace std::chrono_literals;

std::vector<std::string> App::ComposeGameArgs() {
  std::lock_guard l(mu_);
  if (!session_) return {};
  const auth::Server* chosen = nullptr;
  for (const auto& s : fullServers_)
    if (s.ID == state_.SelectedServer) {
      chosen = &s;
      break;
    }
  if (!chosen) return {};
  return {"--session=" + session_->Token, "--username=" + session_->UserName, "--server-id=" + chosen->ID,
          "--server=" + chosen->Host, "--lang=" + locale_};
}

void App::OnPlay() {
  // One play at a time, so the language files are never switched twice at once. After a
  // successful start the flag stays set: the launcher is closing.
  {
    std::lock_guard l(mu_);
    if (playRunning_) return;
    playRunning_ = true;
  }
  // A failed step shows its error and lets the next play in.
  auto fail = [this](std::string_view step, const char* statusKey, const core::Error& e) {
    core::Logf("ui: %s failed: %v", step, e);
    SetState([&](UiState& s) {
      s.Mode = "error";
      s.Status = ui_strings::Tf(locale_, statusKey, e);
    });
    std::lock_guard l(mu_);
    playRunning_ = false;
  };
  std::string locale;
  {
    std::lock_guard l(mu_);
    locale = locale_;
  }
  if (auto st = game_language::EnsureLocale(baseDir_, locale); !st)
    return fail("locale.EnsureLocale", "status.locale_swap_failed_fmt", st.error());
  std::vector<std::string> args = ComposeGameArgs();
  auto pid = game_start::StartGame(baseDir_, cfg_.GameExe, args);
  if (!pid) return fail("launch.Game", "status.launch_failed_fmt", pid.error());
  SetState([&](UiState& s) { s.Status = ui_strings::Tf(locale_, "status.game_launched_fmt", *pid); });
  std::this_thread::sleep_for(700ms);
  CloseWindow();
}

}  // namespace app
