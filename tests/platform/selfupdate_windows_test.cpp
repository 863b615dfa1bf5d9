// The launcher's replacement on Windows: the batch helper run by cmd with installation folders
// whose names cmd would otherwise take apart.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/selfupdate.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

std::string ReadAll(const fs::path& p) { return core::ReadFile(p).value_or("<missing>"); }

using testing_support::WaitFor;

// The helper deleted its file and its private directory. Wine's cmd keeps the batch file open
// until it ends, so the file is only gone after the directory's removal was tried: an empty
// directory is left there (Windows' cmd reads a batch file line by line and holds no handle).
bool HelperGone(const fs::path& script) {
  std::error_code ec;
  if (fs::exists(script, ec)) return false;
  const fs::path dir = script.parent_path();
  return !fs::exists(dir, ec) || (UnderWine() && fs::is_empty(dir, ec));
}

// Variables of this process's environment (which the helper inherits), changed for one test.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::vector<std::pair<const wchar_t*, std::wstring>>& vars) {
    for (const auto& [name, value] : vars) {
      std::wstring old(32768, L'\0');
      DWORD n = ::GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
      saved_.push_back({name, n ? std::optional<std::wstring>(old.substr(0, n)) : std::nullopt});
      ::SetEnvironmentVariableW(name, value.c_str());
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

// The user's temporary directory for the helper.
struct TempDirVariable : ScopedVariables {
  explicit TempDirVariable(const fs::path& dir) : ScopedVariables({{L"TMP", dir.native()}, {L"TEMP", dir.native()}}) {}
};

// An installation with the stand-in launcher and a new version of it beside it (the same program
// with bytes appended, so that the two files differ and both run).
struct Installation {
  fs::path Exe, Next;
  std::string NextBytes;
  Installation(const fs::path& dir, const std::string& exeName) {
    fs::create_directories(dir);
    Exe = dir / core::PathFromUTF8(exeName);
    Next = Exe;
    Next += ".new";
    fs::copy_file(FAKE_LAUNCHER_PATH, Exe, fs::copy_options::overwrite_existing);
    NextBytes = ReadAll(FAKE_LAUNCHER_PATH) + "\nnew launcher build\n";
    EXPECT_TRUE(core::WriteFile(Next, NextBytes, fs::perms::owner_all));
  }
  fs::path Started() const { return Exe.parent_path() / "started.txt"; }
};

// Writes the helper as the updater does and starts it; the helper's path is returned.
fs::path StartHelper(const Installation& in, std::string_view text = updater::kWindowsSelfUpdateScript) {
  auto script = platform::WriteSelfUpdateScript(platform::NativeSelfUpdateHelper().ScriptName, text);
  EXPECT_TRUE(script) << script.error().Text();
  if (!script) return {};
  auto st = platform::StartSelfUpdateHelper(*script, in.Exe, in.Next);
  EXPECT_TRUE(st) << st.error().Text();
  return *script;
}

TEST(SelfUpdateWindows, ScriptIsPrivateAndFreshEveryTime) {
  auto helper = platform::NativeSelfUpdateHelper();
  EXPECT_TRUE(helper.WindowsBatch);
  EXPECT_EQ(helper.ScriptName, "morvenhal-launcher-selfupdate.bat");
  auto a = platform::WriteSelfUpdateScript(helper.ScriptName, "text a");
  auto b = platform::WriteSelfUpdateScript(helper.ScriptName, "text b");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->filename(), "morvenhal-launcher-selfupdate.bat");
  EXPECT_EQ(fs::weakly_canonical(a->parent_path().parent_path()), fs::weakly_canonical(platform::TempDir()));
  EXPECT_EQ(ReadAll(*a), "text a");
  EXPECT_EQ(ReadAll(*b), "text b");
  platform::RemoveSelfUpdateScript(*a);
  platform::RemoveSelfUpdateScript(*b);
  EXPECT_FALSE(fs::exists(a->parent_path()));
  EXPECT_FALSE(fs::exists(b->parent_path()));
}

// The whole replacement in the folder dir, with the old launcher still running at the start.
void ReplaceIn(const fs::path& dir) {
  Installation in(dir, "Morvenhal Launcher.exe");
  platform::SpawnOptions hold;
  hold.Program = in.Exe;
  hold.Args = {"--hold", "1500"};
  auto old = platform::Spawn(hold);
  ASSERT_TRUE(old) << old.error().Text();
  const fs::path script = StartHelper(in);
  ASSERT_FALSE(script.empty());

  ASSERT_TRUE(WaitFor([&] { return fs::exists(in.Started()); }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadAll(in.Started()), core::PathToUTF8(in.Exe));
  EXPECT_EQ(ReadAll(in.Exe), in.NextBytes);
  EXPECT_FALSE(fs::exists(in.Next));
  EXPECT_TRUE(WaitFor([&] { return HelperGone(script); }, std::chrono::seconds(10))) << core::PathToUTF8(script);
}

// Each folder name holds what cmd reads as syntax outside quotes (&, ^, parentheses, separators),
// expands with delayed expansion (!) or what needs more than the console code page (Cyrillic).
// The helper's own temporary folder is hard as well.
TEST(SelfUpdateWindows, ReplacesTheLauncherInHardFolders) {
  TempDir d("selfupdate-win");
  const fs::path tmp = d / core::PathFromUTF8("Temp R&D Ж!^");
  fs::create_directories(tmp);
  TempDirVariable tempVar(tmp);
  const char* folders[] = {
      "My Games\\Morvenhal Launcher", "R&D\\Game & Co", "Wow!Such!Game", "a^b ^^c",
      "Игры\\Морвенхал",             "(x86) [beta]; a,b=c",
  };
  int n = 0;
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    ReplaceIn(d / ("case" + std::to_string(n++)) / core::PathFromUTF8(folder));
  }
}

