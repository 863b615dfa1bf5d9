/*
 * Checks how the launcher's locale and last server id pass between memory and launcher.state.json.
 * The load tests write a document by hand and read it back through state::Load, while the save
 * tests compare the file on disk with exact text. The last two tests block one step of a save
 * each, the rename or the write of the temporary file, and check what is left behind.
 */
#include <gtest/gtest.h>

#include "state/state.h"
#include "support/tempdir.h"

namespace {

using testing_support::TempDir;

// Among these cases only "en" and "EN" give "En"; mixed case, a trailing space or a missing key
// gives "Ru". The server id comes through unchanged, or empty when absent.
TEST(State, LoadNormalisesLocale) {
  struct Case {
    const char* Doc;
    const char* Locale;
    const char* Server;
  } cases[] = {
      {R"({"locale":"en","last_server_id":"7"})", "En", "7"},
      {R"({"locale":"EN"})", "En", ""},
      {R"({"locale":"eN"})", "Ru", ""},
      {R"({"locale":"EN "})", "Ru", ""},
      {R"({"locale":"ru"})", "Ru", ""},
      {R"({"last_server_id":"x"})", "Ru", "x"},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("launcher.state.json", c.Doc);
    auto l = state::Load(d.Path());
    EXPECT_FALSE(l.Err) << c.Doc;
    EXPECT_EQ(l.Locale, c.Locale) << c.Doc;
    EXPECT_EQ(l.LastServerId, c.Server) << c.Doc;
  }
}

// A missing file is not an error. One field of the wrong type rejects the whole document: the
// valid "En" beside the numeric id is dropped too, so the locale is "Ru".
TEST(State, LoadFailuresFallBack) {
  TempDir d;
  auto none = state::Load(d.Path());
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Locale, "Ru");
  d.Write("launcher.state.json", R"({"locale":"En","last_server_id":5})");
  auto bad = state::Load(d.Path());
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Text().rfind("parse ", 0), 0u);
  EXPECT_EQ(bad.Locale, "Ru");
  EXPECT_EQ(bad.LastServerId, "");
}

TEST(State, SaveFormat) {
  TempDir d;
  // "english" is no known locale and is stored as "Ru"; an empty server id leaves its key out.
  ASSERT_TRUE(state::Save(d.Path(), "english", ""));
  EXPECT_EQ(d.Read("launcher.state.json"), "{\n  \"locale\": \"Ru\"\n}");
  ASSERT_TRUE(state::Save(d.Path(), "en", "velmor-candrel"));
  EXPECT_EQ(d.Read("launcher.state.json"), "{\n  \"locale\": \"En\",\n  \"last_server_id\": \"velmor-candrel\"\n}");
#ifndef _WIN32  // Windows files carry no permission bits
  auto perms = std::filesystem::status(d / "launcher.state.json").permissions() & std::filesystem::perms::all;
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  auto l = state::Load(d.Path());
  EXPECT_EQ(l.Locale, "En");
  EXPECT_EQ(l.LastServerId, "velmor-candrel");
}

TEST(State, FailedRenameKeepsOldFileAndNoTemp) {
  TempDir d;
  // The state file's place is held by a non-empty directory: the rename must fail.
  std::filesystem::create_directories(d / "launcher.state.json" / "keep");
  auto st = state::Save(d.Path(), "En", "1");
  ASSERT_FALSE(st);
  std::string want = "rename " + (d / "launcher.state.json.tmp").string() + " -> " + (d / "launcher.state.json").string() + ": ";
  EXPECT_EQ(st.error().Text().rfind(want, 0), 0u) << st.error().Text();
  EXPECT_FALSE(std::filesystem::exists(d / "launcher.state.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(d / "launcher.state.json" / "keep"));
}

TEST(State, FailedWriteNamesTempAndKeepsOldFile) {
  TempDir d;
  d.Write("launcher.state.json", R"({"locale":"En"})");
  // A directory in the temporary file's place makes the write fail before any rename is tried.
  std::filesystem::create_directories(d / "launcher.state.json.tmp");
  auto st = state::Save(d.Path(), "Ru", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("write " + (d / "launcher.state.json.tmp").string() + ": ", 0), 0u)
      << st.error().Text();
  EXPECT_EQ(d.Read("launcher.state.json"), R"({"locale":"En"})");
}

}  // namespace
