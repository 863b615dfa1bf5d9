// Process creation on Windows below Spawn: the child's environment and the start's failures. The
// game start itself (arguments, directory, standard handles, inherited handles) is tested through
// game_start with a stand-in game.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fs.h"
#include "platform/Windows/process_win32.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

fs::path SystemCmd() {
  wchar_t sys[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  return fs::path(std::wstring(sys, n)) / L"cmd.exe";
}

// Waits until the file has the content the child writes last.
std::string WaitForOutput(const fs::path& p, std::string_view end) {
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    got = core::ReadFile(p).value_or("");
    if (got.find(end) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

TEST(ProcessWindows, ChildEnvironmentSetsAndReplacesVariables) {
  TempDir d("process-win");
  ::SetEnvironmentVariableW(L"MORVENHAL_TEST_KEPT", L"kept");
  ::SetEnvironmentVariableW(L"MORVENHAL_TEST_REPLACED", L"old");
  platform::win::ProcessStart s;
  s.Application = SystemCmd();
  s.CommandLine = L"cmd.exe /d /c set MORVENHAL_TEST_& echo end";
  s.OutputFile = d / "out.txt";
  // Names are matched without regard to case, as the system does.
  s.Environment = {{L"morvenhal_test_replaced", L"new"}, {L"MORVENHAL_TEST_ADDED", L"R&D 100% Ж"}};
  auto r = platform::win::StartProcess(s);
  ::SetEnvironmentVariableW(L"MORVENHAL_TEST_KEPT", nullptr);
  ::SetEnvironmentVariableW(L"MORVENHAL_TEST_REPLACED", nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GT(r->Pid, 0);
  EXPECT_FALSE(r->OutputError);
  const std::string out = WaitForOutput(d / "out.txt", "end");
  EXPECT_NE(out.find("MORVENHAL_TEST_KEPT=kept"), std::string::npos) << out;
  EXPECT_NE(out.find("morvenhal_test_replaced=new"), std::string::npos) << out;
  EXPECT_EQ(out.find("=old"), std::string::npos) << out;
  // cmd writes in the console's code page: the ASCII part is what can be compared everywhere.
  EXPECT_NE(out.find("MORVENHAL_TEST_ADDED=R&D 100% "), std::string::npos) << out;
}

TEST(ProcessWindows, FailedStartsNameTheProgram) {
  TempDir d("process-win");
  struct Case {
    const char* Name;
    fs::path Program;
  } cases[] = {
      {"missing", d / "missing.exe"},
      {"directory", d.Path()},
      {"not a program", d.Write("fake.exe", "MZ not really")},
  };
  for (const auto& c : cases) {
    auto r = platform::Spawn({.Program = c.Program, .Args = {"x"}, .WorkingDir = {}, .OutputFile = {}});
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Text().rfind("start " + core::PathToUTF8(c.Program) + ": ", 0), 0u) << r.error().Text();
  }
}

TEST(ProcessWindows, RelativeProgramIsOursNotTheWorkingDirectorys) {
  // The working directory changes for the child only; the program is found from ours.
  TempDir d("process-win");
  fs::create_directories(d / "work");
  const fs::path before = fs::current_path();
  fs::current_path(d.Path());
  fs::copy_file(SystemCmd(), d / "tool.exe");
  auto r = platform::Spawn(
      {.Program = "tool.exe", .Args = {"/d", "/c", "cd"}, .WorkingDir = d / "work", .OutputFile = d / "cwd.txt"});
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string out = WaitForOutput(d / "cwd.txt", "\n");
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(core::PathFromUTF8(out.substr(0, out.find_first_of("\r\n"))), d / "work", ec)) << out;
}

}  // namespace

// A launcher run inside a job (a game store's, a terminal's) that is killed with its job: the game
// and the self-update helper leave the job where the job lets them, and still start where it
// does not. The test process puts itself into the job (without kill-on-close, so that it lives on).
TEST(ProcessWindows, StartedProgramsLeaveTheLaunchersJobWhereAllowed) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  if (!::AssignProcessToJobObject(job, ::GetCurrentProcess()))
    GTEST_SKIP() << "this process cannot be put into a job here (error " << ::GetLastError() << ")";
  struct Case {
    const char* Name;
    DWORD Limits;
    bool InJob;
  } cases[] = {
      {"breakaway refused", 0, true},
      {"breakaway allowed", JOB_OBJECT_LIMIT_BREAKAWAY_OK, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Wine (8.0) keeps every child in its parent's job, whatever the flags: only Windows shows it.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!c.InJob && ntdll && ::GetProcAddress(ntdll, "wine_get_version"))
      GTEST_SKIP() << "Wine does not let a child leave its parent's job";
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = c.Limits;
    ASSERT_TRUE(::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    platform::SpawnOptions o;
    o.Program = SystemCmd();
    o.Args = {"/d", "/c", "ping -n 30 127.0.0.1 >nul"};
    o.HideWindow = true;
    auto r = platform::Spawn(o);
    ASSERT_TRUE(r) << r.error().Text();
    HANDLE child = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                                 static_cast<DWORD>(r->Pid));
    ASSERT_NE(child, nullptr);
    BOOL in = !c.InJob;
    EXPECT_TRUE(::IsProcessInJob(child, job, &in)) << "error " << ::GetLastError();
    EXPECT_EQ(in != FALSE, c.InJob);
    ::TerminateProcess(child, 0);
    ::CloseHandle(child);
  }
  ::CloseHandle(job);
}
