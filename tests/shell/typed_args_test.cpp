// Typed page functions: argument decoding and result encoding, without a window.
#include <gtest/gtest.h>

#include <string>

#include "shell/typed_args.h"

namespace {

namespace bj = boost::json;
using shell::bridge::Typed;

// The three wrapped functions share one counter, so a row can show not only what came back but
// whether the function body was entered at all.
TEST(Bridge, ArgumentsAreCheckedBeforeTheFunctionRuns) {
  int runs = 0;
  std::string gotLogin, gotPassword;
  bool gotRemember = false;
  auto login = Typed<std::string, std::string, bool>([&](std::string l, std::string p, bool r) {
    ++runs;
    gotLogin = l;
    gotPassword = p;
    gotRemember = r;
    return bj::value(bj::object{{"ok", true}});
  });
  // Returns its argument unchanged, so the encoded result shows what was decoded: both [3] and
  // [3.0] come back as 3, while 3.5 has no integer value and is turned away.
  auto limit = Typed<std::int64_t>([&](std::int64_t n) {
    ++runs;
    return bj::value(n);
  });
  auto none = Typed<>([&] { ++runs; });

  // Fn has one type for all three signatures, so a single table can hold them. Exactly one of
  // Result and Error is set in a row. Argument positions in the messages count from 1.
  struct Case {
    const char* What;
    shell::BoundFunction* Fn;
    const char* Args;
    const char* Result;  // nullptr: rejected with `error`
    const char* Error;
  } cases[] = {
      {"three typed", &login, R"(["ann","pw \"x\"",true])", R"({"ok":true})", nullptr},
      {"two of three", &login, R"(["ann","pw"])", nullptr, "bad arguments: want 3, got 2"},
      {"four of three", &login, R"(["ann","pw",true,1])", nullptr, "bad arguments: want 3, got 4"},
      {"bool as string", &login, R"(["ann","pw","true"])", nullptr, "argument 3: want boolean, got string"},
      {"number as string", &login, R"([1,"pw",false])", nullptr, "argument 1: want string, got number"},
      {"null as string", &login, R"(["ann",null,false])", nullptr, "argument 2: want string, got null"},
      {"integer", &limit, "[3]", "3", nullptr},
      {"negative integer", &limit, "[-7]", "-7", nullptr},
      {"integral float", &limit, "[3.0]", "3", nullptr},
      {"fraction", &limit, "[3.5]", nullptr, "argument 1: want integer, got number"},
      {"beyond 64 bits", &limit, "[1e300]", nullptr, "argument 1: want integer, got number"},
      {"uint64 beyond int64", &limit, "[18446744073709551615]", nullptr, "argument 1: want integer, got number"},
      {"numeric string", &limit, R"(["3"])", nullptr, "argument 1: want integer, got string"},
      {"boolean for integer", &limit, "[true]", nullptr, "argument 1: want integer, got bool"},
      {"no arguments", &none, "[]", "null", nullptr},
      {"one too many", &none, "[0]", nullptr, "bad arguments: want 0, got 1"},
      {"not an array", &none, "{}", nullptr, "bad arguments: want an array, got object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The counter is reset for each row, so the checks below speak of this call alone.
    runs = 0;
    auto r = (*c.Fn)(c.Args);
    if (c.Result) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.Result);
      EXPECT_EQ(runs, 1);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Text(), c.Error);
      EXPECT_EQ(runs, 0) << "the function ran despite bad arguments";
    }
  }
  // Only the first row gets into login, so these values must still be the ones it left; the quotes
  // arrive unescaped.
  EXPECT_EQ(gotLogin, "ann");
  EXPECT_EQ(gotPassword, "pw \"x\"");
  EXPECT_TRUE(gotRemember);
}

// Only the prefix is fixed here. Searching backwards from position 0 can match nowhere but at the
// start, so the rest of the message may vary.
TEST(Bridge, MalformedArgumentTextIsRejected) {
  auto none = Typed<>([] {});
  auto r = none("[1,");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("bad arguments: ", 0), 0u) << r.error().Text();
}

// A function may return a Result instead of a plain value; its error text then reaches the caller
// as it is, with no prefix added.
TEST(Bridge, FunctionErrorsRejectWithTheirText) {
  auto failing = Typed<std::string>([](std::string s) -> core::Result<bj::value> {
    if (s == "bad") return core::Fail("fetch news: connection refused");
    // Mixed kinds in one array: the Cyrillic text must come out unescaped and nullptr as null.
    return bj::value(bj::array{1, "два", nullptr});
  });
  auto bad = failing(R"(["bad"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "fetch news: connection refused");
  auto good = failing(R"(["ok"])");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, R"([1,"два",null])");
}

}  // namespace
