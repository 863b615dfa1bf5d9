#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/context.h"
#include "game_language/game_language.h"
#include "game_language/switch_steps.h"
#include "platform/sha256.h"
#ifndef LAUNCHER_NO_TEST_SERVERS
#include "services/http_server.h"
#endif
#include "support/tempdir.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr const char* kData = "assets/xml/dataDecompressed.swf";
constexpr const char* kLang = "langData.swf";

// An installation: the active pair in its places, optionally bundles and lang/active.txt.
class Locale : public ::testing::Test {
 protected:
  void Active(const std::string& data, const std::string& lang) const {
    d_.Write(kData, data);
    d_.Write(kLang, lang);
  }
  void Bundle(const std::string& code, const std::string& data, const std::string& lang) const {
    d_.Write("lang/" + code + "/dataDecompressed.swf", data);
    d_.Write("lang/" + code + "/langData.swf", lang);
  }
  std::string Read(const fs::path& rel) const { return d_.Read(rel); }
  // Every ".tmp" file or directory left anywhere in the installation.
  std::string Leftovers() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(d_.Path()))
      if (e.path().extension() == ".tmp") out += e.path().string() + " ";
    return out;
  }
  core::Status Ensure(const std::string& code) const { return game_language::EnsureLocale(d_.Path(), code); }

  TempDir d_{"locale"};
};

TEST_F(Locale, FirstSwitchToRussianOnAFreshInstallation) {
  Active("RU-DATA", "RU-LANG");
  ASSERT_TRUE(Ensure("Ru"));
  EXPECT_EQ(Read("lang/Ru/dataDecompressed.swf"), "RU-DATA");
  EXPECT_EQ(Read("lang/Ru/langData.swf"), "RU-LANG");
  EXPECT_EQ(Read(kData), "RU-DATA");
  EXPECT_EQ(Read(kLang), "RU-LANG");
  EXPECT_EQ(Read("lang/active.txt"), "Ru\n");
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Locale, MissingEnglishBundle) {
  for (bool half : {false, true}) {
    TempDir d("locale-missing");
    d.Write(kData, "RU-DATA");
    d.Write(kLang, "RU-LANG");
    if (half) d.Write("lang/En/dataDecompressed.swf", "EN-DATA");
    auto s = game_language::EnsureLocale(d.Path(), "En");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "файлы локали \"En\" не найдены в " + (d / "lang" / "En").string());
    EXPECT_EQ(d.Read("lang/Ru/dataDecompressed.swf"), "RU-DATA");
    EXPECT_EQ(d.Read("lang/Ru/langData.swf"), "RU-LANG");
    EXPECT_EQ(d.Read(kData), "RU-DATA");
    EXPECT_EQ(d.Read(kLang), "RU-LANG");
    EXPECT_FALSE(fs::exists(d / "lang/active.txt"));
  }
}

TEST_F(Locale, RussianEnglishRussianRestoresTheRussianPair) {
  Active("RU-DATA", "RU-LANG");
  Bundle("En", "EN-DATA", "EN-LANG");
  ASSERT_TRUE(Ensure("En"));
  EXPECT_EQ(Read(kData), "EN-DATA");
  EXPECT_EQ(Read(kLang), "EN-LANG");
  EXPECT_EQ(Read("lang/active.txt"), "En\n");
  EXPECT_EQ(Read("lang/Ru/langData.swf"), "RU-LANG");  // made before the first switch

  ASSERT_TRUE(Ensure("Ru"));
  EXPECT_EQ(Read(kData), "RU-DATA");
  EXPECT_EQ(Read(kLang), "RU-LANG");
  EXPECT_EQ(Read("lang/active.txt"), "Ru\n");
  EXPECT_EQ(Read("lang/Ru/dataDecompressed.swf"), "RU-DATA");  // not refreshed from the English files
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Locale, ReadActiveNormalises) {
  EXPECT_TRUE(game_language::ReadActive(d_.Path()).error().Is(core::Errc::NotFound));
  struct Case {
    const char* Text;
    const char* Code;
  } cases[] = {
      {"en  \n", "En"}, {"\tEN\r\n", "En"}, {"En", "En"}, {"english", "Ru"}, {"eN\n", "Ru"},
      {"", "Ru"},       {"Ru\n", "Ru"},     {"de", "Ru"}, {"e n", "Ru"},
  };
  for (const auto& c : cases) {
    d_.Write("lang/active.txt", c.Text);
    auto code = game_language::ReadActive(d_.Path());
    ASSERT_TRUE(code) << c.Text;
    EXPECT_EQ(*code, c.Code) << c.Text;
  }
}

