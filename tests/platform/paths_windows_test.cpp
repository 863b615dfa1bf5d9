// Windows paths, directory entries and error texts as the launcher reads them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/fs.h"
#include "core/os.h"
#include "core/text.h"
#include "platform/Windows/dirlist_win32.h"
#include "platform/Windows/error_text.h"
#include "platform/Windows/paths_win32.h"
#include "platform/Windows/utf16.h"
#include "platform/dirlist.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

TEST(ExecutablePathWindows, VerbatimPathsAreWrittenTheOrdinaryWay) {
  const std::wstring longDir(300, L'a');
  struct Case {
    std::wstring In;
    bool LongPaths;
    std::wstring Want;
  } cases[] = {
      {L"\\\\?\\C:\\Games\\Morvenhal\\launcher.exe", false, L"C:\\Games\\Morvenhal\\launcher.exe"},
      {L"\\\\?\\UNC\\server\\share\\launcher.exe", false, L"\\\\server\\share\\launcher.exe"},
      {L"C:\\Games\\launcher.exe", false, L"C:\\Games\\launcher.exe"},
      {L"\\\\server\\share\\launcher.exe", false, L"\\\\server\\share\\launcher.exe"},
      // Only the verbatim form names a volume by its id.
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\launcher.exe", true,
       L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\launcher.exe"},
      // A long path keeps the form that reaches it unless the system's long paths are on.
      {L"\\\\?\\C:\\" + longDir + L"\\launcher.exe", false, L"\\\\?\\C:\\" + longDir + L"\\launcher.exe"},
      {L"\\\\?\\C:\\" + longDir + L"\\launcher.exe", true, L"C:\\" + longDir + L"\\launcher.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::win::WithoutVerbatimPrefix(c.In, c.LongPaths), c.Want) << core::PathToUTF8(c.In);

  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_NE(self->native().rfind(L"\\\\?\\", 0), 0u) << core::PathToUTF8(*self);
}

// OneDrive's placeholders and deduplicated files are reparse points with tags of their own: the
// clean-up walks them as files and folders. Only links and junctions are links.
TEST(ListDirectoryWindows, OnlyLinksAndJunctionsCountAsLinks) {
  constexpr DWORD kOneDriveTag = 0x9000001A;  // IO_REPARSE_TAG_CLOUD_6
  struct Case {
    const char* Name;
    DWORD Attributes, Tag;
    EntryKind Want;
  } cases[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, EntryKind::File},
      {"folder", FILE_ATTRIBUTE_DIRECTORY, 0, EntryKind::Directory},
      {"symbolic link to a file", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, EntryKind::Symlink},
      {"symbolic link to a folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_SYMLINK,
       EntryKind::Symlink},
      {"junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_MOUNT_POINT,
       EntryKind::Symlink},
      {"deduplicated file", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP, EntryKind::File},
      {"OneDrive file", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE, kOneDriveTag, EntryKind::File},
      {"OneDrive folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, kOneDriveTag, EntryKind::Directory},
      {"tag without the attribute", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, EntryKind::File},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win::EntryKindOf(c.Attributes, c.Tag), c.Want) << c.Name;
}

TEST(ListDirectoryWindows, FailureNamesTheSystemsReason) {
  testing_support::TempDir d("dirlist-win");
  auto r = platform::ListDirectory(d / "missing");
  ASSERT_FALSE(r);
  // The system's words for its reason, not a number.
  const std::string head = "open directory " + core::PathToUTF8(d / "missing") + ": ";
  const std::string text = r.error().Text();
  EXPECT_TRUE(text == head + platform::WindowsErrorText(ERROR_PATH_NOT_FOUND) ||
              text == head + platform::WindowsErrorText(ERROR_FILE_NOT_FOUND))
      << text;
}

// Every system error text, the C++ library's error codes' included, is the system's own wording
// as UTF-8 (the library's comes in the ANSI code page).
TEST(ErrorTextWindows, SystemErrorsAreWordedByTheSystemInUtf8) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL}) {
    const std::string text = platform::WindowsErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(core::IsValidUTF8(text)) << text;
    const std::error_code ec(static_cast<int>(code), std::system_category());
    EXPECT_EQ(core::os::ErrorCodeText(ec), text);
    EXPECT_EQ(core::PathError("open", L"C:\\Игры\\x", ec).Text(), "open C:\\Игры\\x: " + text);
  }
  EXPECT_EQ(platform::WindowsErrorText(0xE0000001u), "Windows error 3758096385");
  // Other categories keep their own wording.
  const auto generic = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(core::os::ErrorCodeText(generic), generic.message());

  // A failure of std::filesystem reaches the player through the same wording.
  testing_support::TempDir d("errtext-win");
  std::error_code ec;
  (void)fs::file_size(d / "missing.bin", ec);
  ASSERT_TRUE(ec);
  const std::string text = core::PathError("stat", d / "missing.bin", ec).Text();
  EXPECT_EQ(text, "stat " + core::PathToUTF8(d / "missing.bin") + ": " + core::os::ErrorCodeText(ec));
  EXPECT_TRUE(core::IsValidUTF8(text)) << text;
}

// The one conversion at the Windows API: every character round trips, a surrogate pair included,
// and what has no UTF-16 or UTF-8 form becomes U+FFFD instead of cutting the text short.
TEST(Utf16Windows, ConvertsBothWaysAndReplacesWhatCannotBe) {
  const struct {
    std::string Utf8;
    std::wstring Wide;
  } both[] = {{"", L""}, {"C:\\Игры\\x.exe", L"C:\\\u0418\u0433\u0440\u044b\\x.exe"}, {"a\xF0\x9F\x98\x80" "b", L"a\xD83D\xDE00" L"b"}};
  for (const auto& c : both) {
    EXPECT_EQ(platform::Wide(c.Utf8), c.Wide) << c.Utf8;
    EXPECT_EQ(platform::Narrow(c.Wide), c.Utf8) << c.Utf8;
  }
  EXPECT_EQ(platform::Wide("a\xC3" "b"), L"a\xFFFD" L"b");
  EXPECT_EQ(platform::Narrow(std::wstring(L"a\xD800" L"b")), "a\xEF\xBF\xBD" "b");
}

}  // namespace
