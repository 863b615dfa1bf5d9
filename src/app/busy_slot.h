// A flag of App, guarded by its lock, that marks a flow as running for the life of one scope: the
// first caller takes it, any caller while it is taken is refused. ended, when given, is notified
// each time the flag goes down, for whoever waits for the flow to end.
#pragma once

#include <condition_variable>
#include <mutex>

namespace app {

class BusySlot {
 public:
  BusySlot(std::mutex& mu, bool& running, std::condition_variable* ended = nullptr)
      : mu_(mu), running_(running), ended_(ended) {
    std::lock_guard l(mu_);
    acquired_ = !running_;
    running_ = true;
  }
  ~BusySlot() {
    if (!acquired_) return;
    std::lock_guard l(mu_);
    running_ = false;
    if (ended_) ended_->notify_all();
  }
  BusySlot(const BusySlot&) = delete;
  BusySlot& operator=(const BusySlot&) = delete;
  bool Acquired() const { return acquired_; }
  // Lets the flag go early, inside the mutation that shows the flow's end (the caller holds the
  // lock): a retry the player makes as soon as the page shows the result is then accepted.
  void ReleaseLocked() {
    if (!acquired_) return;
    running_ = false;
    acquired_ = false;
    if (ended_) ended_->notify_all();
  }

 private:
  std::mutex& mu_;
  bool& running_;
  std::condition_variable* ended_;
  bool acquired_ = false;
};

}  // namespace app
