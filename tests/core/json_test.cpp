#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"

namespace {

namespace bj = boost::json;

struct Rec {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
};

core::Result<Rec> Decode(std::string_view text, core::json::Mode mode = core::json::Mode::Strict) {
  auto v = core::json::Parse(text, mode);
  if (!v) return core::Fail(v.error());
  Rec r;
  core::json::ObjectReader rd(*v, "Rec");
  rd.Str("name", r.name).Int("count", r.count).Bool("flag", r.flag);
  if (!rd.status()) return core::Fail(rd.status().error());
  return r;
}

TEST(Json, KeyMatching) {
  struct Case {
    const char* doc;
    const char* name;
  } cases[] = {
      {R"({"name":"a"})", "a"},
      {R"({"NAME":"a"})", "a"},
      {R"({"Name":"x","name":"exact"})", "exact"},
      {R"({"name":"exact","Name":"x"})", "exact"},
      {R"({"name":"first","name":"last"})", "last"},
      {R"({"other":1,"name":"a"})", "a"},
      {R"({"name":null})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.doc);
    ASSERT_TRUE(r) << c.doc << ": " << r.error().text();
    EXPECT_EQ(r->name, c.name) << c.doc;
  }
}

TEST(Json, MalformedDocuments) {
  for (const char* bad : {"", "   ", "\xEF\xBB\xBF{}", R"({"name":"a"} x)", R"({"name":"a"}{})", R"({"name":1})",
                          R"({"count":1.5})", R"({"count":"1"})", R"({"flag":1})", "[1]", R"({"name":)", "\"s\""})
    EXPECT_FALSE(Decode(bad)) << bad;
}

TEST(Json, FirstValueModeIgnoresTrailingText) {
  auto r = Decode(R"({"name":"a","count":7} trailing garbage {)", core::json::Mode::FirstValue);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->count, 7);
  EXPECT_FALSE(Decode("", core::json::Mode::FirstValue));
}

TEST(Json, WrongTypeErrorNamesTheField) {
  auto r = Decode(R"({"count":"x"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("count"), std::string::npos) << r.error().text();
}

TEST(Json, Writers) {
  bj::object o;
  o["b"] = "x\"y\n\xE2\x80\xA8";
  o["a"] = bj::array{1, 2};
  o["e"] = bj::array{};
  o["n"] = nullptr;
  EXPECT_EQ(core::json::Compact(o), R"({"b":"x\"y\n\u2028","a":[1,2],"e":[],"n":null})");
  EXPECT_EQ(core::json::Indented(o),
            "{\n  \"b\": \"x\\\"y\\n\\u2028\",\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": [],\n  \"n\": null\n}");
}

// Strings that are not UTF-8 come out as valid UTF-8, one U+FFFD per maximal ill-formed subpart
// (as browsers decode them); well-formed text, including the edges of the ranges, is unchanged.
TEST(Json, WritersReplaceInvalidUTF8) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"Вельмор \xC3\xA9 \xF0\x9F\x98\x80", "Вельмор \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // U+D7FF U+E000 U+10FFFF
      {"\xEF\xBF\xBD", R},                       // a real U+FFFD stays one
      {"a\xFF" "b", "a" + R + "b"},               // a byte that is never UTF-8
      {"\x80x", R + "x"},                         // a lone continuation byte
      {"\xC0\xAF", R + R},                        // overlong "/" in two bytes
      {"\xE0\x80\xAF", R + R + R},                // overlong "/" in three bytes
      {"\xF0\x80\x80\xAF", R + R + R + R},        // and in four
      {"\xED\xA0\x80", R + R + R},                // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", R + R + R + R},        // above U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},        // lead byte of no sequence
      {"\xE2\x82", R},                            // truncated at the end: one U+FFFD
      {"\xF0\x9F\x98x", R + "x"},                 // truncated before a character
      {"\xC3\x28", R + "("},                      // the next character is kept
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // truncated, then a whole euro sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::ToValidUTF8(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(core::IsValidUTF8(c.in), c.in == c.want) << testing::PrintToString(c.in);
    bj::object o;
    o[c.in] = c.in;  // keys too
    const std::string compact = core::json::Compact(o);
    EXPECT_EQ(compact, "{\"" + c.want + "\":\"" + c.want + "\"}") << testing::PrintToString(c.in);
    // Boost.JSON checks UTF-8 strictly when it parses.
    boost::system::error_code ec;
    (void)bj::parse(compact, ec);
    EXPECT_FALSE(ec) << ec.message();
    (void)bj::parse(core::json::Indented(o), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace

