// How the HTTP client reads a body: in pieces no bigger than the caller asked for (a caller that
// waits between pieces must not leave the socket unread for long), and a caller whose context
// ends stops waiting at once, even while the transfer is stuck in the middle of a read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/http.h"
#include "services/http_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::HttpServer;
using Clock = std::chrono::steady_clock;

TEST(HttpReads, PiecesKeepToTheReadSizeAsked) {
  std::mt19937 rng(7);
  std::string body(300 * 1024, '\0');
  for (auto& c : body) c = static_cast<char>(rng());
  HttpServer srv;
  srv.SetBody("/big", body);
  struct Case {
    std::size_t Ask;
    std::size_t Most;  // the biggest piece allowed
  } cases[] = {{0, 32 * 1024}, {4096, 4096}, {100, 1024}, {1 << 20, 32 * 1024}};
  auto c = platform::NewHttpClient();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Ask);
    std::string got;
    std::size_t biggest = 0;
    platform::HttpHandlers h;
    h.ReadPiece = k.Ask;
    h.OnData = [&](std::string_view d) -> core::Status {
      biggest = std::max(biggest, d.size());
      got.append(d);
      return {};
    };
    auto r = c->Get(core::Context::Background().WithTimeout(30s), srv.URL("/big"), h);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(got == body);
    EXPECT_LE(biggest, k.Most);
  }
}

// The server sends part of the body, then nothing: the read under way blocks. A cancel must give
// the caller back at once, and the client must stay usable for the next request.
TEST(HttpReads, ACancelDoesNotWaitForABlockedRead) {
  HttpServer srv;
  srv.SetReply("/stuck", HttpReply().WithBody(std::string(64 * 1024, 'x')).Stalled(HttpReply::StallPoint::AfterBytes, 1000));
  srv.SetBody("/ok", "fine");
  auto c = platform::NewHttpClient();
  auto ctx = core::Context::Background().WithCancel();
  std::size_t received = 0;
  platform::HttpHandlers h;
  h.OnData = [&](std::string_view d) -> core::Status {
    received += d.size();
    return {};
  };
  std::thread canceller([&] {
    while (received < 1000 && !ctx.Done()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // the read is blocked by now
    ctx.Cancel();
  });
  const auto started = Clock::now();
  auto r = c->Get(ctx, srv.URL("/stuck"), h);
  const auto cancelledAfter = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Errc::Canceled)) << r.error().Text();
  EXPECT_EQ(received, 1000u);
  // The cancel came about 0.2 s after the first bytes; the stall period is 30 s.
  EXPECT_LT(cancelledAfter - started, 5s);

  std::string body;
  h.OnData = [&](std::string_view d) -> core::Status {
    body.append(d);
    return {};
  };
  auto ok = c->Get(core::Context::Background().WithTimeout(10s), srv.URL("/ok"), h);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(body, "fine");
}

}  // namespace
