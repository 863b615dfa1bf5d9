#include "app/app.h"

#include <charconv>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/path.h"
#include "ui_strings/ui_strings.h"
#include "secrets/secrets.h"
#include "state/state.h"

namespace app {

namespace bj = boost::json;

std::string humanBytes(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  // "%.1f" without the C library: once the toolkit has set the desktop's locale it would write
  // "1,5" under a Russian desktop.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(n) / static_cast<double>(div),
                         std::chars_format::fixed, 1);
  return std::string(buf, r.ptr) + " " + "KMGTPE"[exp] + "iB";
}

std::string EncodeState(const uiState& s) {
  bj::object o;
  o["mode"] = s.Mode;
  if (!s.GameTitle.empty()) o["gameTitle"] = s.GameTitle;
  if (!s.Version.empty()) o["version"] = s.Version;
  if (!s.Status.empty()) o["status"] = s.Status;
  o["busy"] = s.Busy;
  if (s.BytesDone != 0) o["bytesDone"] = s.BytesDone;
  if (s.BytesTotal != 0) o["bytesTotal"] = s.BytesTotal;
  o["canPlay"] = s.CanPlay;
  o["loggedIn"] = s.LoggedIn;
  if (!s.UserName.empty()) o["userName"] = s.UserName;
  if (!s.Servers.empty()) {
    bj::array a;
    a.reserve(s.Servers.size());
    for (const auto& r : s.Servers) {
      bj::object row;
      row["id"] = r.ID;
      row["name"] = r.Name;
      if (!r.Region.empty()) row["region"] = r.Region;
      row["playersOnline"] = r.PlayersOnline;
      row["status"] = r.Status;
      a.emplace_back(std::move(row));
    }
    o["servers"] = std::move(a);
  }
  if (!s.SelectedServer.empty()) o["selectedServer"] = s.SelectedServer;
  if (!s.AuthError.empty()) o["authError"] = s.AuthError;
  if (!s.SavedLogin.empty()) o["savedLogin"] = s.SavedLogin;
  if (!s.SavedPassword.empty()) o["savedPassword"] = s.SavedPassword;
  o["rememberMe"] = s.RememberMe;
  if (s.AutoLoginPending) o["autoLoginPending"] = true;
  if (!s.Locale.empty()) o["locale"] = s.Locale;
  if (!s.I18N.empty()) {
    bj::object t;
    for (const auto& [k, v] : s.I18N) t[k] = v;
    o["i18n"] = std::move(t);
  }
  if (!s.Months.empty()) {
    bj::array a;
    for (const auto& m : s.Months) a.emplace_back(m);
    o["months"] = std::move(a);
  }
  return core::json::Compact(o);
}

std::unique_ptr<App> App::New(const std::filesystem::path& baseDir, const std::filesystem::path& exePath,
                              const config::Config& cfg) {
  std::unique_ptr<App> a(new App());
  const std::string exeName = core::PathToUTF8(exePath.filename());

  state::Loaded st = state::Load(baseDir);
  if (st.err) core::Logf("ui: state load failed (using defaults): %v", *st.err);

  secrets::Credentials creds;
  if (auto c = secrets::Load(baseDir); c) creds = *c;
  else core::Logf("ui: credentials load failed: %v", c.error());

  const std::string locale = ui_strings::Normalize(st.locale);
  a->cfg_ = cfg;
  a->baseDir_ = baseDir;
  a->upd_.BaseDir = baseDir;
  a->upd_.ManifestURL = cfg.UpdateURL;
  a->upd_.VersionFile = cfg.VersionFile;
  a->upd_.ManifestFile = cfg.ManifestFile;
  a->upd_.SelfExeName = exeName;
  a->upd_.SelfExePath = exePath;
  a->upd_.LauncherManifestName = "launcher.exe";
  a->auth_ = auth::NewClient(cfg.AuthURL);
  a->locale_ = locale;
  a->state_.Mode = "checking";
  a->state_.GameTitle = cfg.GameTitle;
  a->state_.Status = ui_strings::T(locale, "status.starting");
  a->state_.Busy = true;
  a->state_.SelectedServer = st.lastServerID;
  if (creds.found) {
    a->savedLogin_ = creds.login;
    a->savedPassword_ = creds.password;
    a->rememberMe_ = true;
    a->autoLoginPending_ = true;
  }
  return a;
}

App::~App() { Shutdown(std::chrono::milliseconds::max()); }

