// The --verify and --repair output on Windows: UTF-8 bytes into a redirected stream, characters
// into a console whatever its code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "core/fs.h"
#include "platform/Windows/console_win32.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

const std::string kLine = "data/Мир.pak: content differs ✓\n";

TEST(ConsoleOutput, RedirectedStreamsGetTheUtf8BytesUnchanged) {
  TempDir d("console");
  const fs::path file = d / "out.txt";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    platform::win::TextOutput buf(h);
    EXPECT_FALSE(buf.Console());
    std::ostream out(&buf);
    out << kLine << std::flush;
    // A character cut between two flushes arrives whole: "Ж" is D0 96.
    out << "x\xD0" << std::flush;
    out << "\x96y\n" << std::flush;
  }
  ::CloseHandle(h);
  EXPECT_EQ(core::ReadFile(file).value_or("<missing>"), kLine + "x\xD0\x96y\n");
}

TEST(ConsoleOutput, OnlyAConsoleIsWrittenAsCharacters) {
  TempDir d("console");
  HANDLE file = ::CreateFileW((d / "f.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  struct Case {
    const char* Name;
    HANDLE H;
  } cases[] = {{"file", file}, {"null device", nul}, {"pipe", writeEnd}, {"none", nullptr},
               {"invalid", INVALID_HANDLE_VALUE}};
  for (const auto& c : cases) EXPECT_FALSE(platform::win::IsConsole(c.H)) << c.Name;
  for (HANDLE h : {file, nul, readEnd, writeEnd}) ::CloseHandle(h);
}

// A screen buffer of the console: the launcher's output as a player's console shows it, with the
// Russian console code page (CP866) set, under which UTF-8 bytes would show as other letters.
TEST(ConsoleOutput, AConsoleGetsTheCharactersWhateverItsCodePage) {
  auto newScreen = [] {
    return ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       CONSOLE_TEXTMODE_BUFFER, nullptr);
  };
  HANDLE screen = newScreen();
  if (screen == INVALID_HANDLE_VALUE) {
    // Without a console, or (Wine, started from a pipe) with one that has no screen buffers: a
    // console of its own has them.
    ::FreeConsole();
    ::AllocConsole();
    screen = newScreen();
  }
  if (screen == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console for this process";
  const UINT cp = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(866);
  {
    platform::win::TextOutput buf(screen);
    EXPECT_TRUE(buf.Console());
    std::ostream out(&buf);
    out << "Мир ✓ " << std::flush;
    out << "\xD0" << std::flush;  // half of "Ж": nothing shown yet
    out << "\x96" << std::flush;
  }
  ::SetConsoleOutputCP(cp);
  wchar_t got[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, got, 7, COORD{0, 0}, &n));
  ::CloseHandle(screen);
  EXPECT_EQ(std::wstring(got, n), L"Мир ✓ Ж");
}

}  // namespace
