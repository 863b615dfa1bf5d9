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

namespace {

// The state is written member by member rather than through a JSON tree, so that a push can join
// the members that change with the locale's part, which is encoded once per locale. The text is
// what core::json::Compact gives for the same object: strings go through it, keys are plain ASCII.
void Str(std::string& out, std::string_view s) { core::json::AppendString(out, s); }

class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}
  MemberWriter& Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += k;
    out_ += "\":";
    return *this;
  }
  void Text(std::string_view v) { Str(out_, v); }
  void Int(std::int64_t v) { out_ += std::to_string(v); }
  void Bool(bool v) { out_ += v ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Members from "mode" to "autoLoginPending", without braces.
void WriteHead(std::string& out, const uiState& s) {
  MemberWriter m(out);
  m.Key("mode").Text(s.Mode);
  if (!s.GameTitle.empty()) m.Key("gameTitle").Text(s.GameTitle);
  if (!s.Version.empty()) m.Key("version").Text(s.Version);
  if (!s.Status.empty()) m.Key("status").Text(s.Status);
  m.Key("busy").Bool(s.Busy);
  if (s.BytesDone != 0) m.Key("bytesDone").Int(s.BytesDone);
  if (s.BytesTotal != 0) m.Key("bytesTotal").Int(s.BytesTotal);
  m.Key("canPlay").Bool(s.CanPlay);
  m.Key("loggedIn").Bool(s.LoggedIn);
  if (!s.UserName.empty()) m.Key("userName").Text(s.UserName);
  if (!s.Servers.empty()) {
    m.Key("servers");
    out.push_back('[');
    for (size_t i = 0; i < s.Servers.size(); ++i) {
      const serverDTO& r = s.Servers[i];
      if (i) out.push_back(',');
      out.push_back('{');
      MemberWriter row(out);
      row.Key("id").Text(r.ID);
      row.Key("name").Text(r.Name);
      if (!r.Region.empty()) row.Key("region").Text(r.Region);
      row.Key("playersOnline").Int(r.PlayersOnline);
      row.Key("status").Text(r.Status);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!s.SelectedServer.empty()) m.Key("selectedServer").Text(s.SelectedServer);
  if (!s.AuthError.empty()) m.Key("authError").Text(s.AuthError);
  if (!s.SavedLogin.empty()) m.Key("savedLogin").Text(s.SavedLogin);
  if (!s.SavedPassword.empty()) m.Key("savedPassword").Text(s.SavedPassword);
  m.Key("rememberMe").Bool(s.RememberMe);
  if (s.AutoLoginPending) m.Key("autoLoginPending").Bool(true);
}

// The members "locale", "i18n" and "months" that follow the head, each with its leading comma
// (the head is never empty), or nothing when all three are empty.
std::string EncodeLocalePart(const std::string& locale, const std::map<std::string, std::string>& i18n,
                             const std::vector<std::string>& months) {
  std::string out;
  if (!locale.empty()) {
    out += ",\"locale\":";
    Str(out, locale);
  }
  if (!i18n.empty()) {
    out += ",\"i18n\":{";
    bool first = true;
    for (const auto& [k, v] : i18n) {
      if (!first) out.push_back(',');
      first = false;
      Str(out, k);
      out.push_back(':');
      Str(out, v);
    }
    out.push_back('}');
  }
  if (!months.empty()) {
    out += ",\"months\":[";
    for (size_t i = 0; i < months.size(); ++i) {
      if (i) out.push_back(',');
      Str(out, months[i]);
    }
    out.push_back(']');
  }
  return out;
}

constexpr std::string_view kPushPrefix = "window.uiUpdate(";

}  // namespace

std::string EncodeState(const uiState& s) {
  std::string out = "{";
  WriteHead(out, s);
  out += EncodeLocalePart(s.Locale, s.I18N, s.Months);
  out.push_back('}');
  return out;
}

updater::Updater MakeUpdater(const std::filesystem::path& baseDir, const std::filesystem::path& exePath,
                             const config::Config& cfg) {
  updater::Updater u;
  u.BaseDir = baseDir;
  u.ManifestURL = cfg.UpdateURL;
  u.VersionFile = cfg.VersionFile;
  u.ManifestFile = cfg.ManifestFile;
  u.Streams = cfg.DownloadStreams;
  u.PublicKey = cfg.UpdatePublicKey;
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
  if (st.err) core::Logf("ui: state load failed (using defaults): %v", *st.err);

  secrets::Credentials creds;
  if (auto c = secrets::Load(baseDir); c) creds = *c;
  else core::Logf("ui: credentials load failed: %v", c.error());

  const std::string locale = ui_strings::Normalize(st.locale);
  a->cfg_ = cfg;
  a->baseDir_ = baseDir;
  a->upd_ = MakeUpdater(baseDir, exePath, cfg);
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

bool App::runTask(std::function<void()> fn) {
  {
    std::lock_guard l(tasksMu_);
    if (stopping_) return false;
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard l(tasksMu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
  }).detach();
  return true;
}

void App::closeWindow() {
  // Queued under windowMu_, so that Run cannot detach and destroy the window between the read
  // and the call; dispatch only queues.
  std::lock_guard l(windowMu_);
  if (w_) w_->Dispatch([w = w_] { w->Terminate(); });
}

void App::attachWindow(PagePort* w) {
  std::lock_guard l(windowMu_);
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

void App::refreshLocalePartLocked() {
  if (localePartFor_ == locale_) return;
  // The table and the months change only with the locale: copied and encoded once per switch.
  state_.Locale = locale_;
  state_.I18N = ui_strings::Strings(locale_);
  state_.Months = ui_strings::Months(locale_);
  localePart_ = EncodeLocalePart(state_.Locale, state_.I18N, state_.Months);
  localePartFor_ = locale_;
}

void App::push() {
  {
    std::lock_guard l(mu_);
    refreshLocalePartLocked();
  }
  // A download asks thousands of times a second; writing the state only when the window sends it
  // keeps those requests almost free. Not under mu_: a window may write the push at once.
  std::lock_guard l(windowMu_);
  if (w_) w_->Push([this] { return encodePush(); });
}

std::string App::encodePush() {
  std::lock_guard l(mu_);
  refreshLocalePartLocked();
  uiState& s = state_;
  // The saved credentials ride on exactly one push that is written.
  const bool once = autoLoginPending_;
  if (once) {
    s.SavedLogin = savedLogin_;
    s.SavedPassword = savedPassword_;
    s.RememberMe = rememberMe_;
    s.AutoLoginPending = true;
    autoLoginPending_ = false;
  }
  // The script is written in one piece: the members that change, then the locale's cached part.
  std::string script;
  script.reserve(pushHint_);
  script += kPushPrefix;
  script.push_back('{');
  WriteHead(script, s);
  script += localePart_;
  script += "})";
  pushHint_ = script.size() + 64;
  if (once) {
    s.SavedLogin.clear();
    s.SavedPassword.clear();
    s.AutoLoginPending = false;
  }
  return script;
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