bool App::Shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard l(tasksMu_);
    stopping_ = true;
  }
  life_.Cancel();
  std::unique_lock l(tasksMu_);
  auto ended = [&] { return tasks_ == 0; };
  if (limit == std::chrono::milliseconds::max()) {
    tasksDone_.wait(l, ended);
    return true;
  }
  return tasksDone_.wait_for(l, limit, ended);
}

void App::runTask(std::function<void()> fn) {
  {
    std::lock_guard l(tasksMu_);
    if (stopping_) return;
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard l(tasksMu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
  }).detach();
}

void App::closeWindow() {
  // Queued under mu_, so that Run cannot detach and destroy the window between the read and the
  // call; dispatch only queues.
  std::lock_guard l(mu_);
  if (w_) w_->Dispatch([w = w_] { w->Terminate(); });
}

void App::attachWindow(PagePort* w) {
  std::lock_guard l(mu_);
  w_ = w;
}

uiState App::snapshot() const {
  std::lock_guard l(mu_);
  return state_;
}

void App::setState(const std::function<void(uiState&)>& mutate) {
  {
    std::lock_guard l(mu_);
    mutate(state_);
  }
  push();
}

void App::setStateIf(const std::function<bool(uiState&)>& mutate) {
  bool changed;
  {
    std::lock_guard l(mu_);
    changed = mutate(state_);
  }
  if (changed) push();
}

void App::push() {
  std::lock_guard l(mu_);
  state_.Locale = locale_;
  state_.I18N = ui_strings::Strings(locale_);
  state_.Months = ui_strings::Months(locale_);
  if (autoLoginPending_) {
    // The saved credentials ride on exactly one push.
    state_.SavedLogin = savedLogin_;
    state_.SavedPassword = savedPassword_;
    state_.RememberMe = rememberMe_;
    state_.AutoLoginPending = true;
    autoLoginPending_ = false;
  } else {
    state_.SavedLogin.clear();
    state_.SavedPassword.clear();
    state_.AutoLoginPending = false;
  }
  std::string json = EncodeState(state_);
  if (!w_) return;
  // Queued under mu_ so that deliveries reach the page in the order of encoding.
  PagePort* w = w_;
  w->Dispatch([w, script = "window.uiUpdate(" + json + ")"] { w->Eval(script); });
}

std::string App::recomputeStatusLocked(const uiState& s) const {
  const std::string& m = s.Mode;
  if (m == "offline") return ui_strings::T(locale_, "status.no_connection");
  if (m == "checking") return ui_strings::T(locale_, "status.checking");
  if (m == "updating") return ui_strings::T(locale_, "status.downloading");
  if (m == "upToDate" && lastCheck_) return ui_strings::Tf(locale_, "status.up_to_date_fmt", lastCheck_->Remote.Version);
  if (m == "updateAvailable" && lastCheck_) {
    if (const updater::FileEntry* self = lastCheck_->SelfUpdateEntry())
      return ui_strings::Tf(locale_, "status.launcher_update_fmt", humanBytes(self->Size));
    return ui_strings::Tf(locale_, "status.update_available_fmt", lastCheck_->Remote.Version,
                    static_cast<std::int64_t>(lastCheck_->Changed.size()),
                    humanBytes(updater::TotalSize(lastCheck_->Changed)));
  }
  return s.Status;
}

void App::computeCanPlayLocked(uiState& s) const {
  bool ok = (s.Mode == "upToDate" || s.Mode == "offline") && s.LoggedIn && !s.SelectedServer.empty();
  if (ok) {
    const serverDTO* row = nullptr;
    for (const auto& r : s.Servers)
      if (r.ID == s.SelectedServer) {
        row = &r;
        break;
      }
    ok = row && row->Status != "offline";
  }
  s.CanPlay = ok;
}

void App::onSetLocale(const std::string& code) {
  const std::string n = ui_strings::Normalize(code);
  bool changed;
  {
    std::lock_guard l(mu_);
    changed = locale_ != n;
    locale_ = n;
  }
  if (!changed) return;
  persistState();
  setState([this](uiState& s) { s.Status = recomputeStatusLocked(s); });
}

void App::persistState() {
  std::string locale, server;
  {
    std::lock_guard l(mu_);
    locale = locale_;
    server = state_.SelectedServer;
  }
  if (auto st = state::Save(baseDir_, locale, server); !st) core::Logf("ui: state.Save failed: %v", st.error());
}

}  // namespace app
