/*
 * Checks how cancellation and deadlines travel down a tree of contexts and how a callback's life
 * is tied to its registration. Each test grows its own tree from Background, so the tests share no
 * state. Deadlines meant to pass are 10 to 30 ms against waits of up to 5 s, so a slow machine
 * delays a test but should not fail it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/context.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = core::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto parent = core::Context::Background().WithCancel();
  auto child = parent.WithCancel();
  // An hour cannot run out here, so the grandchild can only be done through the child's Cancel.
  auto grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(core::Errc::Canceled));
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto parent = core::Context::Background().WithCancel();
  parent.Cancel();
  EXPECT_TRUE(parent.WithTimeout(1h).Done());
}

TEST(Context, DeadlineFiresCallback) {
  auto ctx = core::Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  // The callback may still be on its way when WaitFor returns, hence the bounded polling.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.Err()->Is(core::Errc::DeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto parent = core::Context::Background().WithTimeout(1s);
  auto child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto shorter = parent.WithTimeout(10ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_TRUE(shorter.WaitFor(5s));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto ctx = core::Context::Background().WithCancel();
  std::atomic<int> n{0};
  {
    // The registration dies at the closing brace, before Cancel, so the count must stay 0.
    auto reg = ctx.OnDone([&] { ++n; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(n, 0);
  auto reg = ctx.OnDone([&] { ++n; });  // already done: runs at once
  EXPECT_EQ(n, 1);
}

TEST(Context, ConcurrentCancelAndUnregister) {
  for (int i = 0; i < 200; ++i) {
    auto ctx = core::Context::Background().WithCancel();
    std::atomic<int> n{0};
    // Held by pointer so that reset() destroys it at a chosen moment, racing with Cancel on the
    // other thread.
    auto reg = std::make_unique<core::Context::Registration>(ctx.OnDone([&] { ++n; }));
    std::thread t([&] { ctx.Cancel(); });
    reg.reset();  // either removed before it ran, or waited for
    t.join();
    EXPECT_LE(n, 1);
  }
}

}  // namespace
