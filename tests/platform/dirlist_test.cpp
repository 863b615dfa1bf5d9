// The directory listing that the check and the clean-up read instead of querying each file.
#include "platform/dirlist.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <map>

#include "core/path.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using testing_support::TempDir;

TEST(ListDirectory, NamesEveryEntryWithItsOwnKindAndNeverFollowsLinks) {
  TempDir d;
  d.Write("plain.txt", "x");
  d.Write("sub/inner.txt", "x");  // only the first level is listed
  d.Write(core::PathFromUTF8("Имя с пробелом.dat"), "x");
#ifndef _WIN32  // libstdc++ for MinGW has no create_symlink: the links are left out there
  fs::create_symlink(d / "plain.txt", d / "file-link");
  fs::create_directory_symlink(d / "sub", d / "dir-link");
  fs::create_symlink(d / "nowhere", d / "dangling");
#endif
#ifndef _WIN32  // Windows has no named pipes in the file system
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
#endif

  auto got = platform::ListDirectory(d.Path());
  ASSERT_TRUE(got) << got.error().Text();
  std::map<std::string, EntryKind> kinds;
  for (const auto& e : *got) kinds[e.Name] = e.Kind;
  std::map<std::string, EntryKind> want = {
      {"plain.txt", EntryKind::File},
      {"sub", EntryKind::Directory},
      {"Имя с пробелом.dat", EntryKind::File},
  };
#ifndef _WIN32
  want.insert({{"file-link", EntryKind::Symlink},
               {"dir-link", EntryKind::Symlink},
               {"dangling", EntryKind::Symlink},
               {"pipe", EntryKind::Other}});
#endif
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(got->size(), want.size());  // no "." or "..", nothing twice
}

TEST(ListDirectory, EmptyAndUnlistableDirectories) {
  TempDir d;
  fs::create_directory(d / "empty");
  d.Write("file", "x");
  auto empty = platform::ListDirectory(d / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (const char* name : {"missing", "file"}) {
    auto got = platform::ListDirectory(d / name);
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error().Text().find((d / name).string()), std::string::npos) << got.error().Text();
  }
}

}  // namespace
