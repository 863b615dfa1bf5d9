/*
 * Holds the launcher's shared UI state and passes it to the attached window, while background
 * tasks run on their own threads. Changes go through SetState or SetStateIf, which edit the state
 * under mu_ and then call Push; the window later calls back into TakePush for the newest copy.
 * Push may hold windowMu_ while TakePush locks mu_, so code holding mu_ must not take windowMu_.
 * Shutdown refuses new tasks, cancels the shared context and waits for the running ones, which
 * keep a bare pointer to the App.
 */
#include "app/app.h"

#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "core/path.h"
#include "ui_strings/ui_strings.h"
#include "secrets/secrets.h"
#include "state/state.h"

namespace app {

updater::Updater MakeUpdater(const std::filesystem::path& baseDir, const std::filesystem::path& exePath,
                             const config::Config& cfg) {
  updater::Updater u;
  u.BaseDir = baseDir;
  u.ManifestURL = cfg.UpdateURL;
  u.VersionFile = cfg.VersionFile;
  u.ManifestFile = cfg.ManifestFile;
  u.Streams = cfg.DownloadStreams;
  u.PublicKey = cfg.UpdatePublicKey;
  // The config gives KiB and the updater gets bytes: 512 becomes 524288.
  u.RateLimit = cfg.DownloadRateLimitKiB * 1024;
  u.SelfExeName = core::PathToUTF8(exePath.filename());
  u.SelfExePath = exePath;
  u.LauncherManifestName = updater::LauncherEntryName(updater::NativeLauncherSystem());
  return u;
}

std::unique_ptr<App> App::New(const std::filesystem::path& baseDir, const std::filesystem::path& exePath,
                              const config::Config& cfg) {
  std::unique_ptr<App> a(new App());

  state::Loaded st = state::Load(baseDir);
  if (st.Err) core::Logf("ui: state load failed (using defaults): %v", *st.Err);

  secrets::Credentials creds;
  if (auto c = secrets::Load(baseDir); c) creds = *c;
  else core::Logf("ui: credentials load failed: %v", c.error());

  const std::string locale = ui_strings::Normalize(st.Locale);
  a->cfg_ = cfg;
  a->baseDir_ = baseDir;
  a->upd_ = MakeUpdater(baseDir, exePath, cfg);
  a->auth_ = auth::NewClient(cfg.AuthURL);
  a->locale_ = locale;
  a->state_.Mode = "checking";
  a->state_.GameTitle = cfg.GameTitle;
  a->state_.Status = ui_strings::T(locale, "status.starting");
  a->state_.Busy = true;
  a->state_.SelectedServer = st.LastServerId;
  if (creds.Found) {
    a->savedLogin_ = creds.Login;
    a->savedPassword_ = creds.Password;
    a->rememberMe_ = true;
    // TakePush clears this when it hands the saved sign-in to the page.
    a->autoLoginPending_ = true;
  }
  return a;
}

// Waits without limit, since a task still running would use a destroyed App.
App::~App() { Shutdown(std::chrono::milliseconds::max()); }

// Returns false if tasks are still running when the limit passes. Setting stopping_ under tasksMu_
// means that a racing RunTask is either counted already and waited for, or refused.
bool App::Shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard l(tasksMu_);
    stopping_ = true;
  }
  life_.Cancel();
  std::unique_lock l(tasksMu_);
  auto ended = [&] { return tasks_ == 0; };
  // The largest duration means no limit; it is kept away from wait_for, which adds the limit to
  // the current time and would overflow.
  if (limit == std::chrono::milliseconds::max()) {
    tasksDone_.wait(l, ended);
    return true;
  }
  return tasksDone_.wait_for(l, limit, ended);
}

void App::WaitForUpdateFlow() {
  std::unique_lock l(mu_);
  if (!updateRunning_) return;
  l.unlock();
  core::Logf("[main] window closed by the page's failure: waiting for the update under way to end");
  l.lock();
  // The flow may end while the lock is released for logging; the predicate is tested before
  // sleeping, so that end is not missed.
  updateEnded_.wait(l, [&] { return !updateRunning_; });
}

bool App::RunTask(std::function<void()> fn) {
  {
    std::lock_guard l(tasksMu_);
    if (stopping_) return false;
    // Counted before the thread exists, so Shutdown cannot see zero while a task is about to
    // start.
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard l(tasksMu_);
    // Notified with tasksMu_ held, so the waiter in Shutdown cannot return and let the condition
    // variable be destroyed during the call.
    if (--tasks_ == 0) tasksDone_.notify_all();
  }).detach();
  return true;
}