TEST_F(Locale, RequestedCodeIsNormalised) {
  struct Case {
    const char* Requested;
    const char* Code;
  } cases[] = {{"EN", "En"}, {"en", "En"}, {"En", "En"}, {"de", "Ru"}, {"", "Ru"}, {"eN", "Ru"}, {"EN ", "Ru"}};
  for (const auto& c : cases) {
    TempDir d("locale-code");
    d.Write(kData, "RU-DATA");
    d.Write(kLang, "RU-LANG");
    d.Write("lang/En/dataDecompressed.swf", "EN-DATA");
    d.Write("lang/En/langData.swf", "EN-LANG");
    ASSERT_TRUE(game_language::EnsureLocale(d.Path(), c.Requested)) << c.Requested;
    EXPECT_EQ(d.Read("lang/active.txt"), std::string(c.Code) + "\n") << c.Requested;
    EXPECT_EQ(d.Read(kLang), std::string(c.Code) == "En" ? "EN-LANG" : "RU-LANG") << c.Requested;
  }
}

TEST_F(Locale, QuickPathCopiesNothingWhileBothFilesExist) {
  Active("WHATEVER-DATA", "WHATEVER-LANG");
  Bundle("En", "EN-DATA", "EN-LANG");
  d_.Write("lang/active.txt", "En\n");
  ASSERT_TRUE(Ensure("EN"));
  EXPECT_EQ(Read(kData), "WHATEVER-DATA");
  EXPECT_EQ(Read(kLang), "WHATEVER-LANG");
  EXPECT_FALSE(fs::exists(d_ / "lang/Ru")) << "seeded on the quick path";

  // With the language file gone the bundle is copied again.
  fs::remove(d_ / kLang);
  ASSERT_TRUE(Ensure("En"));
  EXPECT_EQ(Read(kData), "EN-DATA");
  EXPECT_EQ(Read(kLang), "EN-LANG");
  EXPECT_EQ(Read("lang/Ru/dataDecompressed.swf"), "WHATEVER-DATA");
  EXPECT_FALSE(fs::exists(d_ / "lang/Ru/langData.swf"));  // nothing to seed it from
}

TEST_F(Locale, SeedNeverOverwritesARussianFile) {
  Active("ACTIVE-DATA", "ACTIVE-LANG");
  d_.Write("lang/Ru/langData.swf", "OLD-RU-LANG");
  ASSERT_TRUE(game_language::SeedRuFromActive(d_.Path()));
  EXPECT_EQ(Read("lang/Ru/langData.swf"), "OLD-RU-LANG");
  EXPECT_EQ(Read("lang/Ru/dataDecompressed.swf"), "ACTIVE-DATA");

  TempDir empty("locale-empty");
  ASSERT_TRUE(game_language::SeedRuFromActive(empty.Path()));  // no active files: nothing to seed
  EXPECT_TRUE(fs::is_directory(empty / "lang/Ru"));
  EXPECT_TRUE(fs::is_empty(empty / "lang/Ru"));
}

