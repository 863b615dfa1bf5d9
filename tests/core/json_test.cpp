#include <gtest/gtest.h>

#include "core/json.h"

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

}  // namespace
