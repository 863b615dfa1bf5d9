// Paths made from UTF-8 texts and back, and the one file type: what reaches the disk, with which
// bits, and which error (text and kind) each failure gives.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <regex>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "platform/dirlist.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string Reason(int e) { return std::error_code(e, std::generic_category()).message(); }

// A name given as UTF-8 is the name on disk: written through its path, it is listed under the same
// UTF-8 text and read back through a path made again from that text.
TEST(Path, UTF8NamesRoundTripThroughTheDisk) {
  const bool windows = fs::path::preferred_separator == '\\';
  struct Case {
    const char* Name;
    std::string Text;
    std::string FileName;  // the last element as UTF-8
    std::string Listed;    // the entry in the base directory, "" for none
  };
  const std::vector<Case> cases = {
      {"ASCII", "version.txt", "version.txt", "version.txt"},
      {"Cyrillic", "Морвенхал данные.swf", "Морвенхал данные.swf", "Морвенхал данные.swf"},
      {"Cyrillic directory", "язык/Ru/файл.swf", "файл.swf", "язык"},
      {"mixed separators", "lang\\En/набор.swf", "набор.swf", windows ? "lang" : "lang\\En"},
      {"other scripts", "日本語 ελληνικά 🎮.txt", "日本語 ελληνικά 🎮.txt", "日本語 ελληνικά 🎮.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir d;
    const fs::path p = core::PathFromUTF8(c.Text);
    EXPECT_EQ(core::PathToUTF8(p), c.Text);
    EXPECT_EQ(core::PathToUTF8(p.filename()), c.FileName);

    const fs::path full = d / p;
    fs::create_directories(full.parent_path());
    ASSERT_TRUE(core::WriteFile(full, c.Name, fs::perms::owner_read | fs::perms::owner_write));
    auto listing = platform::ListDirectory(d.Path());
    ASSERT_TRUE(listing) << listing.error().Text();
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ((*listing)[0].Name, c.Listed);
    auto back = core::ReadFile(d / core::PathFromUTF8(c.Text));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.Name);
    // A message names the file in UTF-8, whatever the system's own form.
    EXPECT_EQ(core::PathError("open", p, std::make_error_code(std::errc::permission_denied)).Text(),
              "open " + c.Text + ": " + Reason(EACCES));
  }
}

// Clean and JoinClean work on the system's form: a non-ASCII name goes through them unchanged.
// (Windows writes its own separator.)
TEST(Path, CleaningKeepsNonASCIINames) {
#ifdef _WIN32
  const std::string joined = "\\база\\версия.txt", cleaned = "\\база\\каталог";
#else
  const std::string joined = "/база/версия.txt", cleaned = "/база/каталог";
#endif
  EXPECT_EQ(core::PathToUTF8(core::JoinClean(core::PathFromUTF8("/база"), core::PathFromUTF8("игра/../версия.txt"))),
            joined);
  EXPECT_EQ(core::PathToUTF8(core::Clean(core::PathFromUTF8("/база/каталог/"))), cleaned);
}

// Every failure of the file type, each caused without relying on permissions (the tests may run as
// root): its text is "op path: reason" with the system's reason, and a missing file is not_found.
TEST(File, FailuresNameTheStepAndThePath) {
#ifdef _WIN32
  GTEST_SKIP() << "the reasons expected are the C library's errno texts, and the case of a link needs "
                  "std::filesystem::create_symlink, which libstdc++ for MinGW does not implement";
#endif
  TempDir d;
  const fs::path dir = d / "каталог";
  fs::create_directories(dir);
  const fs::path existing = d.Write("есть.txt", "x");
  const fs::path missing = d / "нет" / "файла.txt";
  fs::create_symlink(d / "nowhere", d / "link");

  struct Case {
    const char* Name;
    std::function<core::Status()> Run;
    std::string Text;
    bool NotFound;
  };
  auto status = [](auto r) -> core::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::string dirText = core::PathToUTF8(dir), missingText = core::PathToUTF8(missing);
  const std::vector<Case> cases = {
      {"reading a missing file", [&] { return status(core::File::OpenRead(missing)); },
       "open " + missingText + ": " + Reason(ENOENT), true},
      {"whole read of a missing file", [&] { return status(core::ReadFile(missing)); },
       "open " + missingText + ": " + Reason(ENOENT), true},
      {"creating in a missing directory", [&] { return status(core::File::Create(missing)); },
       "open " + missingText + ": " + Reason(ENOENT), true},
      {"creating where a directory is", [&] { return status(core::File::Create(dir, fs::perms::owner_all)); },
       "open " + dirText + ": " + Reason(EISDIR), false},
      {"reading a directory", [&] { return status(core::ReadFile(dir)); }, "read " + dirText + ": " + Reason(EISDIR),
       false},
      {"a new file over an existing one", [&] { return status(core::File::CreateNew(existing, fs::perms::owner_all)); },
       "open " + core::PathToUTF8(existing) + ": " + Reason(EEXIST), false},
      {"a new file over a dangling link",
       [&] { return status(core::File::CreateNew(d / "link", fs::perms::owner_all)); },
       "open " + core::PathToUTF8(d / "link") + ": " + Reason(EEXIST), false},
      {"writing to a full device",
       [&]() -> core::Status {
         auto f = core::File::Create("/dev/full");
         if (!f) return std::unexpected(f.error());
         return f->Write("data");
       },
       "write /dev/full: " + Reason(ENOSPC), false},
      {"chunks of a missing file",
       [&] { return core::ForEachChunk(missing, 16, [](std::string_view) { return core::Ok(); }); },
       "open " + missingText + ": " + Reason(ENOENT), true},
      {"flushing a missing closed file", [&] { return core::SyncPath(missing); },
       "sync " + missingText + ": " + Reason(ENOENT), true},
      {"flushing a missing directory", [&] { return core::SyncDirectory(missing.parent_path()); },
       "sync " + core::PathToUTF8(missing.parent_path()) + ": " + Reason(ENOENT), true},
      {"flushing a file as a directory", [&] { return core::SyncDirectory(existing); },
       "sync " + core::PathToUTF8(existing) + ": " + Reason(ENOTDIR), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto st = c.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.Text);
    EXPECT_EQ(st.error().Is(core::Errc::NotFound), c.NotFound);
  }
  EXPECT_EQ(d.Read("есть.txt"), "x");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "nowhere")));
}

