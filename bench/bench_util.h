// Child processes and updaters for the benchmarks (Linux).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/updater.h"

extern char** environ;

namespace bench {

struct Outcome {
  double Seconds = 0;
  long MaxRssKiB = 0;
  double CpuSeconds = 0;  // user and system time of the child
  int Status = -1;        // exit code, 128 + signal, -1 when it could not start
};

// Starts args[0] (looked up in PATH) with the rest, standard output thrown away and standard error
// to errFile when one is given, and waits: wall time, the child's peak resident memory and CPU.
inline Outcome Spawn(const std::vector<std::string>& args, const std::filesystem::path& errFile = {}) {
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!errFile.empty()) posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Outcome o;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return o;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  o.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.MaxRssKiB = ru.ru_maxrss;
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  o.CpuSeconds = sec(ru.ru_utime) + sec(ru.ru_stime);
  o.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// An updater of the installation at base for the manifest at url, with the usual file names.
inline updater::Updater MakeUpdater(const std::filesystem::path& base, const std::string& url) {
  updater::Updater u;
  u.BaseDir = base;
  u.ManifestURL = url;
  u.VersionFile = "version.txt";
  u.ManifestFile = "manifest.local.json";
  u.LauncherManifestName = "launcher.exe";
  return u;
}

}  // namespace bench
