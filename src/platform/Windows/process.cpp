#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <system_error>

#include "core/fs.h"
#include "platform/Windows/error_text.h"
#include "platform/Windows/process_win32.h"

namespace platform {

namespace win {

namespace {

std::error_code LastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

// Closes a handle when it goes.
struct Handle {
  HANDLE H = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : H(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (H) ::CloseHandle(H);
  }
};

// Opened inheritable, for this one start: the child gets it through the handle list.
HANDLE OpenInheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring Name(const std::wstring& entry) {
  // "=C:=C:\dir" entries (drive directories) start with '=': the name runs to the second '='.
  auto eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

// Whether this process runs in a job that lets the processes it starts leave it. A launcher run
// inside a job that is killed when closed (a game store's, a terminal's) would otherwise take the
// game and the self-update helper with it.
bool JobAllowsBreakaway() {
  BOOL inJob = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) || !inJob) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr))
    return false;
  return (info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

bool LessNoCase(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

bool SameNoCase(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's environment with vars set, as a block sorted by name (as the system keeps it).
std::wstring EnvironmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& vars) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : vars) {
    std::erase_if(entries, [&](const std::wstring& e) { return SameNoCase(Name(e), name); });
    entries.push_back(name + L"=" + value);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return LessNoCase(Name(a), Name(b)); });
  std::wstring block;
  for (const auto& e : entries) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

core::Result<SpawnResult> StartProcess(const ProcessStart& s) {
  SpawnResult res;
  Handle out;
  if (s.OutputFile) {
    out.H = OpenInheritable(*s.OutputFile, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    if (out.H == INVALID_HANDLE_VALUE) {
      out.H = nullptr;
      res.OutputError = core::PathError("open", *s.OutputFile, LastError());
    }
  }
  Handle nul(OpenInheritable(L"NUL", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
  if (!nul.H) return core::Fail(core::PathError("open", L"NUL", LastError()));

  // Only the handles listed here reach the child, whatever else of ours is inheritable.
  HANDLE inherit[2] = {nul.H, out.H};
  const DWORD inheritCount = out.H ? 2 : 1;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrStore(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return core::Fail("start " + core::PathToUTF8(s.Application) + ": attribute list: " + WindowsErrorText(::GetLastError()));
  struct AttrsGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST A;
    ~AttrsGuard() { ::DeleteProcThreadAttributeList(A); }
  } attrsGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inheritCount * sizeof(HANDLE),
                                   nullptr, nullptr))
    return core::Fail("start " + core::PathToUTF8(s.Application) + ": handle list: " + WindowsErrorText(::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.H;
  si.StartupInfo.hStdOutput = out.H ? out.H : nul.H;
  si.StartupInfo.hStdError = out.H ? out.H : nul.H;
  if (s.HideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attrs;

  DWORD flags = s.CreationFlags | EXTENDED_STARTUPINFO_PRESENT;
  std::wstring env;
  if (!s.Environment.empty()) {
    env = EnvironmentBlock(s.Environment);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD createFlags) {
    // CreateProcessW may write into the command line.
    std::wstring cmd = s.CommandLine;
    return ::CreateProcessW(s.Application.c_str(), cmd.data(), nullptr, nullptr, TRUE, createFlags,
                            env.empty() ? nullptr : env.data(), s.WorkingDir.empty() ? nullptr : s.WorkingDir.c_str(),
                            &si.StartupInfo, &pi);
  };
  // The started program outlives the launcher, so it leaves the launcher's job where the job lets
  // it. A job inside another job that does not is refused with "access denied": then it stays.
  const bool breakaway = JobAllowsBreakaway();
  BOOL ok = create(breakaway ? flags | CREATE_BREAKAWAY_FROM_JOB : flags);
  if (!ok && breakaway && ::GetLastError() == ERROR_ACCESS_DENIED) ok = create(flags);
  if (!ok) return core::Fail("start " + core::PathToUTF8(s.Application) + ": " + WindowsErrorText(::GetLastError()));
  // Not waited for: the handles to the new process and its thread are of no further use.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  res.Pid = pi.dwProcessId;
  return res;
}

}  // namespace win

core::Result<SpawnResult> Spawn(const SpawnOptions& o) {
  win::ProcessStart s;
  // The working directory is changed for the child only: resolve a relative program against ours.
  std::error_code ec;
  s.Application = std::filesystem::absolute(o.Program, ec);
  if (ec) s.Application = o.Program;
  s.CommandLine = core::PathFromUTF8(BuildWindowsCommandLine(core::PathToUTF8(o.Program), o.Args)).native();
  s.WorkingDir = o.WorkingDir;
  s.OutputFile = o.OutputFile;
  s.HideWindow = o.HideWindow;
  if (o.NewSession) s.CreationFlags |= CREATE_NEW_PROCESS_GROUP;
  // A hidden console program gets a console of its own without a window, so that the console
  // programs it starts in turn show none either; DETACHED_PROCESS would leave them to open one.
  if (o.Detached) s.CreationFlags |= o.HideWindow ? CREATE_NO_WINDOW : DETACHED_PROCESS;
  return win::StartProcess(s);
}

}  // namespace platform
