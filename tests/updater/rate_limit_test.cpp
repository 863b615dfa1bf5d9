// The download rate cap: the token bucket's arithmetic on a clock the test moves, its wait ended
// by the context, a real update over four streams that together keep to the cap, and one from a
// server that drops a connection left unread for its send time-out.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "support/send_timeout_server.h"
#include "support/tempdir.h"
#include "updater/rate_limit.h"

namespace {

using namespace updater_test::names;
using Clock = updater::RateLimiter::Clock;

TEST(RateLimit, BucketArithmetic) {
  struct Step {
    std::chrono::milliseconds Advance;  // the clock moves this much first
    std::int64_t Take;
    std::chrono::microseconds Wait;     // what Reserve must answer
  };
  struct Case {
    const char* Name;
    std::int64_t Rate;
    std::int64_t Burst;
    std::vector<Step> Steps;
  } cases[] = {
      {"no cap", 0, 32768, {{0ms, 1 << 30, 0us}, {0ms, 1 << 30, 0us}}},
      {"a full bucket passes at once, then debts add up across callers",
       131072, 32768,
       {{0ms, 32768, 0us}, {0ms, 65536, 500000us}, {0ms, 131072, 1500000us}}},
      {"time pays the debt back",
       131072, 32768,
       {{0ms, 32768 + 131072, 1000000us}, {1000ms, 65536, 500000us}, {2000ms, 32768, 0us}}},
      {"a long pause fills the bucket no further than its size",
       131072, 32768,
       {{60000ms, 32768, 0us}, {0ms, 32768, 250000us}}},
      {"a slow cap still lets one body piece through at once",
       1024, 32768,
       {{0ms, 32768, 0us}, {0ms, 1024, 1000000us}, {500ms, 1024, 1500000us}}},
      {"nothing taken costs nothing", 131072, 32768, {{0ms, 32768, 0us}, {0ms, 0, 0us}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Clock::time_point now{};
    updater::RateLimiter limiter(c.Rate, [&] { return now; });
    EXPECT_EQ(limiter.Limited(), c.Rate > 0);
    if (c.Rate > 0) EXPECT_EQ(limiter.Burst(), c.Burst);
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
      const auto& s = c.Steps[i];
      now += s.Advance;
      auto wait = std::chrono::duration_cast<std::chrono::microseconds>(limiter.Reserve(s.Take));
      EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(s.Wait.count()), 2.0) << "step " << i;
    }
  }
}

TEST(RateLimit, TheContextEndsTheWait) {
  updater::RateLimiter limiter(1024);
  ASSERT_TRUE(limiter.Take(core::Context::Background(), 32768));  // the bucket
  auto ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto st = limiter.Take(ctx, 1 << 30);  // some twelve days at this rate
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::Errc::Canceled)) << st.error().Text();
}

// Sixteen files of 96 KiB over four streams under a cap of 384 KiB/s: the cap holds for the sum,
// so the whole takes at least (everything - one bucket) / cap, four times what four separate caps
// would allow.
TEST(RateLimit, FourStreamsShareOneCap) {
  TempDir dir("ratecap");
  HttpServer srv;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 16; ++i) files["f" + std::to_string(i) + ".bin"] = RandomBytes(96 * 1024, static_cast<unsigned>(i));
  Release r("2", files);
  r.Serve(srv);
  auto u = updater_test::MakeUpdater(dir.Path(), srv);
  u.Client = platform::NewHttpClient();
  u.Streams = 4;
  u.RateLimit = 384 * 1024;
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  const std::int64_t total = updater::TotalSize(res->Changed);
  const auto started = Clock::now();
  ASSERT_TRUE(u.Apply(core::Context::Background().WithTimeout(120s), *res, nullptr));
  const auto took = Clock::now() - started;
  for (const auto& [p, c] : files) EXPECT_TRUE(dir.Read(p) == c) << p;
  const updater::RateLimiter probe(u.RateLimit);
  const auto least = std::chrono::duration<double>(static_cast<double>(total - probe.Burst()) / static_cast<double>(u.RateLimit));
  EXPECT_GE(std::chrono::duration<double>(took).count(), least.count());
  EXPECT_GE(least.count(), 3.5);  // the bound means something: 1.5 MiB at 384 KiB/s, less a bucket
}

// Under a low cap each stream moves slowly, and a client that reads a big piece at once then
// leaves its socket unread while it waits the piece off. A web server drops a connection it could
// not write to for its send time-out (nginx: 60 s; here 1 s, at a rate scaled to match): four
// streams under 256 KiB/s must keep every connection read often enough that none is dropped.
// Reading 256 KiB at a time left the server waiting about 1.8 s here.
TEST(RateLimit, ALowCapKeepsEveryConnectionRead) {
  TempDir dir("ratecap-reads");
  HttpServer srv;
  testing_support::SendTimeoutServer files(1s);
  std::map<std::string, std::string> content;
  for (int i = 0; i < 4; ++i) content["f" + std::to_string(i) + ".bin"] = RandomBytes(384 * 1024, static_cast<unsigned>(i));
  Release r("2", content);
  for (auto& e : *r.Manifest.Files) {
    e.URL = files.URL("/" + e.Path);
    files.SetBody("/" + e.Path, content[e.Path]);
  }
  r.Serve(srv);
  auto u = updater_test::MakeUpdater(dir.Path(), srv);
  u.Client = platform::NewHttpClient();
  u.Streams = 4;
  u.RateLimit = 256 * 1024;
  auto res = u.Check(core::Context::Background(), nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  auto st = u.Apply(core::Context::Background().WithTimeout(60s), *res, nullptr);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(files.Dropped(), 0) << "longest wait of the server for a read: " << files.LongestWait().count() << " ms";
  for (const auto& [p, c] : content) EXPECT_TRUE(dir.Read(p) == c) << p;
}

}  // namespace
