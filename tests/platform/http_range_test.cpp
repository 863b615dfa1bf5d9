// Range requests through the HTTP client (libcurl, WinHTTP on Windows) against the loopback
// server: the part with its Content-Range, the whole body from a server that ignores ranges, and
// the refusal of a start past the end.
#include <gtest/gtest.h>

#include <random>

#include "platform/http.h"
#include "services/http_server.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;

TEST(HttpRange, AnswersToARangeRequest) {
  // A fixed seed gives the same bytes on every run, and random content makes a part cut at the
  // wrong offset fail the comparison.
  std::mt19937 rng(5);
  std::string body(100000, '\0');
  for (auto& c : body) c = static_cast<char>(rng());
  struct Case {
    const char* Name;
    std::int64_t From;
    bool Ignore;  // the server answers every range request with the whole body
    int Status;
    std::string Want;
    // -1 means the answer gave no such value. Offsets run from 0 to 99999, so a start of 99999
    // still yields one byte and 100000 is the first one refused.
    long long Start, Total;
  } cases[] = {
      {"no range asked", 0, false, 200, body, -1, -1},
      {"the rest", 40000, false, 206, body.substr(40000), 40000, 100000},
      {"the last byte", 99999, false, 206, body.substr(99999), 99999, 100000},
      {"server without ranges", 40000, true, 200, body, -1, -1},
      {"past the end", 100000, false, 416, "", -1, 100000},
  };
  HttpServer srv;
  srv.SetBody("/f.bin", body);
  auto client = platform::NewHttpClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    srv.IgnoreRanges(c.Ignore);
    // The log must hold this case's request alone, since its size is checked below.
    srv.ClearLog();
    std::string got;
    platform::HttpHead seen;
    platform::HttpHandlers h;
    h.RangeFrom = c.From;
    h.OnHead = [&](const platform::HttpHead& head) -> core::Status {
      seen = head;
      return {};
    };
    h.OnData = [&](std::string_view piece) -> core::Status {
      got.append(piece);
      return {};
    };
    auto res = client->Get(core::Context::Background(), srv.URL("/f.bin"), h);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(seen.Status, c.Status);
    EXPECT_EQ(res->Status, c.Status);
    // Compared inside EXPECT_TRUE so that a mismatch prints a length, not up to 100000 random
    // bytes.
    EXPECT_TRUE(got == c.Want) << got.size() << " bytes";
    if (c.Status != 416) {
      EXPECT_EQ(seen.RangeStart, c.Start);
      EXPECT_EQ(seen.RangeTotal, c.Total);
    } else {
      EXPECT_EQ(seen.RangeTotal, c.Total);  // "bytes */100000"
    }
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The range is open-ended: 40000 is sent as "bytes=40000-", while 0 sends no Range header.
    EXPECT_EQ(reqs[0].Header("Range"), c.From ? "bytes=" + std::to_string(c.From) + "-" : "");
  }
}

// A malformed value must leave both fields at -1, never one of them filled: "bytes 100-199/150"
// ends past its total, so its start of 100 is dropped too.
TEST(HttpRange, ContentRangeValues) {
  struct Case {
    const char* Value;
    long long Start, Total;
  } cases[] = {
      {"bytes 100-199/1000", 100, 1000},
      {"Bytes 0-0/1", 0, 1},
      {"bytes 5-9/*", 5, -1},
      {"bytes */1000", -1, 1000},
      {"bytes */*", -1, -1},
      {"bytes 9-5/1000", -1, -1},
      {"bytes 100-199/150", -1, -1},
      {"items 1-2/3", -1, -1},
      {"bytes -1-2/3", -1, -1},
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    platform::HttpHead h;
    // No case expects 7, so a field the parser leaves unwritten fails the checks.
    h.RangeStart = h.RangeTotal = 7;
    platform::ParseContentRange(c.Value, h);
    EXPECT_EQ(h.RangeStart, c.Start) << c.Value;
    EXPECT_EQ(h.RangeTotal, c.Total) << c.Value;
  }
}

}  // namespace
