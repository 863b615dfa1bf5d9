#include "support/recording_window.h"

#include <chrono>

namespace testing_support {

void RecordingWindow::Dispatch(std::function<void()> action) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(action));
  cv_.notify_all();
}

void RecordingWindow::Push(std::function<std::string()> encode) {
  Dispatch([this, script = encode()] { Eval(script); });
}

void RecordingWindow::Eval(const std::string& script) {
  std::lock_guard l(mu_);
  scripts_.push_back(script);
}

void RecordingWindow::Terminate() {
  std::lock_guard l(mu_);
  terminated_ = true;
  cv_.notify_all();
}

int RecordingWindow::Drain() {
  int n = 0;
  for (;;) {
    std::function<void()> a;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) return n;
      a = std::move(queue_.front());
      queue_.pop_front();
    }
    a();
    ++n;
  }
}

std::vector<std::string> RecordingWindow::Scripts() const {
  std::lock_guard l(mu_);
  return scripts_;
}

std::vector<std::string> RecordingWindow::Pushes() const {
  static const std::string kPrefix = "window.uiUpdate(";
  std::vector<std::string> out;
  for (const auto& s : Scripts())
    if (s.rfind(kPrefix, 0) == 0 && s.size() > kPrefix.size() && s.back() == ')')
      out.push_back(s.substr(kPrefix.size(), s.size() - kPrefix.size() - 1));
  return out;
}

bool RecordingWindow::Terminated() const {
  std::lock_guard l(mu_);
  return terminated_;
}

bool RecordingWindow::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Drain();
    if (pred()) return true;
    std::unique_lock l(mu_);
    if (std::chrono::steady_clock::now() >= end) return false;
    cv_.wait_for(l, std::chrono::milliseconds(10), [&] { return !queue_.empty(); });
  }
}

}  // namespace testing_support
