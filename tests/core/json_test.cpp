#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"

namespace {

namespace bj = boost::json;

struct Rec {
  std::string Name;
  std::int64_t Count = 0;
  bool Flag = false;
};

core::Result<Rec> Decode(std::string_view text, core::json::Mode mode = core::json::Mode::Strict) {
  auto v = core::json::Parse(text, mode);
  if (!v) return core::Fail(v.error());
  Rec r;
  core::json::ObjectReader rd(*v, "Rec");
  rd.Str("name", r.Name).Int("count", r.Count).Bool("flag", r.Flag);
  if (!rd.Outcome()) return core::Fail(rd.Outcome().error());
  return r;
}

TEST(Json, KeyMatching) {
  struct Case {
    const char* Doc;
    const char* Name;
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
    auto r = Decode(c.Doc);
    ASSERT_TRUE(r) << c.Doc << ": " << r.error().Text();
    EXPECT_EQ(r->Name, c.Name) << c.Doc;
  }
}

TEST(Json, MalformedDocuments) {
  for (const char* bad : {"", "   ", "\xEF\xBB\xBF{}", R"({"name":"a"} x)", R"({"name":"a"}{})", R"({"name":1})",
                          R"({"count":1.5})", R"({"count":"1"})", R"({"flag":1})", "[1]", R"({"name":)", "\"s\""})
    EXPECT_FALSE(Decode(bad)) << bad;
}

TEST(Json, FirstValueModeIgnoresTrailingText) {
  auto r = Decode(R"({"name":"a","count":7} trailing garbage {)", core::json::Mode::FirstValue);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Count, 7);
  EXPECT_FALSE(Decode("", core::json::Mode::FirstValue));
}

TEST(Json, WrongTypeErrorNamesTheField) {
  auto r = Decode(R"({"count":"x"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("count"), std::string::npos) << r.error().Text();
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
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"plain", "plain"},
      {"Вельмор \xC3\xA9 \xF0\x9F\x98\x80", "Вельмор \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // U+D7FF U+E000 U+10FFFF
      {"\xEF\xBF\xBD", r},                       // a real U+FFFD stays one
      {"a\xFF" "b", "a" + r + "b"},               // a byte that is never UTF-8
      {"\x80x", r + "x"},                         // a lone continuation byte
      {"\xC0\xAF", r + r},                        // overlong "/" in two bytes
      {"\xE0\x80\xAF", r + r + r},                // overlong "/" in three bytes
      {"\xF0\x80\x80\xAF", r + r + r + r},        // and in four
      {"\xED\xA0\x80", r + r + r},                // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xF5\x80\x80\x80", r + r + r + r},        // lead byte of no sequence
      {"\xE2\x82", r},                            // truncated at the end: one U+FFFD
      {"\xF0\x9F\x98x", r + "x"},                 // truncated before a character
      {"\xC3\x28", r + "("},                      // the next character is kept
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // truncated, then a whole euro sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::ToValidUTF8(c.In), c.Want) << testing::PrintToString(c.In);
    EXPECT_EQ(core::IsValidUTF8(c.In), c.In == c.Want) << testing::PrintToString(c.In);
    bj::object o;
    o[c.In] = c.In;  // keys too
    const std::string compact = core::json::Compact(o);
    EXPECT_EQ(compact, "{\"" + c.Want + "\":\"" + c.Want + "\"}") << testing::PrintToString(c.In);
    // Boost.JSON checks UTF-8 strictly when it parses.
    boost::system::error_code ec;
    (void)bj::parse(compact, ec);
    EXPECT_FALSE(ec) << ec.message();
    (void)bj::parse(core::json::Indented(o), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace

