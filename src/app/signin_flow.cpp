// Signing in and out, choosing a server, and the background poll of live player counts.
#include <chrono>
#include <unordered_map>

#include "core/log.h"
#include "ui_strings/ui_strings.h"
#include "secrets/secrets.h"
#include "app/app.h"
#include "app/busy_slot.h"

namespace app {

using namespace std::chrono_literals;

namespace {

// The server chosen after a sign-in, from the one chosen before (prev) and the new rows.
std::string SelectAfterLogin(const std::string& prev, const std::vector<ServerDto>& rows) {
  const ServerDto* online = nullptr;
  for (const auto& r : rows)
    if (r.Status == "online") {
      online = &r;
      break;
    }
  if (prev.empty()) {
    if (rows.empty()) return "";
    return online ? online->ID : rows.front().ID;
  }
  for (const auto& r : rows)
    if (r.ID == prev) return prev;
  return online ? online->ID : "";
}

}  // namespace

App::LoginResult App::OnLogin(const std::string& login, const std::string& password, bool remember) {
  // The page disables its sign-in while one runs and hides it while signed in, so a second call
  // in either case is a stale one (a page loaded again, keys pressed twice): it must not sign in
  // again, nor change what the first one shows.
  BusySlot slot(mu_, loginRunning_);
  if (!slot.Acquired()) {
    core::Logf("ui: sign-in ignored: another sign-in is running");
    return {false, "sign-in already in progress"};
  }
  // Cancelled by a sign-out (and with everything else by Shutdown); the time limit is its child's.
  const core::ScopedContext signIn(life_.WithCancel());
  std::uint64_t signOuts = 0;
  {
    std::lock_guard l(mu_);
    if (session_) {
      core::Logf("ui: sign-in ignored: already signed in");
      return {true, ""};
    }
    loginCancel_ = [c = signIn.Get()] { c.Cancel(); };
    signOuts = signOuts_;
  }
  struct Forget {
    App* A;
    ~Forget() {
      std::lock_guard l(A->mu_);
      A->loginCancel_ = nullptr;
    }
  } forget{this};
  // Under mu_: the player signed out (or the launcher is closing) since this sign-in began.
  auto abandonedLocked = [&] { return signOuts_ != signOuts || signIn.Get().Done(); };
  const LoginResult abandoned{false, "sign-in cancelled"};

  core::ScopedContext ctx(signIn.Get().WithTimeout(10s));
  auto session = auth_->Login(ctx, login, password);
  if (!session) {
    core::Logf("ui: auth.Login failed: %v", session.error());
    const std::string text = session.error().Text();
    bool shown = false;
    SetStateIf([&](UiState& s) {
      if (abandonedLocked()) return false;
      s.AuthError = text;
      return shown = true;
    });
    return shown ? LoginResult{false, text} : abandoned;
  }
  auto list = auth_->ListServers(ctx, session->Token);
  if (!list) {
    core::Logf("ui: auth.ListServers failed: %v", list.error());
    const std::string text = list.error().Text();
    bool shown = false;
    SetStateIf([&](UiState& s) {
      if (abandonedLocked()) return false;
      s.AuthError = ui_strings::Tf(locale_, "status.servers_failed_fmt", text);
      return shown = true;
    });
    return shown ? LoginResult{false, text} : abandoned;
  }
  std::vector<ServerDto> rows = MergeServers(*list, {});
  // The session is kept and shown in one step under the lock, so that a sign-out can only come
  // wholly before it (and wins) or wholly after it.
  bool signedIn = false;
  SetStateIf([&](UiState& s) {
    if (abandonedLocked()) return false;
    session_ = *session;
    fullServers_ = *list;
    rememberMe_ = remember;
    s.LoggedIn = true;
    s.UserName = session->UserName;
    s.Servers = std::move(rows);
    s.AuthError.clear();
    s.SelectedServer = SelectAfterLogin(s.SelectedServer, s.Servers);
    ComputeCanPlayLocked(s);
    return signedIn = true;
  });
  if (!signedIn) {
    core::Logf("ui: sign-in cancelled");
    return abandoned;
  }
  if (remember) {
    if (auto st = secrets::Save(baseDir_, login, password); !st) core::Logf("ui: secrets.Save failed: %v", st.error());
  } else {
    if (auto st = secrets::Clear(baseDir_); !st) core::Logf("ui: secrets.Clear failed: %v", st.error());
  }
  PersistState();
  StartServerPoll();
  return {true, ""};
}

void App::StartLogin(std::string login, std::string password, bool remember, std::function<void(LoginResult)> done) {
  auto run = [this, login = std::move(login), password = std::move(password), remember, done] {
    done(OnLogin(login, password, remember));
  };
  if (!RunTask(std::move(run))) done({false, "sign-in cancelled"});
}

void App::OnLogout() {
  StopServerPoll();
  std::function<void()> cancelSignIn;
  {
    std::lock_guard l(mu_);
    session_.reset();
    fullServers_.clear();
    ++signOuts_;
    cancelSignIn = loginCancel_;
  }
  if (cancelSignIn) cancelSignIn();  // outside mu_: the client's cancel callbacks run here
  SetState([](UiState& s) {
    s.LoggedIn = false;
    s.UserName.clear();
    s.Servers.clear();
    s.SelectedServer.clear();
    s.CanPlay = false;
  });
}

void App::OnSelectServer(const std::string& id) {
  SetState([&](UiState& s) {
    s.SelectedServer = id;
    ComputeCanPlayLocked(s);
  });
  PersistState();
}

void App::StartServerPoll() {
  if (cfg_.ServersURL.empty()) return;
  StopServerPoll();
  core::Context ctx = life_.WithCancel();
  bool signedIn;
  {
    std::lock_guard l(mu_);
    // Signed out again since the sign-in that asked for it: no poll.
    signedIn = session_.has_value();
    if (signedIn) pollCancel_ = [ctx] { ctx.Cancel(); };
  }
  if (!signedIn) {
    ctx.Cancel();
    return;
  }
  RunTask([this, ctx] { ServerPollLoop(ctx); });
}

void App::StopServerPoll() {
  std::function<void()> cancel;
  {
    std::lock_guard l(mu_);
    cancel.swap(pollCancel_);
  }
  if (cancel) cancel();
}

void App::ServerPollLoop(const core::Context& ctx) {
  RefreshServerStats(ctx);
  // The next pass starts one interval after the previous one ended.
  while (!ctx.WaitFor(pollInterval_)) RefreshServerStats(ctx);
}

void App::RefreshServerStats(const core::Context& ctx) {
  core::ScopedContext fetchCtx(ctx.WithTimeout(8s));
  auto rows = servers::Fetch(fetchCtx, cfg_.ServersURL, http_.get());
  if (!rows) {
    core::Logf("ui: servers fetch failed: %v", rows.error());
    return;
  }
  // Merged under the lock together with the read of the sign-in list, so that a sign-out that
  // happened meanwhile is never overwritten by this pass.
  SetStateIf([&](UiState& s) {
    if (fullServers_.empty() || ctx.Done()) return false;
    s.Servers = MergeServers(fullServers_, *rows);
    ComputeCanPlayLocked(s);
    return true;
  });
}

std::vector<ServerDto> App::MergeServers(const std::vector<auth::Server>& list,
                                         const std::vector<servers::Snapshot>& feed) {
  std::unordered_map<std::string, const servers::Snapshot*> byID;
  for (const auto& f : feed) byID[f.ID] = &f;  // a later duplicate wins
  std::vector<ServerDto> out;
  out.reserve(list.size());
  for (const auto& srv : list) {
    ServerDto row{srv.ID, srv.Name, srv.Region, srv.PlayersOnline, srv.Status};
    if (auto it = byID.find(srv.ID); it != byID.end()) {
      row.PlayersOnline = it->second->Online;
      if (srv.Status != "maintenance") {
        if (it->second->Status == "up") row.Status = "online";
        else if (it->second->Status == "down") row.Status = "offline";
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace app
