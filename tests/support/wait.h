// Waiting in tests for something another process or thread makes happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Polls cond until it holds or limit has passed; a last look after the limit, so that a slow
// machine's late success still counts.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace testing_support
