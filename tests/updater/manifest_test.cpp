// The manifest's JSON form, the local files, and the pure parts of a check: Diff, the launcher's
// entry, target paths, digests and the clean-up of leftovers.
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/path.h"
#include "entries.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using updater::FileEntry;
using updater::Manifest;
using updater_test::Sha;

// --- JSON form ---------------------------------------------------------------------------------

TEST(ManifestJson, WritesEveryKeyInOrderWithTwoSpaceIndent) {
  Manifest m;
  m.Version = "1.4.2";
  // The fraction loses its trailing zero on output (.500 becomes .5), while the +03:00 offset
  // stays as it was read and is not turned into UTC.
  m.ReleasedAt = *core::ParseRFC3339("2025-03-05T12:00:00.500+03:00");
  m.Notes = "Исправления";
  m.BaseURL = "https://cdn.example/files/";
  // The second entry has an empty URL, so its "url" key is left out below, while its size of 0 is
  // still written. The digest keeps its capitals: encoding does not fold it.
  m.Files = {FileEntry{"game/data.swf", 12, "ABCDEF", "https://x.example/data.swf"}, FileEntry{"a.txt", 0, "00", ""}};
  EXPECT_EQ(updater::EncodeManifest(m),
            "{\n"
            "  \"version\": \"1.4.2\",\n"
            "  \"released_at\": \"2025-03-05T12:00:00.5+03:00\",\n"
            "  \"notes\": \"Исправления\",\n"
            "  \"base_url\": \"https://cdn.example/files/\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"game/data.swf\",\n"
            "      \"size\": 12,\n"
            "      \"sha256\": \"ABCDEF\",\n"
            "      \"url\": \"https://x.example/data.swf\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"a.txt\",\n"
            "      \"size\": 0,\n"
            "      \"sha256\": \"00\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ManifestJson, LeavesOutEmptyOptionalKeysAndKeepsNullVersusEmptyList) {
  Manifest m;
  m.Version = "2";
  // Files is an optional list: set but empty it is written as [], unset as null. Of the keys not
  // filled in here, "released_at", "notes" and "base_url" disappear altogether.
  m.Files = std::vector<FileEntry>{};
  EXPECT_EQ(updater::EncodeManifest(m), "{\n  \"version\": \"2\",\n  \"files\": []\n}");

  // A missing "files" key leaves the list unset, and it comes out again as null. That text must
  // decode in turn, and Entries() must then give an empty list, so callers can loop over it
  // without testing Files first.
  auto absent = updater::DecodeManifest(R"({"version":"3"})", false);
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(absent->Files.has_value());
  EXPECT_EQ(updater::EncodeManifest(*absent), "{\n  \"version\": \"3\",\n  \"files\": null\n}");
  auto back = updater::DecodeManifest(updater::EncodeManifest(*absent), false);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Entries().empty());

  // An explicit [] has to stay distinct from a missing key through decoding and encoding.
  auto empty = updater::DecodeManifest(R"({"version":"3","files":[]})", false);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Files.has_value());
  EXPECT_EQ(updater::EncodeManifest(*empty), "{\n  \"version\": \"3\",\n  \"files\": []\n}");

  // UTC is written with "Z", whole seconds without a fraction.
  Manifest t;
  t.ReleasedAt = *core::ParseRFC3339("2025-01-02T03:04:05.000Z");
  EXPECT_NE(updater::EncodeManifest(t).find("\"released_at\": \"2025-01-02T03:04:05Z\""), std::string::npos);
}

TEST(ManifestJson, ReadsKeysExactlyThenWithoutCase) {
  // Every known key here is in some other letter case than the one the encoder writes, and
  // "unknown" is passed over together with its array. The null for the release time leaves that
  // field unset instead of failing to parse.
  auto m = updater::DecodeManifest(R"({"Version":"1.0","RELEASED_AT":null,"Base_URL":"b","unknown":[1,2],
      "Files":[{"Path":"a","SIZE":5,"SHA256":"AA","Url":"u"}, null]})",
                                   false);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "1.0");
  EXPECT_FALSE(m->ReleasedAt.has_value());
  EXPECT_EQ(m->BaseURL, "b");
  ASSERT_EQ(m->Entries().size(), 2u);
  EXPECT_EQ(m->Entries()[0], (FileEntry{"a", 5, "AA", "u"}));
  EXPECT_EQ(m->Entries()[1], FileEntry{});  // a null row is an empty entry

  // The exact spelling stands between two folded ones, so neither "first key wins" nor "last key
  // wins" gives the right answer: the first would yield "folded", the second "other".
  auto both = updater::DecodeManifest(R"({"VERSION":"folded","version":"exact","Version":"other"})", false);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Version, "exact");
}