void App::CloseWindow() {
  // Queued under windowMu_, so that Run cannot detach and destroy the window between the read
  // and the call; dispatch only queues.
  std::lock_guard l(windowMu_);
  if (w_) w_->Dispatch([w = w_] { w->Terminate(); });
}

void App::AttachWindow(PagePort* w) {
  std::lock_guard l(windowMu_);
  w_ = w;
}

UiState App::Snapshot() const {
  std::lock_guard l(mu_);
  return state_;
}

void App::SetState(const std::function<void(UiState&)>& mutate) {
  {
    std::lock_guard l(mu_);
    mutate(state_);
  }
  // Sent after mu_ is released, because the window may call TakePush at once and that locks mu_.
  Push();
}

// The callback decides by its return value whether the page is told; a change made while returning
// false waits for the next push.
void App::SetStateIf(const std::function<bool(UiState&)>& mutate) {
  bool changed;
  {
    std::lock_guard l(mu_);
    changed = mutate(state_);
  }
  if (changed) Push();
}

std::shared_ptr<const PageStrings> App::StringsLocked() {
  // The table and the months change only with the locale: copied once per switch, and the same
  // object until the next, by which the window tells that the page has them already.
  if (!strings_ || strings_->Locale != locale_)
    strings_ = std::make_shared<const PageStrings>(
        PageStrings{locale_, ui_strings::Strings(locale_), ui_strings::Months(locale_)});
  return strings_;
}

void App::Push() {
  // A download asks thousands of times a second; taking the state only when the window sends it
  // keeps those requests almost free. Not under mu_: a window may take the state at once.
  std::lock_guard l(windowMu_);
  if (w_) w_->Push([this] { return TakePush(); });
}

PagePush App::TakePush() {
  std::lock_guard l(mu_);
  // The saved credentials go with exactly one push that is taken; the remember box stays set.
  std::optional<SavedSignIn> once;
  if (autoLoginPending_) {
    once = SavedSignIn{savedLogin_, savedPassword_};
    // Set before the state is copied below, so the push carrying the credentials also shows the
    // box ticked.
    state_.RememberMe = rememberMe_;
    autoLoginPending_ = false;
  }
  return PagePush{state_, StringsLocked(), std::move(once)};
}

// Needs mu_ held. Modes not listed, and the two that need a check result before there is one, keep
// the status they had.
std::string App::RecomputeStatusLocked(const UiState& s) const {
  const std::string& m = s.Mode;
  if (m == "offline") return ui_strings::T(locale_, "status.no_connection");
  if (m == "checking") return ui_strings::T(locale_, "status.checking");
  if (m == "updating") return ui_strings::T(locale_, "status.downloading");
  if (m == "upToDate" && lastCheck_) return ui_strings::Tf(locale_, "status.up_to_date_fmt", lastCheck_->Remote.Version);
  if (m == "updateAvailable" && lastCheck_) {
    if (const updater::FileEntry* self = lastCheck_->SelfUpdateEntry())
      return ui_strings::Tf(locale_, "status.launcher_update_fmt", core::FormatBytes(self->Size));
    return ui_strings::Tf(locale_, "status.update_available_fmt", lastCheck_->Remote.Version,
                    static_cast<std::int64_t>(lastCheck_->Changed.size()),
                    core::FormatBytes(updater::TotalSize(lastCheck_->Changed)));
  }
  return s.Status;
}

// Needs mu_ held. A selected server that is missing from the list blocks play: with "s1" selected
// and an empty list, row stays null and CanPlay is false.
void App::ComputeCanPlayLocked(UiState& s) const {
  bool ok = (s.Mode == "upToDate" || s.Mode == "offline") && s.LoggedIn && !s.SelectedServer.empty();
  if (ok) {
    const ServerDto* row = nullptr;
    for (const auto& r : s.Servers)
      if (r.ID == s.SelectedServer) {
        row = &r;
        break;
      }
    ok = row && row->Status != "offline";
  }
  s.CanPlay = ok;
}

void App::OnSetLocale(const std::string& code) {
  const std::string n = ui_strings::Normalize(code);
  bool changed;
  {
    std::lock_guard l(mu_);
    changed = locale_ != n;
    locale_ = n;
  }
  if (!changed) return;
  // Called with mu_ released, as PersistState locks it itself.
  PersistState();
  SetState([this](UiState& s) { s.Status = RecomputeStatusLocked(s); });
}

void App::PersistState() {
  std::string locale, server;
  {
    std::lock_guard l(mu_);
    locale = locale_;
    server = state_.SelectedServer;
  }
  // Saved from copies, so the disk write does not hold mu_.
  if (auto st = state::Save(baseDir_, locale, server); !st) core::Logf("ui: state.Save failed: %v", st.error());
}

}  // namespace app
