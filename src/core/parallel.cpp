/*
 * Threads take indexes from one shared atomic counter; leaving the function joins the helpers,
 * whose lambda borrows that counter and the work by reference.
 */
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace core {

void ForEachIndex(std::size_t count, std::size_t threads, const std::function<bool(std::size_t, std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&](std::size_t t) {
    for (std::size_t i; (i = next++) < count;)
      if (!work(i, t)) {
        next = count;
        return;
      }
  };
  // Count 3 with 8 threads gives n = 3, two helpers and the caller; 0 threads gives 1.
  const std::size_t n = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1));
  std::vector<std::jthread> helpers;
  try {
    for (std::size_t t = 1; t < n; ++t) helpers.emplace_back(run, t);
  } catch (const std::system_error&) {
    // Fewer helpers, or none: this thread still takes whatever is left.
  }
  run(0);
}

}  // namespace core