TEST(ManifestJson, RefusesWrongTypesAndBadTimes) {
  // Decoding is strict about types: 1e3 is refused as a size although its value is a whole number,
  // and an empty release time is an error, unlike a null one, which means no time.
  struct Case {
    const char* Json;
    const char* Why;
  } cases[] = {
      {R"({"files":[{"size":1.5}]})", "fractional size"},
      {R"({"files":[{"size":"10"}]})", "size as text"},
      {R"({"files":[{"size":1e3}]})", "size in exponent form"},
      {R"({"released_at":""})", "empty release time"},
      {R"({"released_at":"2025-03-05"})", "date without time"},
      {R"({"released_at":"2025-03-05T12:00:00"})", "time without zone"},
      {R"({"released_at":12})", "number as time"},
      {R"({"version":1})", "number as version"},
      {R"({"files":{}})", "object as list"},
      {R"([1])", "array as manifest"},
      {"", "empty text"},
  };
  for (const auto& c : cases) EXPECT_FALSE(updater::DecodeManifest(c.Json, false)) << c.Why;
}

TEST(ManifestJson, FirstValueModeIgnoresWhatFollows) {
  // With false the whole text must be a single JSON value, so what follows the closing brace makes
  // it fail. With true decoding stops after the first value, and the same text gives version 7.
  const char* text = "{\"version\":\"7\"}\n<html>trailing junk";
  EXPECT_FALSE(updater::DecodeManifest(text, false));
  auto m = updater::DecodeManifest(text, true);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "7");
}

// --- Local files -------------------------------------------------------------------------------

TEST(LocalFiles, MissingFilesAreEmptyAndNoError) {
  // The directory is empty, as before a first installation. Both loaders report success with empty
  // results, so a caller can tell "nothing recorded yet" from a file that is there but cannot be
  // used.
  TempDir d;
  auto m = updater::LoadLocalManifest(d / "manifest.local.json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "");
  EXPECT_TRUE(m->Entries().empty());
  auto v = updater::LoadLocalVersion(d / "version.txt");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
}

TEST(LocalFiles, VersionIsTrimmedOfAnyWhiteSpaceAndWrittenWithOneLineFeed) {
  TempDir d;
  // Trimming works on both ends and leaves inner spaces alone, as "1.4 beta" shows. The multi-byte
  // spaces are given as UTF-8 bytes, and the literal is split after \xA0 because a hex escape
  // would otherwise take in the digit that follows.
  struct Case {
    std::string Content, Want;
  } cases[] = {
      {" 1.4.2\r\n", "1.4.2"},
      {"\t\v\f1.4.2 \n\n", "1.4.2"},
      {"\xC2\xA0" "1.4.2\xE3\x80\x80", "1.4.2"},  // no-break space, ideographic space
      {"1.4 beta\n", "1.4 beta"},
      {"", ""},
  };
  for (const auto& c : cases) {
    d.Write("version.txt", c.Content);
    auto v = updater::LoadLocalVersion(d / "version.txt");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.Want);
  }
  ASSERT_TRUE(updater::SaveLocalVersion(d / "version.txt", "1.4.2"));
  EXPECT_EQ(d.Read("version.txt"), "1.4.2\n");
  // The temporary name must be gone once the save succeeds; only the finished file remains.
  EXPECT_FALSE(fs::exists(d / "version.txt.tmp"));
}

