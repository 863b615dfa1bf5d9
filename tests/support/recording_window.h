// A window that records what the controller delivers, for controller tests.
// Dispatched actions run on the test's thread when Drain() is called, in queue order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/page_port.h"

namespace testing_support {

class RecordingWindow : public app::PagePort {
 public:
  void Dispatch(std::function<void()> action) override;
  // Takes the state at once, so that every state asked for is recorded, and delivers it like a
  // dispatched action.
  void Push(std::function<app::PagePush()> snapshot) override;
  void Terminate() override;

  // Runs every queued action; returns how many ran.
  int Drain();
  // The states delivered so far, in order.
  std::vector<app::PagePush> States() const;
  // Their JSON, as the page receives it.
  std::vector<std::string> Pushes() const;
  // The strings messages the page received (each when the language differed from the last one's).
  std::vector<std::string> Strings() const;
  bool Terminated() const;
  // Waits (running dispatched actions) until pred holds or the timeout passes.
  bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<app::PagePush> states_;
  bool terminated_ = false;
};

}  // namespace testing_support
