// A web-view host without a window, for tests of the page bridge: it records what the bridge asks
// of it (start scripts, evaluated scripts, navigations, browser openings, reloads) and lets the
// test act as the page and the engine (post messages, ask for navigation decisions, lose the
// page's process, close the window). Posted callbacks run on the test's thread when Drain() is
// called.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webview.h"

namespace testing_support {

class FakeWebViewHost final : public platform::WebViewHost {
 public:
  static constexpr const char* kPostFunction = "window.fakePost";

  // ---- the host's primitives ----
  void* NativeHandle() override { return closed_ ? nullptr : this; }
  void SetEvents(platform::HostEvents events) override { events_ = std::move(events); }
  std::string PostFunctionScript() const override { return kPostFunction; }
  void SetStartScript(const std::string& script) override { StartScripts.push_back(script); }
  void Eval(const std::string& script) override {
    if (!closed_) Evals.push_back(script);
  }
  void Post(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    if (closedForPosts_) return;
    posted_.push_back(std::move(fn));
  }
  void Navigate(const std::string& url) override {
    Navigated.push_back(url);
    url_ = url;
  }
  std::string Url() override { return closed_ ? "" : url_; }
  core::Status OpenInBrowser(const std::string& url) override {
    Opened.push_back(url);
    return OpenResult;
  }
  void Reload(std::function<void()> loaded) override {
    ++Reloads;
    reloaded_ = std::move(loaded);
  }
  void Run() override {}
  void Terminate() override { ++Terminates; }
  void Destroy() override {
    if (!closed_) Close();
  }

  // ---- the test's side ----
  // Runs posted callbacks, and those they post, until none is left; returns how many ran.
  int Drain() {
    int ran = 0;
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard l(mu_);
        batch.swap(posted_);
      }
      if (batch.empty()) return ran;
      for (auto& fn : batch) {
        fn();
        ++ran;
      }
    }
  }
  // How many posted callbacks wait.
  std::size_t Posted() {
    std::lock_guard l(mu_);
    return posted_.size();
  }
  // The page now shows url (as after a load).
  void ShowPage(const std::string& url) { url_ = url; }
  // The page posts text.
  void PagePosts(const std::string& text) {
    if (events_.Message) events_.Message(text);
  }
  // The engine asks whether to load a navigation (true without a decider, as a plain host).
  bool Decide(const platform::Navigation& nav) { return events_.Navigation ? events_.Navigation(nav) : true; }
  void LosePage(const std::string& why, bool unexpected, bool recoverable = true) {
    if (events_.PageLost) events_.PageLost(platform::PageLoss{why, unexpected, recoverable});
  }
  // The load that Reload started has finished; false when none was started.
  bool FinishReload() {
    if (!reloaded_) return false;
    auto loaded = std::move(reloaded_);
    reloaded_ = nullptr;
    loaded();
    return true;
  }
  // The system closes the window (Alt+F4).
  void CloseBySystem() { Close(); }

  std::vector<std::string> StartScripts;
  std::vector<std::string> Evals;
  std::vector<std::string> Navigated;
  std::vector<std::string> Opened;
  core::Status OpenResult;
  int Reloads = 0;
  int Terminates = 0;

 private:
  void Close() {
    closed_ = true;
    {
      std::lock_guard l(mu_);
      closedForPosts_ = true;
      posted_.clear();
    }
    reloaded_ = nullptr;
    if (events_.Closed) events_.Closed();
    ++Terminates;
  }

  platform::HostEvents events_;
  std::string url_;
  bool closed_ = false;
  std::function<void()> reloaded_;
  std::mutex mu_;  // guards the two below
  std::deque<std::function<void()>> posted_;
  bool closedForPosts_ = false;
};

}  // namespace testing_support
