// Replacing a file that Windows protects: one another program holds open without delete sharing
// (a scanner, a sync client) and one with the read-only attribute.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The file opened as a scanner opens it: reading, others may read and write but not delete or
// rename it.
HANDLE Hold(const fs::path& p) {
  return ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(RenameWindows, AFileHeldForAMomentIsReplacedOnceReleased) {
  struct Case {
    const char* Name;
    std::chrono::milliseconds Held;  // negative: for the whole rename
  };
  for (const Case c : {Case{"released after 200 ms", 200ms}, Case{"held throughout", -1ms}}) {
    SCOPED_TRACE(c.Name);
    TempDir d;
    const fs::path target = d.Write("game.dat", "old");
    const fs::path fresh = d.Write("game.dat.new", "new");
    HANDLE h = Hold(target);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The system refuses at once while the handle is open ("access denied" on Windows and Wine
    // alike, as for a file without rights).
    ASSERT_FALSE(::MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    std::thread release;
    if (c.Held.count() >= 0)
      release = std::thread([&] {
        std::this_thread::sleep_for(c.Held);
        ::CloseHandle(h);
      });
    auto st = core::Rename(fresh, target);
    if (release.joinable()) release.join();
    else ::CloseHandle(h);
    if (c.Held.count() >= 0) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(d.Read("game.dat"), "new");
      EXPECT_FALSE(fs::exists(fresh));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "rename " + core::PathToUTF8(fresh) + " " + core::PathToUTF8(target) +
                                       ": in use by another program");
      EXPECT_EQ(d.Read("game.dat"), "old");
      EXPECT_EQ(d.Read("game.dat.new"), "new");
    }
  }
}

TEST(RenameWindows, AReadOnlyFileIsReplacedAndTheNewOneIsWritable) {
  TempDir d;
  const fs::path target = d.Write("game.dat", "old");
  const fs::path fresh = d.Write("game.dat.new", "new");
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  // Windows refuses to replace it ("access denied"); Wine does not, so here the test shows only
  // that the attribute is handled, not the refusal.
  auto st = core::Rename(fresh, target);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(d.Read("game.dat"), "new");
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_READONLY, 0u);

  // A rename that fails still leaves the target read-only, as it was.
  const fs::path locked = d.Write("locked.dat", "kept");
  ASSERT_TRUE(::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE h = Hold(locked);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const fs::path other = d.Write("other.new", "x");
  EXPECT_FALSE(core::Rename(other, locked));
  ::CloseHandle(h);
  EXPECT_NE(::GetFileAttributesW(locked.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(d.Read("locked.dat"), "kept");
}

}  // namespace
