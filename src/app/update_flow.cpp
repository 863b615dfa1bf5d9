// The controller's side of updating: check, game update, launcher update, progress.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "ui_strings/ui_strings.h"
#include "app/app.h"
#include "app/busy_slot.h"

namespace app {

using namespace std::chrono_literals;

namespace {

// The page while an update downloads: the bar starts empty and play waits for the end.
void ShowUpdating(UiState& s, std::int64_t total, std::string status) {
  s.Mode = "updating";
  s.Busy = true;
  s.BytesDone = 0;
  s.BytesTotal = total;
  s.Status = std::move(status);
  s.CanPlay = false;
}

}  // namespace

void App::Recheck() {
  // One check or update at a time: both remove or write the same ".new" files, so one that
  // arrives while another runs is refused.
  BusySlot slot(mu_, updateRunning_, &updateEnded_);
  if (!slot.Acquired()) {
    core::Logf("ui: check refused: a check or an update is already running");
    return;
  }
  SetState([this](UiState& s) {
    s.Mode = "checking";
    s.Status = ui_strings::T(locale_, "status.checking");
    s.Busy = true;
    s.CanPlay = false;
  });

  core::ScopedContext ctx(life_.WithTimeout(30s));
  auto res = upd_.Check(ctx, [this](const updater::Progress& p) { OnProgress(p); });
  if (!res) {
    // The page shows only "no connection"; the cause goes to the log.
    core::Logf("ui: updater.Check failed: %v", res.error());
    auto v = updater::LoadLocalVersion(upd_.FullPath(upd_.VersionFile));
    std::string version = v ? *v : std::string();
    SetState([&](UiState& s) {
      slot.ReleaseLocked();
      s.Mode = "offline";
      s.Version = version;
      s.Busy = false;
      s.Status = ui_strings::T(locale_, "status.no_connection");
      ComputeCanPlayLocked(s);
    });
    return;
  }

  updater::CheckResult r = std::move(*res);
  // Leftover ".new" files go, except the parts of interrupted downloads that this update will
  // continue.
  if (auto st = upd_.EnsureCleanState(r.Changed); !st) core::Logf("ui: updater.EnsureCleanState failed: %v", st.error());
  if (r.Changed.empty() && r.LocalVersion != r.Remote.Version) {
    // Only the version moved: adopt the remote manifest as installed; a failure is retried by
    // the next check.
    if (auto st = upd_.MarkAsCurrent(r.Remote); !st) core::Logf("ui: updater.MarkAsCurrent failed: %v", st.error());
    r.LocalVersion = r.Remote.Version;
    if (!r.SelfUpdate) r.UpToDate = true;
  }
  auto check = std::make_shared<const updater::CheckResult>(std::move(r));
  {
    std::lock_guard l(mu_);
    lastCheck_ = check;
  }
  SetState([&](UiState& s) {
    slot.ReleaseLocked();
    s.Busy = false;
    s.Version = check->Remote.Version;
    s.Mode = check->UpToDate ? "upToDate" : "updateAvailable";
    s.Status = RecomputeStatusLocked(s);
    ComputeCanPlayLocked(s);
  });
}

void App::StartUpdate() {
  std::shared_ptr<const updater::CheckResult> check;
  {
    std::lock_guard l(mu_);
    check = lastCheck_;
  }
  if (!check) return;  // before a successful check the button does nothing
  BusySlot slot(mu_, updateRunning_, &updateEnded_);
  if (!slot.Acquired()) {
    core::Logf("ui: update refused: a check or an update is already running");
    return;
  }
  if (const updater::FileEntry* self = check->SelfUpdateEntry()) {
    ApplySelfUpdate(*self);
    return;
  }
  const std::int64_t total = updater::TotalSize(check->Changed);
  SetState([&](UiState& s) { ShowUpdating(s, total, ui_strings::T(locale_, "status.downloading")); });
  core::ScopedContext ctx(life_.WithCancel());
  {
    std::lock_guard l(mu_);
    cancel_ = [c = ctx.Get()] { c.Cancel(); };
  }
  auto st = upd_.Apply(ctx, *check, [this](const updater::Progress& p) { OnProgress(p); });
  if (!st) {
    core::Logf("ui: updater.Apply failed: %v", st.error());
    // A full disk is said in the player's language, with the figures.
    std::optional<updater::DiskSpace> space;
    if (st.error().Is(core::Errc::NoSpace)) space = upd_.DownloadSpace(check->Changed);
    SetState([&](UiState& s) {
      cancel_ = nullptr;
      slot.ReleaseLocked();
      s.Mode = "error";
      s.Busy = false;
      s.Status = space ? ui_strings::Tf(locale_, "status.no_space_fmt", core::FormatBytes(space->Needed),
                                        core::FormatBytes(std::max<std::int64_t>(space->Available, 0)))
                       : ui_strings::Tf(locale_, "status.update_error_fmt", st.error());
    });
  } else {
    SetState([&](UiState& s) {
      cancel_ = nullptr;
      slot.ReleaseLocked();
      s.Mode = "upToDate";
      s.Busy = false;
      s.Version = check->Remote.Version;
      s.Status = ui_strings::Tf(locale_, "status.update_done_fmt", check->Remote.Version);
      s.BytesDone = 0;
      s.BytesTotal = 0;
      ComputeCanPlayLocked(s);
    });
  }
}

void App::ApplySelfUpdate(const updater::FileEntry& entry) {
  SetState([&](UiState& s) { ShowUpdating(s, entry.Size, ui_strings::T(locale_, "status.launcher_updating")); });
  core::ScopedContext ctx(life_.WithTimeout(300s));
  {
    std::lock_guard l(mu_);
    cancel_ = [c = ctx.Get()] { c.Cancel(); };
  }
  auto st = upd_.ApplySelfUpdate(ctx, &entry, [this](const updater::Progress& p) { OnProgress(p); });
  {
    std::lock_guard l(mu_);
    cancel_ = nullptr;
  }
  if (!st) {
    core::Logf("ui: updater.ApplySelfUpdate failed: %v", st.error());
    SetState([&](UiState& s) {
      s.Mode = "error";
      s.Busy = false;
      s.BytesDone = 0;
      s.BytesTotal = 0;
      s.Status = ui_strings::Tf(locale_, "status.update_error_fmt", st.error());
      ComputeCanPlayLocked(s);
    });
    return;
  }
  SetState([this](UiState& s) { s.Status = ui_strings::T(locale_, "status.launcher_restart"); });
  std::this_thread::sleep_for(500ms);  // long enough for the page to show the text
  // The replacement helper waits for this process to end.
  CloseWindow();
}

void App::OnProgress(const updater::Progress& p) {
  // A download reports thousands of times a second and the page draws a frame at a time: the
  // figures are shown every kProgressShownEvery, a new file, stage or message and the last bytes
  // at once. The state itself always holds the latest report.
  constexpr auto kProgressShownEvery = std::chrono::milliseconds(30);
  const auto now = std::chrono::steady_clock::now();
  bool show;
  {
    std::lock_guard l(mu_);
    UiState& s = state_;
    show = now - lastProgressShown_ >= kProgressShownEvery || p.Stage != "downloading" ||
           (!p.Message.empty() && p.Message != s.Status) || (p.BytesTotal > 0 && p.BytesDone >= p.BytesTotal);
    if (!p.Message.empty()) s.Status = p.Message;
    if (p.Stage == "downloading") {
      show = show || s.Mode != "updating" || !s.Busy;
      s.Mode = "updating";
      s.Busy = true;
      if (p.BytesTotal > 0) {
        s.BytesTotal = p.BytesTotal;
        s.BytesDone = p.BytesDone;
      }
    }
    if (show) lastProgressShown_ = now;
  }
  if (show) Push();
}

}  // namespace app