TEST(LocalFiles, UnreadableOrMalformedManifestIsAnError) {
  TempDir d;
  // An empty file is not treated like a missing one: it exists but holds no JSON value, so loading
  // it is a parse error.
  d.Write("manifest.local.json", "");
  auto m = updater::LoadLocalManifest(d / "manifest.local.json");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("parse local manifest: ")) << m.error().Text();

  // The local manifest is read in the strict mode, where text after the first value is refused.
  d.Write("manifest.local.json", "{\"version\":\"1\"} trailing");
  m = updater::LoadLocalManifest(d / "manifest.local.json");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("parse local manifest: ")) << m.error().Text();

  // A directory under the manifest's name exists, so it is not the harmless missing case, yet it
  // cannot be read as a file. The prefix changes from "parse" to "read" to tell the two failures
  // apart.
  fs::create_directories(d / "dir.json");
  m = updater::LoadLocalManifest(d / "dir.json");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("read local manifest: ")) << m.error().Text();

  fs::create_directories(d / "dir.txt");
  EXPECT_FALSE(updater::LoadLocalVersion(d / "dir.txt"));
}

TEST(LocalFiles, SaveRoundTripsAndAFailedWriteKeepsTheOldFile) {
  TempDir d;
  Manifest m;
  m.Version = "5";
  m.Files = {updater_test::Entry("bin/a.dll", "aaa")};
  ASSERT_TRUE(updater::SaveLocalManifest(d / "manifest.local.json", m));
  // The file holds exactly the encoder's text, without the line feed that the version file gets at
  // its end.
  EXPECT_EQ(d.Read("manifest.local.json"), updater::EncodeManifest(m));
  auto back = updater::LoadLocalManifest(d / "manifest.local.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Entries(), m.Entries());

  // A non-empty directory in the way of the rename: the save fails, the error is the cause's
  // own text, and what was there stays.
  fs::create_directories(d / "busy.json" / "x");
  auto st = updater::SaveLocalManifest(d / "busy.json", m);
  ASSERT_FALSE(st);
  // The text begins with the failed step itself, with no "save manifest" sort of prefix before it,
  // so a caller that wants context has to add it.
  EXPECT_TRUE(st.error().Text().starts_with("rename ")) << st.error().Text();
  EXPECT_TRUE(fs::is_directory(d / "busy.json" / "x"));

  // A missing directory: the temporary file cannot be created.
  st = updater::SaveLocalVersion(d / "no" / "version.txt", "1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("open ")) << st.error().Text();
}

TEST(LocalFiles, FullPathResolvesAgainstTheBaseDirectory) {
  // None of these paths needs to exist. fs::path compares element by element without normalising,
  // so the "sub/.." and "./" cases pass only if FullPath has already folded them away; an absolute
  // path is returned without the base.
  updater::Updater u;
  u.BaseDir = "/games/morvenhal";
  EXPECT_EQ(u.FullPath("/etc/launcher/version.txt"), fs::path("/etc/launcher/version.txt"));
  EXPECT_EQ(u.FullPath("sub/../version.txt"), fs::path("/games/morvenhal/version.txt"));
  EXPECT_EQ(u.FullPath("./manifest.local.json"), fs::path("/games/morvenhal/manifest.local.json"));
  // The name set for the manifest takes precedence, and the executable's own name is used when
  // that one is empty.
  u.LauncherManifestName = "";
  u.SelfExeName = "my-launcher";
  EXPECT_EQ(u.LauncherName(), "my-launcher");
  u.LauncherManifestName = "launcher.exe";
  EXPECT_EQ(u.LauncherName(), "launcher.exe");
  EXPECT_EQ(updater::TotalSize({FileEntry{"a", 5, "", ""}, FileEntry{"b", 7, "", ""}}), 12);
  EXPECT_EQ(updater::TotalSize({}), 0);
}

// --- Diff and the launcher's entry -------------------------------------------------------------

TEST(Diff, TrustsTheLocalManifestForFilesThatExist) {
  TempDir d;
  d.Write("same.txt", "whatever is on disk");
  d.Write("edited.txt", "edited by hand");
  d.Write("upper.txt", "x");
  d.Write("Case.txt", "x");
  d.Write("sub/slash.txt", "x");
  d.Write("newdigest.txt", "x");
  fs::create_directories(d / "adir");
  // Each size is 1 here and 9 in the remote list, so any file left out of the result shows that
  // Diff does not compare sizes. dup.txt has two rows: the later digest "33" must count, since
  // taking "old" would report the file as changed.
  std::vector<FileEntry> local = {
      {"same.txt", 1, "aa", ""},      {"edited.txt", 1, "bb", ""},   {"upper.txt", 1, "cc", ""},
      {"missing.txt", 1, "dd", ""},   {"case.txt", 1, "ee", ""},     {"sub\\slash.txt", 1, "ff", ""},
      {"newdigest.txt", 1, "11", ""}, {"adir", 1, "22", ""},         {"dup.txt", 1, "old", ""},
      {"dup.txt", 1, "33", ""},
  };
  d.Write("dup.txt", "x");
  // "CC" against "cc" is no change, as digests are compared without case. Paths are matched
  // exactly: "Case.txt" does not find "case.txt", nor "sub/slash.txt" the row with a backslash, so
  // both are reported although they are on disk. "adir" counts as present despite being a
  // directory.
  std::vector<FileEntry> remote = {
      {"same.txt", 9, "aa", ""},      {"edited.txt", 9, "bb", ""},  {"upper.txt", 9, "CC", ""},
      {"missing.txt", 9, "dd", ""},   {"Case.txt", 9, "ee", ""},    {"sub/slash.txt", 9, "ff", ""},
      {"newdigest.txt", 9, "12", ""}, {"adir", 9, "22", ""},        {"dup.txt", 9, "33", ""},
      {"brand-new.txt", 9, "44", ""}, {"missing.txt", 9, "dd", ""},
  };
  std::vector<std::string> got;
  for (const auto& e : updater::Diff(d.Path(), remote, local)) got.push_back(e.Path);
  // The result follows the remote list's order and keeps its duplicates: missing.txt appears twice
  // because it is listed twice.
  EXPECT_EQ(got, (std::vector<std::string>{"missing.txt", "Case.txt", "sub/slash.txt", "newdigest.txt",
                                           "brand-new.txt", "missing.txt"}));

  // Without a local manifest everything is changed, even what is already on disk.
  EXPECT_EQ(updater::Diff(d.Path(), remote, {}).size(), remote.size());
}

TEST(Diff, LargeDirectoriesGiveTheSameAnswers) {
  // Enough entries in one directory (and in the base) that Diff reads the listing instead of
  // asking for each file; every kind of entry must be judged as a status query would.
  TempDir d;
  std::vector<FileEntry> local, remote;
  std::vector<std::string> want;
  // The digests differ in case alone and the paths are the same text in both lists, so presence on
  // disk decides the outcome. Entries go into want in the same order as into remote, which is the
  // order Diff must return.
  auto add = [&](const std::string& path, bool present) {
    local.push_back({path, 1, "ab", ""});
    remote.push_back({path, 1, "AB", ""});
    if (!present) want.push_back(path);
  };
  for (const std::string dir : {"", "big/"}) {
    for (int i = 0; i < 20; ++i) {
      std::string p = dir + "f" + std::to_string(i);
      // The files with i = 3, 8, 13 and 18 are not written, which leaves four gaps among the
      // twenty in each directory.
      if (i % 5 != 3) d.Write(p, "x");
      add(p, i % 5 != 3);
    }
    // The target of the good link is not itself an entry; it is one more name in the listing that
    // must not disturb the answers.
    d.Write(dir + "target", "x");
#ifndef _WIN32  // MinGW's std::filesystem cannot make symbolic links: the link cases run on Linux
    // A link is judged by what it points to: one with an existing target is present, a dangling
    // one is missing even though its own name shows up in the listing.
    fs::create_symlink(d / (dir + "target"), d / (dir + "good-link"));
    fs::create_symlink(d / (dir + "nowhere"), d / (dir + "dangling-link"));
    add(dir + "good-link", true);
    add(dir + "dangling-link", false);
#endif
    fs::create_directories(d / (dir + "subdir"));
    add(dir + "subdir", true);
    add(dir + "never-there", false);
  }
  // Both lists spell this path with the backslash, so the lookup by text succeeds and the file on
  // disk is what gets tested, unlike the mixed spelling in the test above.
  add("big\\f1", true);   // other slash direction, same file
  add("big/./f2", true);   // not plain: asked directly
  add("big/../f3", false);  // f3 in the base is one of the missing ones
  std::vector<std::string> got;
  for (const auto& e : updater::Diff(d.Path(), remote, local)) got.push_back(e.Path);
  // Each directory contributes four gaps, never-there and, where links are made, the dangling
  // link. With the last added path that is 2 * 6 + 1 = 13 entries, or 11 without links.
  EXPECT_EQ(got, want);

  // A listing that cannot be made (a file where the directory should be) changes nothing either.
  TempDir e;
  // The same list serves as remote and local, so the digests match and every entry is reported
  // purely because nothing can exist below a plain file.
  e.Write("big", "not a directory");
  std::vector<FileEntry> files;
  for (int i = 0; i < 20; ++i) files.push_back({"big/f" + std::to_string(i), 1, "ab", ""});
  EXPECT_EQ(updater::Diff(e.Path(), files, files).size(), files.size());
}

TEST(Diff, LauncherEntryIsFoundByFileNameInAnyDirectoryAndCase) {
  std::vector<FileEntry> files = {{"game.exe", 1, "a", ""},          {"bin/Launcher.EXE", 2, "b", ""},
                                  {"launcher.exe.bak", 3, "c", ""},  {"old\\LAUNCHER.exe", 4, "d", ""},
                                  {"notlauncher.exe", 5, "e", ""}};
  // No entry lies at the top level, so the first match in list order is returned, index 1. The
  // whole file name must match: "launcher.exe.bak" and "notlauncher.exe" do not. Both slash
  // directions separate directories.
  auto idx = updater::FindLauncherEntry(files, "launcher.exe");
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, 1u);
  EXPECT_EQ(updater::FindLauncherEntry(files, ""), idx);  // the default name
  EXPECT_FALSE(updater::FindLauncherEntry(files, "other.exe"));

  std::vector<std::string> kept;
  // FilterSelf drops each entry with the launcher's file name, not just the one FindLauncherEntry
  // picks, so both the bin and the old copy go and three of five stay.
  for (const auto& e : updater::FilterSelf(files, "Launcher.exe")) kept.push_back(e.Path);
  EXPECT_EQ(kept, (std::vector<std::string>{"game.exe", "launcher.exe.bak", "notlauncher.exe"}));
  // An empty name means "filter nothing" here, whereas FindLauncherEntry takes it as the default
  // name.
  EXPECT_EQ(updater::FilterSelf(files, "").size(), files.size());
}

// The running launcher sits at the top of the installation: a folder's file of the same name,
// listed first, is not it.
TEST(Diff, LauncherEntryAtTheTopIsPreferred) {
  // In the second case the top-level entry wins at index 2 although two folder copies precede it;
  // in the third there is none at the top and the first folder copy is taken.
  struct Case {
    std::vector<FileEntry> Files;
    std::optional<std::size_t> Want;
  } cases[] = {
      {{{"bin/launcher.exe", 1, "a", ""}, {"launcher.exe", 2, "b", ""}}, 1},
      {{{"bin/launcher.exe", 1, "a", ""}, {"tools/Launcher.exe", 2, "b", ""}, {"LAUNCHER.EXE", 3, "c", ""}}, 2},
      {{{"bin/launcher.exe", 1, "a", ""}, {"tools/launcher.exe", 2, "b", ""}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::FindLauncherEntry(c.Files, "launcher.exe"), c.Want) << c.Files[0].Path;
}

TEST(Diff, DetectSelfUpdateComparesTheRunningExecutable) {
  TempDir d;
  // The file on disk is not called launcher.exe: the name given to DetectSelfUpdate picks the
  // manifest entry, and the path says which file to hash.
  auto exe = d.Write("my launcher", "launcher build 7");
  std::string sum = Sha("launcher build 7");
  std::string upper = sum;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::vector<FileEntry> Files;
    fs::path Exe;
    bool Want;
    const char* Why;
  } cases[] = {
      {{{"a", 1, "x", ""}}, exe, false, "no launcher entry"},
      {{{"Bin/LAUNCHER.EXE", 1, upper, ""}}, exe, false, "same digest in capitals"},
      {{{"bin/launcher.exe", 1, Sha("build 8"), ""}}, exe, true, "another build"},
      {{{"bin/launcher.exe", 1, Sha("build 8"), ""}}, fs::path(), false, "no executable path"},
  };
  for (const auto& c : cases) {
    // The result has three outcomes: an error, success without a value when there is nothing to
    // update, and success with the entry. An empty executable path belongs to the second.
    auto r = updater::DetectSelfUpdate(c.Files, c.Exe, "launcher.exe");
    ASSERT_TRUE(r) << c.Why;
    EXPECT_EQ(r->has_value(), c.Want) << c.Why;
  }
  // The entry exists but the executable cannot be read, so this must be an error and not pass for
  // "up to date".
  auto missing = updater::DetectSelfUpdate({{"launcher.exe", 1, "x", ""}}, d / "gone", "launcher.exe");
  EXPECT_FALSE(missing);
}

// --- Targets, URLs, digests --------------------------------------------------------------------

TEST(Targets, PathsMustStayInsideTheInstallation) {
  fs::path base = "/games/m";
  // The same answers are expected on each platform, so backslashes, drive letters and share names
  // count on Linux too. ".." is judged after folding: "./x/../y" stays inside, "a/../../x" climbs
  // out. "." and "a/.." resolve to the installation directory itself, which is no target for a
  // file.
  struct Case {
    std::string Path;
    const char* Want;  // nullptr: refused
  } cases[] = {
      {"a.txt", "/games/m/a.txt"},
      {"game/data.swf", "/games/m/game/data.swf"},
      {"game\\data.swf", "/games/m/game/data.swf"},
      {"./x/../y", "/games/m/y"},
      {"", nullptr},
      {"/etc/passwd", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"//server/share/x", nullptr},
      {"C:\\Windows\\x.dll", nullptr},
      {"c:x.dll", nullptr},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"a\\..\\..\\x", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
  };
  for (const auto& c : cases) {
    auto t = updater::EntryTarget(base, c.Path);
    if (c.Want) {
      ASSERT_TRUE(t) << c.Path << ": " << t.error().Text();
      EXPECT_EQ(*t, fs::path(c.Want)) << c.Path;
    } else {
      ASSERT_FALSE(t) << c.Path;
      // The message must contain the offending path in quoted form, as it stood in the manifest.
      EXPECT_NE(t.error().Text().find(core::Quote(c.Path)), std::string::npos) << t.error().Text();
    }
  }
}

TEST(Digests, FileSHA256) {
  TempDir d;
  // 786437 bytes: three blocks of 256 KiB and five bytes more, so reading in blocks of that size
  // ends with a short one that must be hashed as well.
  std::string big(3 * 256 * 1024 + 5, 'q');
  auto p = d.Write("big.bin", big);
  auto s = updater::FileShA256(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Sha(big));
  auto e = d.Write("empty", "");
  // An empty file has a digest too; value_or turns a failure into a plain mismatch here.
  EXPECT_EQ(updater::FileShA256(e).value_or(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = updater::FileShA256(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open ")) << missing.error().Text();
}

// --- Clean-up ----------------------------------------------------------------------------------

TEST(CleanState, RemovesOnlyTheDownloadsOfTheEntriesItKnows) {
  // The game's and the player's files whose names end in ".new" stay: only the download names of
  // the installed release's entries, of the update under way and of the self-update go.
  TempDir d;
  fs::path base = d / "game";
  Manifest local;
  local.Version = "1";
  // "b" has the download name "b.new", but that is also an installed entry of its own and must
  // stay. "dir.new" will be a directory, which the clean-up leaves with its contents, and
  // "link.new" a link, which is removed.
  local.Files = std::vector<FileEntry>{{"a.txt", 1, "00", ""}, {"sub/deep/c.bin", 1, "00", ""}, {"dir", 1, "00", ""},
                                       {"link", 1, "00", ""},  {"b", 1, "00", ""},              {"b.new", 1, "00", ""}};
  for (const char* p : {"a.txt.new", "sub/deep/c.bin.new", "launcher.new", "b.new", "data/a.new", "notes.new", "d.NEW",
                        "e.new.txt", "new", "f.txt", ".new", "s.bin.new"})
    d.Write(fs::path("game") / p, "x");
  d.Write("game/r.bin.new", "abc");  // a part of r.bin, which the update under way continues
  d.Write("game/dir.new/inner/g.new", "x");
  d.Write("outside/victim.new", "keep");
  ASSERT_TRUE(updater::SaveLocalManifest(base / "manifest.local.json", local));
  std::vector<std::string> kept = {".new",      "b.new",         "d.NEW",          "data/a.new", "dir.new/inner/g.new",
                                   "e.new.txt", "f.txt",         "manifest.local.json", "new", "notes.new", "r.bin.new"};
#ifndef _WIN32  // MinGW's std::filesystem cannot make symbolic links: the link case runs on Linux
  fs::create_symlink(d / "outside" / "victim.new", base / "link.new");
#endif

  updater::Updater u;
  u.BaseDir = base;
  u.ManifestFile = "manifest.local.json";
  // No file called launcher is created; its path is enough to work out the name launcher.new.
  u.SelfExePath = base / "launcher";
  // r.bin.new holds 3 of 10 bytes and is kept to be continued. s.bin.new already has the full
  // length of 1, so it is no longer a part to resume and is removed.
  const std::vector<FileEntry> resumable = {{"r.bin", 10, "00", ""}, {"s.bin", 1, "00", ""}};
  EXPECT_TRUE(u.EnsureCleanState(resumable));

  // is_directory follows links, so is_symlink is asked as well to list a link to a directory. The
  // generic form gives forward slashes on Windows too, and both lists are sorted because directory
  // iteration has no fixed order.
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink())
      left.push_back(core::PathToUTF8(it->path().lexically_relative(base).generic_string()));
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(d.Read("outside/victim.new"), "keep");  // links are removed, never followed

  // With no installation directory there is nothing to clean, which counts as success.
  u.BaseDir = d / "does-not-exist";
  EXPECT_TRUE(u.EnsureCleanState());
}

// The clean-up first looks for any ".new" name at all (a walk of names only, cheaper than working
// out each entry's download name): a lone leftover deep in the tree, or only the launcher's own,
// must still be found.
TEST(CleanState, ALoneLeftoverIsFoundWhereverItIs) {
  for (const char* leftover : {"a/b/c/d/e.bin.new", "launcher.new", "x.bin.NEW"}) {
    SCOPED_TRACE(leftover);
    TempDir d;
    const fs::path base = d / "game";
    Manifest local;
    local.Version = "1";
    local.Files = std::vector<FileEntry>{{"a/b/c/d/e.bin", 1, "00", ""}, {"x.bin", 1, "00", ""}};
    d.Write(fs::path("game") / leftover, "x");
    d.Write("game/a/b/c/d/e.bin", "e");
    ASSERT_TRUE(updater::SaveLocalManifest(base / "manifest.local.json", local));
    updater::Updater u;
    u.BaseDir = base;
    u.ManifestFile = "manifest.local.json";
    u.SelfExePath = base / "launcher";
    // Where the file system ignores letter case, "x.bin.NEW" is x.bin's download and goes.
    const bool folds = fs::exists(base / "MANIFEST.LOCAL.JSON");
    EXPECT_TRUE(u.EnsureCleanState());
    // The two ".new" leftovers must be gone everywhere. "x.bin.NEW" may remain only where letter
    // case matters, which was probed by asking for the saved manifest in capitals; the probe
    // therefore has to come after the save.
    EXPECT_EQ(fs::exists(base / leftover), std::string_view(leftover).ends_with(".NEW") && !folds);
    // Removing the download must leave the installed file beside it untouched.
    EXPECT_TRUE(fs::exists(base / "a/b/c/d/e.bin"));
  }
}

}  // namespace
