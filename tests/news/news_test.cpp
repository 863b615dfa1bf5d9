#include <gtest/gtest.h>

#include <chrono>

#include "news/news.h"
#include "services/http_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::HttpServer;

TEST(NewsLimit, CanonicalQuery) {
  struct Case {
    const char* Url;
    std::int64_t Limit;
    const char* Want;
  } cases[] = {
      {"https://h.example/launcher/v1/news", 3, "https://h.example/launcher/v1/news?limit=3"},
      {"https://h.example/news?lang=ru&limit=10&limit=20", 3, "https://h.example/news?lang=ru&limit=3"},
      {"https://h.example/news?z=1&a=2&m=x%20y", 5, "https://h.example/news?a=2&limit=5&m=x%20y&z=1"},
      {"https://h.example/news?b=2&a=1&b=1", 3, "https://h.example/news?a=1&b=2&b=1&limit=3"},
      {"https://h.example/news?q=a+b&x=%2B&t=%D0%98", 1, "https://h.example/news?limit=1&q=a%20b&t=%D0%98&x=%2B"},
      {"https://h.example/news?x=a%26b%3Dc&&flag", 2, "https://h.example/news?flag=&limit=2&x=a%26b%3Dc"},
      {"https://h.example/news?", 4, "https://h.example/news?limit=4"},
      {"https://h.example/news#top", 2, "https://h.example/news?limit=2#top"},
      {"http://127.0.0.1:8080/news?Limit=9", 2, "http://127.0.0.1:8080/news?Limit=9&limit=2"},
      // Zero or less: exactly as configured, however it is written.
      {"https://h.example/news?b=2&a=1&limit=7", 0, "https://h.example/news?b=2&a=1&limit=7"},
      {"https://h.example/news?q=a+b", -1, "https://h.example/news?q=a+b"},
  };
  for (const auto& c : cases) {
    auto got = news::WithLimit(c.Url, c.Limit);
    ASSERT_TRUE(got) << c.Url << ": " << got.error().Text();
    EXPECT_EQ(*got, c.Want) << c.Url;
  }
  for (const char* bad : {"http://[::1", "://no-scheme", "http://h.example/a b"})
    for (std::int64_t limit : {0, 3}) {
      auto got = news::WithLimit(bad, limit);
      ASSERT_FALSE(got) << bad;
      EXPECT_EQ(got.error().Text().rfind(std::string("parse \"") + bad + "\": ", 0), 0u) << got.error().Text();
    }
}

class NewsFeed : public ::testing::Test {
 protected:
  core::Result<std::vector<news::Item>> Fetch(const std::string& pathAndQuery, std::int64_t limit = 3,
                                              std::chrono::milliseconds timeout = 5s) {
    core::ScopedContext ctx(core::Context::Background().WithTimeout(timeout));
    return news::Fetch(ctx, srv_.URL(pathAndQuery), limit, client_.get());
  }

  HttpServer srv_;
  std::shared_ptr<platform::HttpClient> client_ = platform::NewHttpClient();
};

TEST_F(NewsFeed, RequestCarriesTheLimit) {
  srv_.SetBody("/news", R"({"items":[]})", "application/json");
  struct Case {
    const char* Configured;
    std::int64_t Limit;
    const char* Query;  // as the server receives it
  } cases[] = {
      {"/news?lang=en&limit=10", 3, "lang=en&limit=3"},
      {"/news?z=1&a=2", 0, "z=1&a=2"},
      {"/news", 0, ""},
      {"/news", 5, "limit=5"},
  };
  for (const auto& c : cases) {
    srv_.ClearLog();
    ASSERT_TRUE(Fetch(c.Configured, c.Limit)) << c.Configured;
    auto reqs = srv_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.Configured;
    EXPECT_EQ(reqs[0].Method, "GET");
    EXPECT_EQ(reqs[0].Query, c.Query) << c.Configured;
  }
}

TEST_F(NewsFeed, DecodesItemsInOrder) {
  srv_.SetBody("/news", R"({
    "items": [
      {"id":"n1","title":"Patch 1.2","body":"Fixes","author":"Team","image_key":"patch.jpg",
       "image_url":"https://cdn.example/p.jpg","published_at":"2025-03-05T12:00:00.123456789+03:00"},
      {"ID":"n2","Title":"Регистр","PUBLISHED_AT":"2025-01-01t00:00:00z","Image_Url":"u","extra":[1,2]},
      {"id":"n3","published_at":null},
      {"id":"n4"}
    ],
    "next_cursor": "abc"
  })", "application/json");
  auto got = Fetch("/news");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  const auto& a = (*got)[0];
  EXPECT_EQ(a.ID, "n1");
  EXPECT_EQ(a.Title, "Patch 1.2");
  EXPECT_EQ(a.Body, "Fixes");
  EXPECT_EQ(a.Author, "Team");
  EXPECT_EQ(a.ImageKey, "patch.jpg");
  EXPECT_EQ(a.ImageURL, "https://cdn.example/p.jpg");
  EXPECT_EQ(a.PublishedAt.UnixSeconds, 1741165200);  // 09:00 UTC
  EXPECT_EQ(a.PublishedAt.Nanos, 123456789);
  EXPECT_EQ(a.PublishedAt.OffsetSeconds, 3 * 3600);
  const auto& b = (*got)[1];
  EXPECT_EQ(b.ID, "n2");
  EXPECT_EQ(b.Title, "Регистр");
  EXPECT_EQ(b.ImageURL, "u");
  EXPECT_EQ(b.PublishedAt.UnixSeconds, 1735689600);
  EXPECT_EQ((*got)[2].ID, "n3");
  EXPECT_TRUE((*got)[2].PublishedAt.IsZero());
  EXPECT_TRUE((*got)[3].PublishedAt.IsZero());
}

