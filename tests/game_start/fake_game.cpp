// A stand-in for the game client. Into the directory named by FAKE_GAME_RECORD it writes:
//   args  every argument, each followed by a NUL byte
//   cwd   its working directory
//   fds   "<fd> <target>" for each descriptor it was started with
//   stdin what reading standard input gave ("eof" for an empty stream)
// then prints one line to standard output and one to standard error. With FAKE_GAME_WAIT set
// it waits (at most 10 s) for that file to appear before writing "done", so a test can see it
// still running after the launcher returned.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

static void Put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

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
  if (const char* wait = std::getenv("FAKE_GAME_WAIT")) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(wait) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Put(dir / "done.tmp", "done");
  fs::rename(dir / "done.tmp", dir / "done");
  return 0;
}
