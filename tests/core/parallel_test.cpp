// Work spread over threads that take the next index: every index once, a thread's own slot, and a
// stop that no later index passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace {

TEST(ForEachIndex, CallsEveryIndexOnceFromAtMostTheThreadsAsked) {
  struct Case {
    std::size_t Count, Threads;
  } cases[] = {{0, 4}, {1, 8}, {3, 8}, {1000, 1}, {1000, 4}, {5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Count << " indexes, " << c.Threads << " threads");
    std::vector<std::atomic<int>> calls(c.Count);
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::set<std::size_t> slots;
    core::ForEachIndex(c.Count, c.Threads, [&](std::size_t i, std::size_t t) {
      ++calls[i];
      std::lock_guard l(mu);
      ids.insert(std::this_thread::get_id());
      slots.insert(t);
      return true;
    });
    for (std::size_t i = 0; i < c.Count; ++i) EXPECT_EQ(calls[i], 1) << i;
    const std::size_t most = std::max<std::size_t>(1, std::min(c.Count, c.Threads));
    EXPECT_LE(ids.size(), most);
    for (std::size_t t : slots) EXPECT_LT(t, most);
  }
}

TEST(ForEachIndex, AFalseStopsEveryThreadFromTakingMore) {
  std::atomic<std::size_t> calls{0};
  core::ForEachIndex(100000, 4, [&](std::size_t i, std::size_t) {
    ++calls;
    if (i == 10) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  });
  // Those already taken when the stop came finish; nothing close to the rest starts.
  EXPECT_GE(calls.load(), 11u);
  EXPECT_LT(calls.load(), 1000u);
}

}  // namespace
