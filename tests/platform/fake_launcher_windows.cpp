// A stand-in for the launcher in the self-update tests. "--hold <ms>": runs that long and does
// nothing else (the old launcher, still running). Without arguments (the restarted launcher): writes
// its own path to started.txt beside it.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--hold") == 0) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  wchar_t self[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) return 2;
  std::wstring dir(self, n);
  dir.resize(dir.rfind(L'\\') + 1);
  char utf8[4 * 32768];
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr);
  // Written under another name first, so that a reader never sees half of it.
  const std::wstring tmp = dir + L"started.tmp";
  HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  ::WriteFile(f, utf8, static_cast<DWORD>(len), &written, nullptr);
  ::CloseHandle(f);
  return ::MoveFileExW(tmp.c_str(), (dir + L"started.txt").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