TEST(SelfUpdateWindows, ReplacesTheLauncherInAFolderWithPercent) {
  // Wine's cmd expands %...% once more inside the text that a variable or an argument held
  // (Windows does not), so such a folder cannot reach the helper whole under Wine.
  if (UnderWine()) GTEST_SKIP() << "Wine's cmd expands % again inside expanded text";
  TempDir d("selfupdate-win");
  ReplaceIn(d / core::PathFromUTF8("100%\\Game %PATH% 50%"));
}

TEST(SelfUpdateWindows, WaitsWhileTheLauncherIsLocked) {
  TempDir d("selfupdate-win");
  Installation in(d / "Morvenhal", "launcher.exe");
  // A running executable cannot be replaced; a handle without delete sharing has the same effect.
  HANDLE lock = ::CreateFileW(in.Exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const fs::path script = StartHelper(in);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(in.Started()));
  EXPECT_TRUE(fs::exists(in.Next));
  EXPECT_TRUE(fs::exists(script));
  ::CloseHandle(lock);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(in.Started()); }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadAll(in.Exe), in.NextBytes);
  EXPECT_TRUE(WaitFor([&] { return HelperGone(script); }, std::chrono::seconds(10)));
}

// A PATH without the system folder (a broken installer's doing) must not turn the helper's pause
// into a failing command that uses up every try at once: it still waits for the launcher. (Wine's
// cmd finds ping without PATH, so there this shows that the pause by its full path works.)
TEST(SelfUpdateWindows, WaitsWithADamagedPath) {
  TempDir d("selfupdate-win");
  Installation in(d / "Morvenhal", "launcher.exe");
  HANDLE lock = ::CreateFileW(in.Exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  fs::path script;
  {
    ScopedVariables path({{L"PATH", (d / "nothing here").native()}});
    script = StartHelper(in);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_TRUE(fs::exists(script)) << "the helper gave up at once";
  EXPECT_TRUE(fs::exists(in.Next));
  ::CloseHandle(lock);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(in.Started()); }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadAll(in.Exe), in.NextBytes);
  EXPECT_TRUE(WaitFor([&] { return HelperGone(script); }, std::chrono::seconds(10)));
}

TEST(SelfUpdateWindows, GivesUpWithoutStartingAnything) {
  // The helper with its two minutes shortened to two tries.
  std::string text(updater::kWindowsSelfUpdateScript);
  const auto at = text.find("GEQ 120");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 7, "GEQ 2");
  TempDir d("selfupdate-win");
  Installation in(d / "Morvenhal", "launcher.exe");
  const std::string oldBytes = ReadAll(in.Exe);
  HANDLE lock = ::CreateFileW(in.Exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const fs::path script = StartHelper(in, text);
  EXPECT_TRUE(WaitFor([&] { return HelperGone(script); }, std::chrono::seconds(30)));
  ::CloseHandle(lock);
  EXPECT_FALSE(fs::exists(in.Started()));
  EXPECT_EQ(ReadAll(in.Exe), oldBytes);
  EXPECT_EQ(ReadAll(in.Next), in.NextBytes);
}

// A release served to both systems carries both launchers: this one looks for its own name and
// takes only a Windows x86-64 program (the stand-in launcher is one, built by the same compiler).
TEST(SelfUpdateWindows, TakesOnlyItsOwnLauncher) {
  EXPECT_STREQ(updater::LauncherEntryName(updater::NativeLauncherSystem()), "launcher.exe");
  std::string head = ReadAll(FAKE_LAUNCHER_PATH).substr(0, updater::kLauncherHeadSize);
  EXPECT_TRUE(updater::CheckLauncherImage(head, updater::NativeLauncherSystem()));
  std::string elf = "\x7F" "ELF";
  elf += std::string("\x02\x01\x01", 3) + std::string(11, '\0') + std::string("\x02\x00\x3E\x00", 4);
  elf.resize(64, '\0');
  auto st = updater::CheckLauncherImage(elf, updater::NativeLauncherSystem());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not a Windows x86-64 program (PE image)");
}

}  // namespace
