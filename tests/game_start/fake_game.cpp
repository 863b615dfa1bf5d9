// A stand-in for the game client. Into the directory named by FAKE_GAME_RECORD it writes:
//   args  every argument, each followed by a NUL byte
//   cwd   its working directory
//   fds   "<fd> <target>" for each descriptor it was started with
//   stdin what reading standard input gave ("eof" for an empty stream)
// (on Windows, in place of fds, "handles": "in|out|err <what>" for the three standard handles, and
// "probe": what the handle whose number FAKE_GAME_PROBE gives names in this process)
// then prints one line to standard output and one to standard error. With FAKE_GAME_WAIT set
// it waits (at most 10 s) for that file to appear before writing "done", so a test can see it
// still running after the launcher returned.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

static void Put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Waits for the file wait (when given), then reports "done".
static void Finish(const fs::path& dir, const fs::path::value_type* wait) {
  if (wait) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(wait) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Put(dir / "done.tmp", "done");
  fs::rename(dir / "done.tmp", dir / "done");
}

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <cstring>

static std::string U8(const std::wstring& w) {
  const fs::path p(w);
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// "nul" for the null device, else the file's full path, "none" without a handle.
static std::string Describe(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  if (::GetFileType(h) == FILE_TYPE_CHAR) return "nul";
  wchar_t buf[32768];
  DWORD n = ::GetFinalPathNameByHandleW(h, buf, 32768, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 32768) return "unnamed";
  std::wstring path(buf, n);
  if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
  return U8(path);
}

static void Print(DWORD which, const char* text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
}

int wmain(int argc, wchar_t** argv) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE),
               err = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::string handles = "in " + Describe(in) + "\nout " + Describe(out) + "\nerr " + Describe(err) + "\n";
  const wchar_t* rec = _wgetenv(L"FAKE_GAME_RECORD");
  if (!rec) return 2;
  fs::path dir(rec);
  std::string args;
  for (int i = 1; i < argc; ++i) args += U8(argv[i]) + '\0';
  Put(dir / "args", args);
  Put(dir / "cwd", U8(fs::current_path().native()));
  Put(dir / "handles", handles);
  if (const wchar_t* probe = _wgetenv(L"FAKE_GAME_PROBE")) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(probe, nullptr, 10)));
    DWORD flags = 0;
    Put(dir / "probe", ::GetHandleInformation(h, &flags) ? Describe(h) : "invalid");
  }
  char c;
  DWORD got = 0;
  const BOOL ok = ::ReadFile(in, &c, 1, &got, nullptr);
  Put(dir / "stdin", ok && got == 0 ? "eof" : ok ? "data" : "error");
  Print(STD_OUTPUT_HANDLE, "to stdout\n");
  Print(STD_ERROR_HANDLE, "to stderr\n");
  Finish(dir, _wgetenv(L"FAKE_GAME_WAIT"));
  return 0;
}
#else
#include <dirent.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  // Descriptors first, before anything of our own is opened.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      std::error_code ec;
      auto target = fs::read_symlink(fs::path("/proc/self/fd") / e->d_name, ec);
      fds += std::string(e->d_name) + " " + target.string() + "\n";
    }
    closedir(d);
  }
  const char* rec = std::getenv("FAKE_GAME_RECORD");
  if (!rec) return 2;
  fs::path dir(rec);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + '\0';
  Put(dir / "args", args);
  Put(dir / "cwd", fs::current_path().string());
  Put(dir / "fds", fds);
  char c;
  ssize_t n = read(0, &c, 1);
  Put(dir / "stdin", n == 0 ? "eof" : n < 0 ? "error" : "data");
  std::printf("to stdout\n");
  std::fflush(stdout);
  std::fprintf(stderr, "to stderr\n");
  Finish(dir, std::getenv("FAKE_GAME_WAIT"));
  return 0;
}
#endif
