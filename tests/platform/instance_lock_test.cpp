// The installation's file lock and window claim inside one process (each claim its own system
// object, as another process's would be); the launchers' own processes and a kill are in the
// verify and window tests.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::WaitFor;

TEST(FileLock, ASecondHolderWaitsItsTimeThenGetsNothingAndGetsItOnceReleased) {
  TempDir d;
  const fs::path file = d / ".lock";
  auto first = platform::FileLock::Acquire(file, 0ms);
  ASSERT_TRUE(first && *first) << (first ? "held" : first.error().Text());

  const auto start = std::chrono::steady_clock::now();
  auto second = platform::FileLock::Acquire(file, 200ms);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  first->reset();
  EXPECT_FALSE(fs::exists(file));  // nothing left in the installation
  auto third = platform::FileLock::Acquire(file, 0ms);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(*third);
}

// Holders that take turns on one file, each removing it when done, are never two at once.
TEST(FileLock, HoldersTakingTurnsAreNeverTwoAtOnce) {
  TempDir d;
  const fs::path file = d / ".lock";
  std::atomic<int> inside{0}, most{0}, turns{0};
  auto work = [&] {
    for (int i = 0; i < 10; ++i) {
      auto got = platform::FileLock::Acquire(file, 10s);
      ASSERT_TRUE(got && *got);
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(1ms);
      --inside;
      ++turns;
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  }
  EXPECT_EQ(turns, 40);
  EXPECT_EQ(most, 1);
}

TEST(FileLock, APathThatCannotHoldTheFileIsAnError) {
  TempDir d;
  fs::create_directory(d / "dir");
  for (const fs::path& p : {d / "dir", d / "missing" / ".lock"}) {
    SCOPED_TRACE(p.string());
    auto got = platform::FileLock::Acquire(p, 0ms);
    EXPECT_FALSE(got);
  }
}

TEST(WindowClaim, ALaterClaimAsksTheOwnerToRaiseAndTheClaimIsFreeOnceTheOwnerEnds) {
  TempDir d;
  auto first = platform::ClaimWindow(d.Path());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Owner);
  std::atomic<int> asked{0};
  first->Owner->OnRaise([&] { ++asked; });

  for (int i = 1; i <= 2; ++i) {
    auto later = platform::ClaimWindow(d.Path());
    ASSERT_TRUE(later) << later.error().Text();
    EXPECT_FALSE(later->Owner);
    EXPECT_FALSE(later->RaiseError) << later->RaiseError->Text();
    EXPECT_TRUE(WaitFor([&] { return asked == i; }, 5s)) << asked;
  }
  // Another installation is claimed on its own.
  TempDir other;
  auto elsewhere = platform::ClaimWindow(other.Path());
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  EXPECT_TRUE(elsewhere->Owner);

  // Asks after OnRaise(nullptr) reach no one; the call has waited for a running fn.
  first->Owner->OnRaise(nullptr);
  auto ignored = platform::ClaimWindow(d.Path());
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->Owner);
  first->Owner.reset();
  EXPECT_EQ(asked, 2);

  auto again = platform::ClaimWindow(d.Path());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Owner);
}

}  // namespace