// Permission bits: exact when asked for (before any content, umask or not), the system's default
// for a new file otherwise, and an existing file's own when none are asked for.
TEST(File, PermissionBits) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files carry no permission bits";
#else
  TempDir d;
  const mode_t mask = ::umask(022);
  using P = fs::perms;
  auto bits = [&](const char* name) { return fs::status(d / name).permissions() & P::mask; };

  ASSERT_TRUE(core::File::Create(d / "exact", P::owner_read | P::owner_write | P::group_write | P::others_write));
  EXPECT_EQ(bits("exact"), P::owner_read | P::owner_write | P::group_write | P::others_write);
  ASSERT_TRUE(core::File::Create(d / "exact", P::owner_read | P::owner_write));  // an existing file tightened
  EXPECT_EQ(bits("exact"), P::owner_read | P::owner_write);

  ASSERT_TRUE(core::File::Create(d / "default"));
  EXPECT_EQ(bits("default"), P::owner_read | P::owner_write | P::group_read | P::others_read);
  fs::permissions(d / "default", P::owner_all);
  ASSERT_TRUE(core::File::Create(d / "default"));
  EXPECT_EQ(bits("default"), P::owner_all);

  ASSERT_TRUE(core::File::CreateNew(d / "new", P::owner_all | P::group_all));
  EXPECT_EQ(bits("new"), P::owner_all | P::group_read | P::group_exec);
  ::umask(mask);
#endif
}

// Create empties, Append adds at the end, Read fills its buffer until the end of the file.
TEST(File, CreateAppendAndRead) {
  TempDir d;
  const fs::path p = d / "f";
  {
    auto f = core::File::Create(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("0123456789"));
    ASSERT_TRUE(f->Flush());
    ASSERT_TRUE(f->Close());
    EXPECT_TRUE(f->Close()) << "a second close does nothing";
  }
  {
    auto f = core::File::Append(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("ab"));
  }
  EXPECT_EQ(d.Read("f"), "0123456789ab");
  auto f = core::File::OpenRead(p);
  ASSERT_TRUE(f);
  std::string buf(5, '\0');
  EXPECT_EQ(f->Read(buf).value_or(99), 5u);
  EXPECT_EQ(buf, "01234");
  EXPECT_EQ(f->ReadAll().value_or("?"), "56789ab");
  EXPECT_EQ(f->Read(buf).value_or(99), 0u);
  ASSERT_TRUE(core::File::Create(p));
  EXPECT_EQ(d.Read("f"), "");
}

// Pieces follow the buffer size, the last one short, never an empty one; an error of the callback
// ends the reading and comes back unchanged.
TEST(File, ForEachChunkPieces) {
  TempDir d;
  struct Case {
    const char* Name;
    std::string Content;
    std::size_t Buffer;
    std::vector<std::string> Pieces;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 4, {}},
      {"shorter than the buffer", "abc", 4, {"abc"}},
      {"exact multiple", "abcdefgh", 4, {"abcd", "efgh"}},
      {"short last piece", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path p = d.Write("f", c.Content);
    std::vector<std::string> got;
    ASSERT_TRUE(core::ForEachChunk(p, c.Buffer, [&](std::string_view piece) -> core::Status {
      got.emplace_back(piece);
      return {};
    }));
    EXPECT_EQ(got, c.Pieces);
  }
  d.Write("f", "abcdefghij");
  int calls = 0;
  auto st = core::ForEachChunk(d / "f", 4, [&](std::string_view) -> core::Status {
    if (++calls == 2) return core::Fail("stop here", core::Errc::Canceled);
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_TRUE(st.error().Is(core::Errc::Canceled));
  EXPECT_EQ(calls, 2);
}

// The debug log as the launcher opens it: an emptied file that receives every line.
TEST(File, LogWritesThroughAFile) {
  TempDir d;
  d.Write("log.txt", "left over from the last run\n");
  auto f = core::File::Create(d / "log.txt");
  ASSERT_TRUE(f);
  core::SetLogOutput(std::move(*f));
  core::Logf("[main] start, baseDir=%s", core::PathToUTF8(d / core::PathFromUTF8("игра")));
  core::SetLogOutput(nullptr);
  core::LogLine("to standard error");
  const std::string s = d.Read("log.txt");
#ifdef _WIN32
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\S+ \S+ \[main\] start, baseDir=\S+\\игра\n)"))) << s;
#else
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\S+ \S+ \[main\] start, baseDir=\S+/игра\n)"))) << s;
#endif
}

}  // namespace