TEST_F(NewsFeed, BodiesWithoutNewsAndBodiesThatFail) {
  struct Case {
    const char* Body;
    const char* Err;  // error prefix, or null for an empty list
  } cases[] = {
      {R"({"items":[]})", nullptr},
      {R"({})", nullptr},
      {R"({"items":null,"next_cursor":null})", nullptr},
      {R"({"items":[]} {"items":"second value is not read")", nullptr},
      {R"({"items":[{"id":5}]})", "decode news: "},
      {R"({"items":[{"id":"1","published_at":"yesterday"}]})", "decode news: parsing time \"yesterday\""},
      {R"({"items":[{"id":"1","published_at":"2025-03-05 12:00:00"}]})", "decode news: "},
      {R"({"items":[{"id":"1","published_at":1741165200}]})", "decode news: "},
      {R"({"items":[],"next_cursor":5})", "decode news: "},
      {R"({"items":"none"})", "decode news: "},
      {R"("just text")", "decode news: "},
      {"", "decode news: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    srv_.SetBody("/news", c.Body, "application/json");
    auto got = Fetch("/news");
    if (c.Err) {
      ASSERT_FALSE(got) << c.Body;
      EXPECT_EQ(got.error().Text().rfind(c.Err, 0), 0u) << c.Body << " -> " << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.Body << " -> " << got.error().Text();
      EXPECT_TRUE(got->empty()) << c.Body;
    }
  }
}

TEST_F(NewsFeed, StatusOtherThan200) {
  struct Case {
    int Status;
    const char* Reason;
    const char* Want;
  } cases[] = {
      {204, "", "news HTTP 204 No Content"},
      {404, "", "news HTTP 404 Not Found"},
      {500, "Feed Broke", "news HTTP 500 Feed Broke"},
  };
  for (const auto& c : cases) {
    srv_.SetReply("/news", HttpReply().WithStatus(c.Status, c.Reason).WithBody(R"({"items":[]})", "application/json"));
    auto got = Fetch("/news");
    ASSERT_FALSE(got) << c.Status;
    EXPECT_EQ(got.error().Text(), c.Want);
  }
}

TEST_F(NewsFeed, EmptyOrUnparsableURLMakesNoRequest) {
  auto empty = news::Fetch(core::Context::Background(), "", 3, client_.get());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = news::Fetch(core::Context::Background(), "http://[::1", 3, client_.get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("parse news url: parse \"http://[::1\": ", 0), 0u) << bad.error().Text();
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(NewsFeed, CallersDeadlineEndsAServerThatNeverAnswers) {
  for (auto stall : {HttpReply::StallPoint::BeforeHeaders, HttpReply::StallPoint::AfterHeaders}) {
    srv_.SetReply("/news", HttpReply().WithBody(R"({"items":[]})", "application/json").Stalled(stall));
    auto start = std::chrono::steady_clock::now();
    auto got = Fetch("/news", 3, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(core::Errc::DeadlineExceeded)) << got.error().Text();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(NewsFeed, OversizedBodyIsNotKept) {
  // News that would decode, one item with a body a little past the cap, sent without a length.
  std::string big = R"({"items":[{"id":"n1","body":")" + std::string(5 << 20, 'x') + "\"}]}";
  srv_.SetReply("/news", HttpReply().WithBody(big, "application/json").ChunkedEncoding().Paced(256 << 10, 0ms));
  auto got = Fetch("/news", 3, 20s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "decode news: response body larger than 4 MiB");
}

TEST_F(NewsFeed, OverTLS) {
  if (!testing_support::kServersHaveTls) GTEST_SKIP() << testing_support::kNoTls;
  HttpServer tls(HttpServer::kTls);
  tls.SetBody("/news", R"({"items":[{"id":"t"}]})", "application/json");
  auto client = platform::NewHttpClient(tls.CaFile().string());
  core::ScopedContext ctx(core::Context::Background().WithTimeout(10s));
  auto got = news::Fetch(ctx, tls.URL("/news"), 3, client.get());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "t");
  EXPECT_EQ(tls.Requests().at(0).Query, "limit=3");
}

}  // namespace
