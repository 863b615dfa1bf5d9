#include "platform/selfupdate.h"

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "core/fs.h"
#include "platform/Windows/error_text.h"
#include "platform/Windows/process_win32.h"
#include "platform/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::error_code LastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

// The system folder (C:\Windows\System32): the helper's interpreter and its pause come from there.
core::Result<fs::path> SystemDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  if (n >= buf.size()) {  // too small: n is the size needed
    buf.resize(n);
    n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  }
  if (n == 0 || n >= buf.size()) return core::Fail("system directory: " + WindowsErrorText(::GetLastError()));
  buf.resize(n);
  return fs::path(std::move(buf));
}

// An access list that admits the current user alone and keeps out whatever the parent directory
// would pass on: "D:P(A;OICI;FA;;;<user's SID>)".
std::wstring OwnerOnlySddl() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring sddl;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return sddl;
}

core::Result<fs::path> MakePrivateDirectory(const fs::path& parent) {
  const std::wstring sddl = OwnerOnlySddl();
  if (sddl.empty()) return core::Fail("private directory: current user: " + WindowsErrorText(::GetLastError()));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return core::Fail("private directory: access list: " + WindowsErrorText(::GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::random_device rd;
  core::Result<fs::path> res = core::Fail("private directory: no free name");
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "morvenhal-launcher-%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    const fs::path dir = parent / name;
    // Fails when anything already has the name, so nobody can have prepared it for us.
    if (::CreateDirectoryW(dir.c_str(), &sa)) {
      res = dir;
      break;
    }
    const auto ec = LastError();
    if (ec.value() != ERROR_ALREADY_EXISTS) {
      res = core::Fail(core::PathError("mkdir", dir, ec));
      break;
    }
  }
  ::LocalFree(sd);
  return res;
}

}  // namespace

SelfUpdateHelper NativeSelfUpdateHelper() { return {"morvenhal-launcher-selfupdate.bat", true}; }

core::Result<fs::path> MakePrivateTempDirectory() { return MakePrivateDirectory(TempDir()); }

core::Status StartSelfUpdateHelper(const fs::path& script, const fs::path& exe, const fs::path& newFile) {
  auto sys = SystemDirectory();
  if (!sys) return std::unexpected(sys.error());

  win::ProcessStart s;
  // The system's own interpreter, not whatever cmd.exe sits in the launcher's directory.
  s.Application = *sys / L"cmd.exe";
  // cmd expands %NAME% everywhere on its command line (inside quotes too) and reads &, ^ and ( )
  // outside quotes; a path written into the line would be taken apart by those rules. The paths
  // are therefore variables of the child's environment, named by the line and expanded by cmd
  // once: what a variable holds is not expanded or parsed again, and the quotes keep & and ^
  // literal. /s: the outer quotes are removed and the rest is run as it stands; /v:off: no !
  // expansion; /e:on: command extensions, which the script needs, whatever the registry says;
  // /d: no AutoRun command of the registry runs first.
  s.CommandLine =
      L"cmd.exe /d /e:on /v:off /s /c \"\"%MORVENHAL_UPDATE_SCRIPT%\" \"%MORVENHAL_UPDATE_SELF%\" "
      L"\"%MORVENHAL_UPDATE_NEW%\" \"%MORVENHAL_UPDATE_SYSTEM%\"\"";
  s.Environment = {{L"MORVENHAL_UPDATE_SCRIPT", script.native()},
                   {L"MORVENHAL_UPDATE_SELF", exe.native()},
                   {L"MORVENHAL_UPDATE_NEW", newFile.native()},
                   {L"MORVENHAL_UPDATE_SYSTEM", sys->native()}};
  // Hidden, in a process group of its own, with a console of its own that has no window (the
  // console programs it runs show none either); it runs on after the launcher has ended.
  s.HideWindow = true;
  s.CreationFlags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  auto r = win::StartProcess(s);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform
