// The launcher's controller: the state shown on the page and every user action. It reaches the
// window only through a PagePort.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "app/page_port.h"
#include "app/page_state.h"
#include "servers/servers.h"
#include "updater/updater.h"

namespace app {

// One news row for the page.
struct NewsItemDto {
  std::string ID, Title, Body, Author, ImageURL, PublishedAt;
};

// The updater of the installation at baseDir as the configuration sets it up; exePath is the
// running launcher. The window's flows and the command-line verify and repair share it.
updater::Updater MakeUpdater(const std::filesystem::path& baseDir, const std::filesystem::path& exePath,
                             const config::Config& cfg);

class App {
 public:
  // Reads the state and credential files, picks the auth client and builds the updater. Does no
  // network work, creates no window and pushes nothing.
  static std::unique_ptr<App> New(const std::filesystem::path& baseDir, const std::filesystem::path& exePath,
                                  const config::Config& cfg);
  ~App();

  // ---- state (every flow changes the page only through SetState) ----
  void SetState(const std::function<void(UiState&)>& mutate);
  std::string RecomputeStatusLocked(const UiState& s) const;
  void ComputeCanPlayLocked(UiState& s) const;
  void OnSetLocale(const std::string& code);
  void PersistState();

  // ---- update flow ----
  void Recheck();
  void StartUpdate();
  void ApplySelfUpdate(const updater::FileEntry& entry);
  void OnProgress(const updater::Progress& p);

  // ---- sign-in and servers ----
  struct LoginResult {
    bool Ok = false;
    std::string Error;
  };
  // One sign-in at a time: a call while one runs is refused at once ("sign-in already in
  // progress") and changes nothing; a call while signed in answers ok and does nothing. A sign-out
  // while a sign-in waits for the server cancels it: nothing is signed in, shown or saved.
  LoginResult OnLogin(const std::string& login, const std::string& password, bool remember);
  // The page's goLogin: OnLogin on a task of its own, so that the window stays free while the
  // server answers; done gets the result on that task (at once, refused, when the controller is
  // shutting down), after the pushes of the sign-in have been asked for.
  void StartLogin(std::string login, std::string password, bool remember, std::function<void(LoginResult)> done);
  void OnLogout();
  void OnSelectServer(const std::string& id);
  void StartServerPoll();
  void StopServerPoll();
  void ServerPollLoop(const core::Context& ctx);
  void RefreshServerStats(const core::Context& ctx);
  static std::vector<ServerDto> MergeServers(const std::vector<auth::Server>& servers,
                                             const std::vector<servers::Snapshot>& feed);

  // ---- play ----
  void OnPlay();
  std::vector<std::string> ComposeGameArgs();

  // ---- news ----
  std::optional<std::vector<NewsItemDto>> FetchNews(std::int64_t limit);
  // The page's goFetchNews: FetchNews on a task of its own; done gets the rows on that task (at
  // once, none, when the controller is shutting down).
  void StartFetchNews(std::int64_t limit, std::function<void(std::optional<std::vector<NewsItemDto>>)> done);

  // ---- background tasks ----
  // Runs fn on a new thread; once Shutdown has begun, nothing new is started (false).
  bool RunTask(std::function<void()> fn);
  // Ends the controller's work once the window is gone: cancels every flow (check, update, server
  // poll, sign-in, news) through the context they all derive from and waits up to limit for the
  // background tasks. True when every task has ended, so that the App may be destroyed; false
  // when one is still running, and then nothing it uses may be torn down. Destroying the App does
  // the same without a limit.
  bool Shutdown(std::chrono::milliseconds limit);
  // Waits, without cancelling anything, until no check or update runs: when the window gives up
  // because of the page's own trouble, an update under way still ends as it would have.
  void WaitForUpdateFlow();

  // ---- for the window and for tests ----
  // Attaches the window that pushes are delivered to (before any page call; null detaches).
  void AttachWindow(PagePort* w);
  UiState Snapshot() const;
  const updater::Updater& Updater() const { return upd_; }
  void SetAuthClientForTest(std::shared_ptr<auth::Client> c) { auth_ = std::move(c); }
  void SetPollIntervalForTest(std::chrono::milliseconds d) { pollInterval_ = d; }
  void SetHttpClientForTest(std::shared_ptr<platform::HttpClient> c) {
    http_ = c;
    upd_.Client = std::move(c);
  }

 private:
  App() = default;
  // Asks the window for a push; the window takes the state when it goes out (TakePush).
  void Push();
  // The state as it is now, for the page (window thread).
  PagePush TakePush();
  // The strings of locale_, made once per language switch.
  std::shared_ptr<const PageStrings> StringsLocked();
  // Like SetState, but pushes only when the mutation returns true.
  void SetStateIf(const std::function<bool(UiState&)>& mutate);
  // Ends the window loop from any thread.
  void CloseWindow();

  config::Config cfg_;
  std::filesystem::path baseDir_;
  updater::Updater upd_;
  std::shared_ptr<auth::Client> auth_;

  // Held across each call on the window, so that detaching it waits for calls under way; taken
  // before mu_ where both are held (a window may write a push from within Push).
  std::mutex windowMu_;
  PagePort* w_ = nullptr;  // guarded by windowMu_
  mutable std::mutex mu_;
  UiState state_;
  std::shared_ptr<const updater::CheckResult> lastCheck_;
  std::optional<auth::Session> session_;
  std::vector<auth::Server> fullServers_;
  std::function<void()> cancel_;
  std::function<void()> pollCancel_;
  std::function<void()> loginCancel_;  // cancels the sign-in in progress
  std::uint64_t signOuts_ = 0;         // a sign-in started before a sign-out never signs in
  std::string locale_ = "Ru";
  std::shared_ptr<const PageStrings> strings_;  // of the language last pushed
  bool autoLoginPending_ = false;
  std::string savedLogin_;
  std::string savedPassword_;
  bool rememberMe_ = false;
  // Left to us: one check or update at a time, one play at a time, one sign-in at a time.
  bool updateRunning_ = false;
  std::chrono::steady_clock::time_point lastProgressShown_{};  // guarded by mu_
  std::condition_variable updateEnded_;  // notified, under mu_, when updateRunning_ goes down
  bool playRunning_ = false;
  bool loginRunning_ = false;

  std::chrono::milliseconds pollInterval_{30000};
  std::shared_ptr<platform::HttpClient> http_;  // feeds' client; null: the shared default

  // Every flow's context derives from this one; Shutdown cancels it.
  const core::Context life_ = core::Context::Background().WithCancel();
  std::mutex tasksMu_;  // guards the two below
  std::condition_variable tasksDone_;
  int tasks_ = 0;
  bool stopping_ = false;
};

}  // namespace app