TEST_F(Locale, FailuresLeaveTargetsAndNoTemporaryFiles) {
  struct Case {
    const char* Name;
    std::function<void(const TempDir&)> BreakIt;
    std::string Prefix;
    std::string Data, Lang;  // active files afterwards
  } cases[] = {
      {"lang/Ru is a file", [](const TempDir& d) { d.Write("lang/Ru", "file"); },
       "snapshot RU bundle: mkdir ", "RU-DATA", "RU-LANG"},
      {"data file is a non-empty directory",
       [](const TempDir& d) {
         fs::remove(d / kData);
         d.Write(std::string(kData) + "/keep", "k");
       },
       "copy data: rename ", "", "RU-LANG"},
      {"language file is a non-empty directory",
       [](const TempDir& d) {
         fs::remove(d / kLang);
         d.Write(std::string(kLang) + "/keep", "k");
       },
       "copy langData: rename ", "EN-DATA", ""},
      {"active.txt is a non-empty directory", [](const TempDir& d) { d.Write("lang/active.txt/keep", "k"); },
       "write active.txt: rename ", "EN-DATA", "EN-LANG"},
  };
  for (const auto& c : cases) {
    TempDir d("locale-fail");
    d.Write(kData, "RU-DATA");
    d.Write(kLang, "RU-LANG");
    d.Write("lang/En/dataDecompressed.swf", "EN-DATA");
    d.Write("lang/En/langData.swf", "EN-LANG");
    if (std::string(c.Name) != "lang/Ru is a file") {
      d.Write("lang/Ru/dataDecompressed.swf", "RU-DATA");
      d.Write("lang/Ru/langData.swf", "RU-LANG");
    }
    c.BreakIt(d);
    auto s = game_language::EnsureLocale(d.Path(), "En");
    ASSERT_FALSE(s) << c.Name;
    EXPECT_EQ(s.error().Text().rfind(c.Prefix, 0), 0u) << c.Name << ": " << s.error().Text();
    if (!c.Data.empty()) EXPECT_EQ(d.Read(kData), c.Data) << c.Name;
    else EXPECT_EQ(d.Read(std::string(kData) + "/keep"), "k") << c.Name;
    if (!c.Lang.empty()) EXPECT_EQ(d.Read(kLang), c.Lang) << c.Name;
    else EXPECT_EQ(d.Read(std::string(kLang) + "/keep"), "k") << c.Name;
    EXPECT_FALSE(fs::is_regular_file(d / "lang/active.txt")) << c.Name;
    for (const auto& e : fs::recursive_directory_iterator(d.Path()))
      EXPECT_NE(e.path().extension(), ".tmp") << c.Name << ": " << e.path();
  }
}

TEST_F(Locale, CopyAtomic) {
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  d_.Write("src/big", big);
  d_.Write("dst/old", std::string(500 * 1024, 'o'));

  // Whole replacement of a larger file, and a target in a directory that does not exist yet.
  ASSERT_TRUE(game_language::CopyAtomic(d_ / "src/big", d_ / "dst/old"));
  EXPECT_EQ(Read("dst/old"), big);
  ASSERT_TRUE(game_language::CopyAtomic(d_ / "src/big", d_ / "new/deeper/copy"));
  EXPECT_EQ(Read("new/deeper/copy"), big);

  d_.Write("target", "TARGET");
  d_.Write("srcdir/x", "x");
  d_.Write("busy.tmp/x", "x");
  d_.Write("busy", "BUSY");
  d_.Write("full/x", "x");
  d_.Write("afile", "F");
  struct Case {
    const char* Name;
    fs::path Source, Target;
    std::string Prefix;
  } cases[] = {
      {"missing source", d_ / "nope", d_ / "target", "open " + (d_ / "nope").string() + ": "},
#ifdef _WIN32  // Windows refuses to open a directory as a file
      {"source is a directory", d_ / "srcdir", d_ / "target", "open " + (d_ / "srcdir").string() + ": "},
#else
      {"source is a directory", d_ / "srcdir", d_ / "target", "read " + (d_ / "srcdir").string() + ": "},
#endif
      {"temporary path is taken", d_ / "src/big", d_ / "busy", "open " + (d_ / "busy.tmp").string() + ": "},
      {"target is a non-empty directory", d_ / "src/big", d_ / "full", "rename "},
      {"target directory is a file", d_ / "src/big", d_ / "afile/t", "mkdir " + (d_ / "afile").string() + ": "},
  };
  for (const auto& c : cases) {
    auto s = game_language::CopyAtomic(c.Source, c.Target);
    ASSERT_FALSE(s) << c.Name;
    EXPECT_EQ(s.error().Text().rfind(c.Prefix, 0), 0u) << c.Name << ": " << s.error().Text();
  }
  EXPECT_EQ(Read("target"), "TARGET");
  EXPECT_EQ(Read("busy"), "BUSY");
  EXPECT_EQ(Read("full/x"), "x");
  EXPECT_EQ(Read("afile"), "F");
  EXPECT_FALSE(fs::exists(d_ / "target.tmp"));
  EXPECT_FALSE(fs::exists(d_ / "full.tmp"));
  EXPECT_TRUE(fs::is_directory(d_ / "busy.tmp"));  // not ours to remove
}

