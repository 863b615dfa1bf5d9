/*
 * Drives servers::Fetch against a scripted HTTP server and compares the rows or the error text
 * that come back. The tests that reach the server first set its reply for a path, then fetch
 * through a context that can end the call, then look at the result. The wording tells the failures
 * apart: "decode servers: " for a 200 whose body is refused, "servers HTTP " for another status,
 * and the client's own text or error code when no reply was completed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "servers/servers.h"
#include "services/http_server.h"

namespace {

using namespace std::chrono_literals;
using servers::Snapshot;
using testing_support::HttpReply;
using testing_support::HttpServer;

// gtest builds a new fixture for every test, so scripted replies and the request log never carry
// over from one test to the next.
class ServersFeed : public ::testing::Test {
 protected:
  // The timeout covers the whole fetch, so a hang ends as an error after 5 s instead of blocking
  // the run.
  core::Result<std::vector<Snapshot>> Fetch(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    core::ScopedContext ctx(core::Context::Background().WithTimeout(timeout));
    return servers::Fetch(ctx, srv_.URL(path), client_.get());
  }

  HttpServer srv_;
  std::shared_ptr<platform::HttpClient> client_ = platform::NewHttpClient();
};

// Missing and null fields become "" or 0, a null item becomes a row of defaults, keys match in any
// case, and order and duplicate ids are kept. Text after the first JSON value is ignored. A number
// must be written as an integer: 12.0 is refused like 1.5. The large count is 2^53 + 1, which
// would come back as 9007199254740992 if it passed through a double.
TEST_F(ServersFeed, Decoding) {
  struct Case {
    const char* Body;
    // Compared only when Err is null; the failing cases leave it empty.
    std::vector<Snapshot> Rows;
    const char* Err;  // prefix of the error, or null
  } cases[] = {
      {R"({"items":[]})", {}, nullptr},
      {R"({})", {}, nullptr},
      {R"({"items":null})", {}, nullptr},
      {R"({"items":[{"id":"7","online":12,"status":"up"}]})", {{"7", "", 12, "up"}}, nullptr},
      {R"({"items":[{"id":"b","name":"Beta","online":0,"status":"down","region":"eu"},)"
       R"({"id":"a","name":null,"online":-3},{"id":"b","online":4}]})",
       {{"b", "Beta", 0, "down"}, {"a", "", -3, ""}, {"b", "", 4, ""}},
       nullptr},
      {R"({"ITEMS":[{"Id":"x","ONLINE":9007199254740993}]})", {{"x", "", 9007199254740993, ""}}, nullptr},
      {R"({"items":[null]})", {{}}, nullptr},
      {R"({"items":[]} and then anything)", {}, nullptr},
      {R"({"items":[{"id":"1","online":1.5}]})", {}, "decode servers: "},
      {R"({"items":[{"id":"1","online":12.0}]})", {}, "decode servers: "},
      {R"({"items":[{"id":"1","online":"12"}]})", {}, "decode servers: "},
      {R"({"items":[{"id":1,"online":12}]})", {}, "decode servers: "},
      {R"({"items":[{"id":"1","status":true}]})", {}, "decode servers: "},
      {R"({"items":{"id":"1"}})", {}, "decode servers: "},
      {R"([{"id":"1"}])", {}, "decode servers: "},
      {"", {}, "decode servers: unexpected end of JSON input"},
      {R"({"items":[)", {}, "decode servers: "},
  };
  for (const auto& c : cases) {
    srv_.SetBody("/servers", c.Body, "application/json");
    auto got = Fetch("/servers");
    if (c.Err) {
      ASSERT_FALSE(got) << c.Body;
      // rfind from position 0 can match only at the start, so a result of 0 means "begins with
      // Err" and anything else is npos.
      EXPECT_EQ(got.error().Text().rfind(c.Err, 0), 0u) << c.Body << " -> " << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.Body << " -> " << got.error().Text();
      EXPECT_EQ(*got, c.Rows) << c.Body;
    }
  }
}

// Success codes other than 200 are errors too, as 201 and 204 show. With an empty Reason the error
// ends in the standard phrase for the code; a given one is repeated, so "Back Soon" replaces
// "Service Unavailable".
TEST_F(ServersFeed, StatusOtherThan200) {
  struct Case {
    int Status;
    const char* Reason;
    const char* Want;
  } cases[] = {
      {204, "", "servers HTTP 204 No Content"},
      {404, "", "servers HTTP 404 Not Found"},
      {503, "", "servers HTTP 503 Service Unavailable"},
      {503, "Back Soon", "servers HTTP 503 Back Soon"},
      {201, "", "servers HTTP 201 Created"},
  };
  for (const auto& c : cases) {
    // A body that would decode: the status alone decides.
    srv_.SetReply("/servers", HttpReply().WithStatus(c.Status, c.Reason).WithBody(R"({"items":[]})", "application/json"));
    auto got = Fetch("/servers");
    ASSERT_FALSE(got) << c.Status;
    EXPECT_EQ(got.error().Text(), c.Want);
  }
}

// Only /v2/servers has a row to give, so getting it proves that the second request was made.
TEST_F(ServersFeed, RedirectIsFollowed) {
  srv_.SetBody("/v2/servers", R"({"items":[{"id":"1","online":5,"status":"up"}]})", "application/json");
  srv_.SetRedirect("/servers", "/v2/servers", 301);
  auto got = Fetch("/servers");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Snapshot>{{"1", "", 5, "up"}}));
}

// No URL counts as an empty feed, not as an error. The context has no deadline because nothing
// should be waited for.
TEST_F(ServersFeed, EmptyURLMakesNoRequest) {
  auto got = servers::Fetch(core::Context::Background(), "", client_.get());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(srv_.Requests().empty());
}

// The bracket of the IPv6 host is never closed. The client's error comes through without a
// "servers" prefix of its own.
TEST_F(ServersFeed, URLThatDoesNotParseGivesTheClientsError) {
  auto got = servers::Fetch(core::Context::Background(), "http://[::1", client_.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("Get \"http://[::1\": ", 0), 0u) << got.error().Text();
}

// Leaves out the client argument, which the fixture's Fetch always passes, hence the direct call.
TEST_F(ServersFeed, DefaultClient) {
  srv_.SetBody("/servers", R"({"items":[{"id":"1","online":2}]})", "application/json");
  core::ScopedContext ctx(core::Context::Background().WithTimeout(5s));
  auto got = servers::Fetch(ctx, srv_.URL("/servers"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(ServersFeed, CallersContextEndsAServerThatNeverAnswers) {
  struct Case {
    HttpReply::StallPoint Stall;
    std::size_t After;
  } cases[] = {{HttpReply::StallPoint::BeforeHeaders, 0}, {HttpReply::StallPoint::AfterBytes, 5}};
  for (const auto& c : cases) {
    srv_.SetReply("/servers", HttpReply().WithBody(R"({"items":[]})", "application/json").Stalled(c.Stall, c.After));
    auto start = std::chrono::steady_clock::now();
    auto got = Fetch("/servers", 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(core::Errc::DeadlineExceeded)) << got.error().Text();
    // The lower bound shows that the deadline ended the call and not an early failure; it sits 50
    // ms under the timeout to allow for timer slack. The upper bound leaves room for a slow
    // machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }

  // Cancellation from another thread ends it just as well.
  srv_.SetReply("/servers", HttpReply().Stalled(HttpReply::StallPoint::BeforeHeaders));
  // This context has no deadline, so Cancel is the only thing here meant to end the fetch.
  auto ctx = core::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto got = servers::Fetch(ctx, srv_.URL("/servers"), client_.get());
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable calls std::terminate.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::Errc::Canceled)) << got.error().Text();
}

// The body is valid JSON of 5,242,901 bytes against a cap of 4,194,304, so its size is the only
// reason to refuse it.
TEST_F(ServersFeed, OversizedBodyIsNotKept) {
  // A feed that would decode, a little past the cap: with and without a declared length.
  std::string big = R"({"items":[],"pad":")" + std::string(5 << 20, 'x') + "\"}";
  for (bool declared : {true, false}) {
    HttpReply r = HttpReply().WithBody(big, "application/json");
    // A chunked reply carries no Content-Length, so the excess shows only while the body is being
    // read.
    if (!declared) r.ChunkedEncoding().Paced(256 << 10, 0ms);
    srv_.SetReply("/servers", r);
    // A longer limit than usual, so that a slow transfer does not end in a deadline error instead
    // of the size error.
    auto got = Fetch("/servers", 20s);
    ASSERT_FALSE(got) << declared;
    EXPECT_EQ(got.error().Text(), "decode servers: response body larger than 4 MiB");
  }
}

}  // namespace
