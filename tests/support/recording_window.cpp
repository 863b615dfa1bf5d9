/*
 * Queues closures handed over from other threads and runs them later on whichever thread calls
 * Drain. One mutex guards the queue, the recorded states and the terminated flag. Readers get
 * copies, and Pushes and Strings derive their JSON from such a copy with the lock already
 * released.
 */
#include "support/recording_window.h"

#include <chrono>

#include "shell/page_script.h"

namespace testing_support {

void RecordingWindow::Dispatch(std::function<void()> action) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(action));
  cv_.notify_all();
}

void RecordingWindow::Push(std::function<app::PagePush()> snapshot) {
  // snapshot() runs here, on the caller's thread and before Dispatch locks mu_; the result enters
  // states_ only when Drain runs the action.
  Dispatch([this, state = snapshot()] {
    std::lock_guard l(mu_);
    states_.push_back(state);
  });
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
    // Runs with mu_ released: Push's action locks it again, and an action may dispatch another,
    // which this same loop then runs.
    a();
    ++n;
  }
}

std::vector<app::PagePush> RecordingWindow::States() const {
  std::lock_guard l(mu_);
  return states_;
}

std::vector<std::string> RecordingWindow::Pushes() const {
  std::vector<std::string> out;
  for (const auto& p : States()) out.push_back(shell::StateJson(p.State, p.Once ? &*p.Once : nullptr));
  return out;
}

std::vector<std::string> RecordingWindow::Strings() const {
  std::vector<std::string> out;
  const app::PageStrings* last = nullptr;
  for (const auto& p : States()) {
    // Compared by pointer with the last strings seen: A, A, none, B, A yields three messages.
    if (!p.Strings || p.Strings.get() == last) continue;
    last = p.Strings.get();
    out.push_back(shell::StringsJson(*p.Strings));
  }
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
    // Wakes at least every 10 ms, because pred may depend on something that never signals cv_.
    cv_.wait_for(l, std::chrono::milliseconds(10), [&] { return !queue_.empty(); });
  }
}

}  // namespace testing_support