TEST_F(Locale, FilesExist) {
  d_.Write("a", "");
  d_.Write("dir/b", "");
  EXPECT_TRUE(game_language::FilesExist({}));
  EXPECT_TRUE(game_language::FilesExist({d_ / "a", d_ / "dir", d_ / "dir/b"}));
  EXPECT_FALSE(game_language::FilesExist({d_ / "a", d_ / "missing", d_ / "dir/b"}));
  EXPECT_FALSE(game_language::FilesExist({d_ / "a/under-a-file"}));
}

#ifndef LAUNCHER_NO_TEST_SERVERS
// A game update through the real updater: the files published on a loopback server, checked and
// applied into base.
void InstallRelease(const fs::path& base, const std::string& version, const std::map<std::string, std::string>& files) {
  testing_support::HttpServer srv;
  updater::Manifest m;
  m.Version = version;
  m.Files.emplace();
  for (const auto& [path, content] : files) {
    platform::Sha256 h;
    h.Update(content);
    m.Files->push_back({path, static_cast<std::int64_t>(content.size()), h.FinishHex(), ""});
    srv.SetBody("/files/" + path, content);
  }
  srv.SetBody("/manifest", updater::EncodeManifest(m), "application/json");
  updater::Updater u;
  u.BaseDir = base;
  u.ManifestURL = srv.URL("/manifest");
  u.VersionFile = "version.txt";
  u.ManifestFile = "manifest.local.json";
  auto ctx = core::Context::Background();
  auto res = u.Check(ctx, nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  auto st = u.Apply(ctx, *res, nullptr);
  ASSERT_TRUE(st) << st.error().Text();
}
#endif

// Waits until a file written now gets a later time than every file under dir has, so that an
// update follows the last switch in time as it does between two runs of the launcher.
void LetTheFileClockTick(const fs::path& dir) {
  auto latest = fs::file_time_type::min();
  for (const auto& e : fs::recursive_directory_iterator(dir)) latest = std::max(latest, e.last_write_time());
  const fs::path probe = dir / "clock.probe";
  for (;;) {
    std::FILE* f = testing_support::OpenFile(probe, "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    bool later = fs::last_write_time(probe) > latest;
    fs::remove(probe);
    if (later) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A game update that replaces language files between two plays: whatever it installed is what the
// game shows after any later sequence of switches, and no bundle loses its language.
TEST(LocaleAfterGameUpdate, SwitchesShowWhatTheUpdateInstalled) {
#ifdef LAUNCHER_NO_TEST_SERVERS
  GTEST_SKIP() << "needs the loopback HTTP test server, which this build does not have";
#else
  const std::map<std::string, std::string> v1 = {
      {kData, "RU-DATA-1"},
      {kLang, "RU-LANG-1"},
      {"lang/En/dataDecompressed.swf", "EN-DATA-1"},
      {"lang/En/langData.swf", "EN-LANG-1"},
  };
  struct Step {
    const char* Code;
    const char* Data;
    const char* Lang;
  };
  struct Case {
    const char* Name;
    const char* PlayedBefore;  // the switch before the update
    std::map<std::string, std::string> Changes;
    std::vector<Step> Then;
  } cases[] = {
      {"Russian active, update replaces the active files",
       "Ru",
       {{kData, "RU-DATA-2"}, {kLang, "RU-LANG-2"}},
       {{"En", "EN-DATA-1", "EN-LANG-1"}, {"Ru", "RU-DATA-2", "RU-LANG-2"}}},
      {"English active, update replaces the active language file",
       "En",
       {{kLang, "RU-LANG-2"}},
       {{"Ru", "RU-DATA-1", "RU-LANG-2"}, {"En", "EN-DATA-1", "EN-LANG-1"}, {"Ru", "RU-DATA-1", "RU-LANG-2"}}},
      {"update ships the Russian bundle file alone",
       "Ru",
       {{"lang/Ru/langData.swf", "RU-LANG-2"}},
       {{"En", "EN-DATA-1", "EN-LANG-1"}, {"Ru", "RU-DATA-1", "RU-LANG-2"}}},
      {"update ships the active file and the Russian bundle file",
       "En",
       {{kLang, "RU-LANG-2"}, {"lang/Ru/langData.swf", "RU-LANG-2"}},
       {{"Ru", "RU-DATA-1", "RU-LANG-2"}, {"En", "EN-DATA-1", "EN-LANG-1"}, {"Ru", "RU-DATA-1", "RU-LANG-2"}}},
      {"update ships the English bundle while English is active",
       "En",
       {{"lang/En/langData.swf", "EN-LANG-2"}},
       {{"Ru", "RU-DATA-1", "RU-LANG-1"}, {"En", "EN-DATA-1", "EN-LANG-2"}, {"Ru", "RU-DATA-1", "RU-LANG-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir d("locale-update");
    InstallRelease(d.Path(), "1", v1);
    ASSERT_TRUE(game_language::EnsureLocale(d.Path(), c.PlayedBefore));
    LetTheFileClockTick(d.Path());
    auto v2 = v1;
    for (const auto& [path, content] : c.Changes) v2[path] = content;
    InstallRelease(d.Path(), "2", v2);
    for (const auto& step : c.Then) {
      SCOPED_TRACE(step.Code);
      auto st = game_language::EnsureLocale(d.Path(), step.Code);
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(d.Read(kData), step.Data);
      EXPECT_EQ(d.Read(kLang), step.Lang);
    }
  }
#endif
}

// A switch to English that stopped after the data file: the English data file in the active place
// is no update, and the Russian bundle keeps its Russian data.
TEST(LocaleAfterGameUpdate, HalfDoneSwitchIsNoUpdate) {
  TempDir d("locale-half");
  d.Write("lang/Ru/dataDecompressed.swf", "RU-DATA");
  d.Write("lang/Ru/langData.swf", "RU-LANG");
  d.Write("lang/En/dataDecompressed.swf", "EN-DATA");
  d.Write("lang/En/langData.swf", "EN-LANG");
  d.Write("lang/active.txt", "Ru\n");
  d.Write(kLang, "RU-LANG");
  LetTheFileClockTick(d.Path());
  d.Write(kData, "EN-DATA");
  ASSERT_TRUE(game_language::EnsureLocale(d.Path(), "En"));
  ASSERT_TRUE(game_language::EnsureLocale(d.Path(), "Ru"));
  EXPECT_EQ(d.Read(kData), "RU-DATA");
  EXPECT_EQ(d.Read("lang/Ru/dataDecompressed.swf"), "RU-DATA");
}

}  // namespace
