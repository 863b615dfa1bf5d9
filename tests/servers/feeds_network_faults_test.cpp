// Both feeds through a spoiled network (a fault-injecting relay before the loopback server): a
// slow one still gives every row; a broken or silent one gives a named error by the deadline.
#include <gtest/gtest.h>

#include <functional>

#include "news/news.h"
#include "servers/servers.h"
#include "support/fault_proxy.h"
#include "services/http_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FaultProxy;
using testing_support::HttpServer;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 200;  // bodies of some 10 KB, so that a cut after 2 KiB falls inside one

std::string ServersBody() {
  std::string b = R"({"items":[)";
  for (int i = 0; i < kRows; ++i)
    b += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","name":"server )" + std::to_string(i) +
         R"(","online":)" + std::to_string(i * 3) + R"(,"status":"up"})";
  return b + "]}";
}

std::string NewsBody() {
  std::string b = R"({"items":[)";
  for (int i = 0; i < kRows; ++i)
    b += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) +
         R"(","title":"Patch notes","body":"Fixes.","author":"team","published_at":"2025-03-05T12:00:00Z"})";
  return b + R"(],"next_cursor":"c2"})";
}

// A feed fetch that gives the number of rows it decoded.
using FetchFn = std::function<core::Result<std::size_t>(const core::Context&, const std::string& baseURL, platform::HttpClient*)>;

#ifdef _WIN32
// WinHTTP names a reset in the body a connection error (Windows) or an early end of the body
// (Wine); either way the text ends with WinHTTP's cause, not a fixed phrase.
constexpr const char* kResetCause = "";
#else
constexpr const char* kResetCause = "Connection reset by peer";
#endif

TEST(FeedNetworkFaults, FeedsThroughNetworkFaults) {
  HttpServer srv;
  srv.SetBody("/launcher/v1/servers", ServersBody(), "application/json");
  srv.SetBody("/launcher/v1/news", NewsBody(), "application/json");
  struct Feed {
    const char* Name;
    FetchFn Fetch;
  } feeds[] = {
      {"servers",
       [](const core::Context& ctx, const std::string& base, platform::HttpClient* c) -> core::Result<std::size_t> {
         auto rows = servers::Fetch(ctx, base + "/launcher/v1/servers", c);
         if (!rows) return core::Fail(rows.error());
         return rows->size();
       }},
      {"news",
       [](const core::Context& ctx, const std::string& base, platform::HttpClient* c) -> core::Result<std::size_t> {
         auto items = news::Fetch(ctx, base + "/launcher/v1/news", 0, c);
         if (!items) return core::Fail(items.error());
         return items->size();
       }},
  };
  struct Case {
    const char* Name;
    FaultProxy::Faults Faults;
    const char* Cause;  // the end of the error text; null: success
    bool Deadline;
  } cases[] = {
      {"100 ms each way", {.Delay = 100ms}, nullptr, false},
      {"a trickle", {.TrickleBytes = 512, .TrickleEvery = 2ms}, nullptr, false},
      {"body cut short", {.Cut = FaultProxy::Cut::Close, .CutAfter = 2048}, "bytes remaining to read", false},
      {"reset in the body", {.Cut = FaultProxy::Cut::Reset, .CutAfter = 2048}, kResetCause, false},
      {"silent in the body", {.Cut = FaultProxy::Cut::Freeze, .CutAfter = 2048}, "context deadline exceeded", true},
      {"accepts and never answers", {.BlackHole = true}, "context deadline exceeded", true},
  };
  for (const auto& f : feeds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.Name) + ": " + c.Name);
      FaultProxy proxy(srv.Port(), c.Faults);
      auto client = platform::NewHttpClient();
      const auto deadline = Clock::now() + (c.Deadline ? 1500ms : 8s);
      auto got = f.Fetch(core::Context::Background().WithDeadline(deadline), proxy.URL("http", ""), client.get());
      const auto late = Clock::now() - deadline;
      if (!c.Cause) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, static_cast<std::size_t>(kRows));
        continue;
      }
      ASSERT_FALSE(got);
      const std::string& text = got.error().Text();
      EXPECT_TRUE(text.starts_with("Get \"" + proxy.URL("http", "/launcher/v1/"))) << text;
      EXPECT_TRUE(text.ends_with(c.Cause)) << text;
      EXPECT_EQ(got.error().Is(core::Errc::DeadlineExceeded), c.Deadline) << text;
      EXPECT_LT(late, 1s) << "did not end by its deadline";
    }
  }
}

}  // namespace
