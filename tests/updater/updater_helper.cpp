// A small program the updater tests run in a separate process.
//
//   updater_helper apply <baseDir> <manifestURL>
//     EnsureCleanState, Check, Apply, then Check again; exits 0 only when the second check finds
//     the installation up to date. UPDATER_HELPER_KILL="progress:N" kills the process with
//     SIGKILL at the N-th progress report, "rename:N" just before its N-th rename.
//
//   updater_helper selfupdate <manifestURL> <progressLog>
//     Acts as a launcher installed beside itself: checks, applies the launcher update to its own
//     executable (start of the replacement script included), writes every progress report as one
//     line to progressLog, and "exited" just before it exits 0, so that the script can take over.
//
// The kill hooks live here only: the rename below interposes the C library's for this program
// (libstdc++'s filesystem calls resolve to it), so the updater itself carries no test seam.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/context.h"
#include "platform/paths.h"
#include "updater/updater.h"

namespace {

long gKillAtProgress = 0;
long gKillAtRename = 0;
long gProgress = 0;
long gRenames = 0;

void ReadKillHook() {
  const char* v = std::getenv("UPDATER_HELPER_KILL");
  if (!v) return;
  std::string s(v);
  if (s.rfind("progress:", 0) == 0) gKillAtProgress = std::atol(s.c_str() + 9);
  if (s.rfind("rename:", 0) == 0) gKillAtRename = std::atol(s.c_str() + 7);
}

void Die() { ::kill(::getpid(), SIGKILL); }

int Apply(const std::string& baseDir, const std::string& url) {
  updater::Updater u;
  u.BaseDir = baseDir;
  u.ManifestURL = url;
  u.VersionFile = "version.txt";
  u.ManifestFile = "manifest.local.json";
  u.LauncherManifestName = "launcher.exe";
  auto progress = [](const updater::Progress&) {
    if (gKillAtProgress && ++gProgress == gKillAtProgress) Die();
  };
  u.EnsureCleanState();
  auto ctx = core::Context::Background();
  auto res = u.Check(ctx, progress);
  if (!res) {
    std::fprintf(stderr, "check: %s\n", res.error().text().c_str());
    return 1;
  }
  if (auto st = u.Apply(ctx, *res, progress); !st) {
    std::fprintf(stderr, "apply: %s\n", st.error().text().c_str());
    return 1;
  }
  auto again = u.Check(ctx, nullptr);
  if (!again) {
    std::fprintf(stderr, "recheck: %s\n", again.error().text().c_str());
    return 1;
  }
  if (!again->UpToDate) {
    std::fprintf(stderr, "recheck: %zu files still differ\n", again->Changed.size());
    return 3;
  }
  return 0;
}

int SelfUpdate(const std::string& url, const std::string& logPath) {
  auto exe = platform::ExecutablePath();
  if (!exe) {
    std::fprintf(stderr, "%s\n", exe.error().text().c_str());
    return 1;
  }
  updater::Updater u;
  u.BaseDir = exe->parent_path();
  u.ManifestURL = url;
  u.VersionFile = "version.txt";
  u.ManifestFile = "manifest.local.json";
  u.SelfExePath = *exe;
  u.SelfExeName = exe->filename().string();
  u.LauncherManifestName = "launcher.exe";
  std::ofstream log(logPath, std::ios::trunc);
  auto progress = [&](const updater::Progress& p) {
    log << p.Stage << '|' << p.Message << '|' << p.CurrentFile << '|' << p.FilesDone << '|' << p.FilesTotal << '|'
        << p.BytesDone << '|' << p.BytesTotal << '\n';
    log.flush();
  };
  auto ctx = core::Context::Background().WithTimeout(std::chrono::seconds(30));
  auto res = u.Check(ctx, nullptr);
  if (!res) {
    std::fprintf(stderr, "check: %s\n", res.error().text().c_str());
    return 1;
  }
  if (!res->SelfUpdateEntry()) {
    std::fprintf(stderr, "no launcher update\n");
    return 2;
  }
  if (auto st = u.ApplySelfUpdate(ctx, res->SelfUpdateEntry(), progress); !st) {
    std::fprintf(stderr, "self-update: %s\n", st.error().text().c_str());
    return 1;
  }
  // The launcher closes half a second after starting the script; the last line tells a new
  // launcher started too early from one started after the old process ended.
  usleep(300 * 1000);
  log << "exited\n";
  log.flush();
  return 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  if (gKillAtRename && ++gRenames == gKillAtRename) Die();
  return real(from, to);
}

int main(int argc, char** argv) {
  ReadKillHook();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "apply" && argc == 4) return Apply(argv[2], argv[3]);
  if (mode == "selfupdate" && argc == 4) return SelfUpdate(argv[2], argv[3]);
  std::fprintf(stderr, "usage: updater_helper apply <baseDir> <manifestURL> | selfupdate <manifestURL> <log>\n");
  return 64;
}
