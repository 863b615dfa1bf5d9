// A small program the updater tests run in a separate process.
//
//   updater_helper apply <baseDir> <manifestURL>
//     Check, EnsureCleanState (keeping what this update continues), Apply, then Check again; exits 0 only when the second check finds
//     the installation up to date. The launcher's own file is baseDir/launcher.exe, hashed by
//     each check as a real launcher hashes itself.
//     UPDATER_HELPER_KILL="<kind>:N" kills the process with SIGKILL at a point of the run:
//       progress:N  at the N-th report that starts a stage or a file (pieces do not count)
//       rename:N    just before the N-th rename; renamed:N just after it
//       open:N      just before the N-th file under baseDir is opened
//       close:N     just before the N-th such file is closed
//       sync:N      just before the N-th flush to disk of a file or directory under baseDir
//       read:N      once N bytes of files under baseDir have been read (the read that reaches
//                   the N-th byte completes first)
//       write:N     once N bytes have been written to files under baseDir; the piece up to the
//                   N-th byte reaches the file first
//       digest:N    once N bytes have been hashed
//     UPDATER_HELPER_TALLY=FILE writes, once Apply has returned, one line "<kind> <total>" for
//     each kind, so that a test can place points over a whole run.
//
//   updater_helper selfupdate <manifestURL> <progressLog>
//     Acts as a launcher installed beside itself: checks, applies the launcher update to its own
//     executable (start of the replacement script included), writes every progress report as one
//     line to progressLog, and "exited" just before it exits 0, so that the script can take over.
//
// The kill hooks live here only: the C library's and the digest's entry points below stand in for
// the real ones in this program (the updater and libstdc++'s filesystem calls resolve to them),
// so the updater itself carries no test seam.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "core/context.h"
#include "platform/paths.h"
#include "updater/updater.h"

namespace {

enum Kind { KProgress, KRename, KRenamed, KOpen, KClose, KSync, KRead, KWrite, KDigest, KKinds };
constexpr const char* kKindNames[KKinds] = {"progress", "rename", "renamed", "open", "close",
                                            "sync",     "read",   "write",   "digest"};

int gKillKind = -1;
long long gKillAt = 0;
std::atomic<long long> gTally[KKinds];
std::string gBase;  // with a trailing slash; empty outside the apply mode
std::mutex gFilesMu;
std::set<int> gFiles;  // descriptors of open files under gBase

void ReadKillHook() {
  const char* v = std::getenv("UPDATER_HELPER_KILL");
  if (!v) return;
  std::string s(v);
  auto colon = s.find(':');
  for (int k = 0; k < KKinds && colon != std::string::npos; ++k)
    if (s.compare(0, colon, kKindNames[k]) == 0) {
      gKillKind = k;
      gKillAt = std::atoll(s.c_str() + colon + 1);
    }
}

void Die() { ::kill(::getpid(), SIGKILL); }

// Counts n more bytes of a kind. Returns how many of them may pass before the process dies when
// the kill point lies among them, else -1.
long long Bytes(Kind k, long long n) {
  long long before = gTally[k].fetch_add(n);
  if (k != gKillKind || before >= gKillAt || before + n < gKillAt) return -1;
  return gKillAt - before;
}
// Counts one event of a kind and dies when it is the kill point.
void Event(Kind k) {
  if (gTally[k].fetch_add(1) + 1 == gKillAt && k == gKillKind) Die();
}

bool UnderBase(const char* path) { return !gBase.empty() && path && std::string_view(path).starts_with(gBase); }
bool Tracked(int fd) {
  std::lock_guard lock(gFilesMu);
  return gFiles.contains(fd);
}
bool FdUnderBase(int fd) {
  char link[PATH_MAX + 1];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, PATH_MAX);
  if (n <= 0) return false;
  link[n] = '\0';
  return UnderBase(link) || std::string(link) + "/" == gBase;
}

template <class Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void WriteTally() {
  const char* path = std::getenv("UPDATER_HELPER_TALLY");
  if (!path) return;
  std::ofstream out(path, std::ios::trunc);
  for (int k = 0; k < KKinds; ++k) out << kKindNames[k] << ' ' << gTally[k].load() << '\n';
}

int Apply(const std::string& baseDir, const std::string& url) {
  updater::Updater u;
  u.BaseDir = baseDir;
  u.ManifestURL = url;
  u.VersionFile = "version.txt";
  u.ManifestFile = "manifest.local.json";
  u.LauncherManifestName = "launcher.exe";
  u.SelfExePath = std::filesystem::path(baseDir) / "launcher.exe";
  gBase = std::filesystem::path(baseDir).lexically_normal().string();
  if (!gBase.ends_with('/')) gBase += '/';
  std::string lastStart;
  auto progress = [&](const updater::Progress& p) {
    std::string start = p.Stage + '|' + p.CurrentFile + '|' + std::to_string(p.FilesDone);
    if (start != lastStart) Event(KProgress);
    lastStart = std::move(start);
  };
  auto ctx = core::Context::Background();
  auto res = u.Check(ctx, progress);
  if (!res) {
    std::fprintf(stderr, "check: %s\n", res.error().Text().c_str());
    return 1;
  }
  if (auto st = u.EnsureCleanState(res->Changed); !st) std::fprintf(stderr, "clean state: %s\n", st.error().Text().c_str());
  auto applied = u.Apply(ctx, *res, progress);
  WriteTally();
  gBase.clear();
  if (!applied) {
    std::fprintf(stderr, "apply: %s\n", applied.error().Text().c_str());
    return 1;
  }
  auto again = u.Check(ctx, nullptr);
  if (!again) {
    std::fprintf(stderr, "recheck: %s\n", again.error().Text().c_str());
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
    std::fprintf(stderr, "%s\n", exe.error().Text().c_str());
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
    std::fprintf(stderr, "check: %s\n", res.error().Text().c_str());
    return 1;
  }
  if (!res->SelfUpdateEntry()) {
    std::fprintf(stderr, "no launcher update\n");
    return 2;
  }
  if (auto st = u.ApplySelfUpdate(ctx, res->SelfUpdateEntry(), progress); !st) {
    std::fprintf(stderr, "self-update: %s\n", st.error().Text().c_str());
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

extern "C" {

int rename(const char* from, const char* to) {
  static auto real = Real<int (*)(const char*, const char*)>("rename");
  Event(KRename);
  int rc = real(from, to);
  Event(KRenamed);
  return rc;
}

// Files are opened, read, written and closed with the system calls themselves (directories are
// opened only to be flushed, and do not count).
int open(const char* path, int flags, ...) {
  static auto real = Real<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  if (!UnderBase(path) || (flags & O_DIRECTORY)) return real(path, flags, mode);
  Event(KOpen);
  int fd = real(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(gFilesMu);
    gFiles.insert(fd);
  }
  return fd;
}

int close(int fd) {
  static auto real = Real<int (*)(int)>("close");
  if (Tracked(fd)) {
    Event(KClose);
    std::lock_guard lock(gFilesMu);
    gFiles.erase(fd);
  }
  return real(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
  static auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  ssize_t got = real(fd, buf, n);
  if (got > 0 && Tracked(fd) && Bytes(KRead, got) >= 0) Die();
  return got;
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  if (!Tracked(fd)) return real(fd, buf, n);
  long long allowed = Bytes(KWrite, static_cast<long long>(n));
  if (allowed < 0) return real(fd, buf, n);
  real(fd, buf, static_cast<size_t>(allowed));
  Die();
  return 0;
}

int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  if (FdUnderBase(fd)) Event(KSync);
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  if (FdUnderBase(fd)) Event(KSync);
  return real(fd);
}

// OpenSSL's, as the SHA-256 of downloads and of the launcher's own file reaches it.
int EVP_DigestUpdate(void* ctx, const void* data, size_t n) {
  static auto real = Real<int (*)(void*, const void*, size_t)>("EVP_DigestUpdate");
  if (!gBase.empty() && Bytes(KDigest, static_cast<long long>(n)) >= 0) Die();
  return real(ctx, data, n);
}

}  // extern "C"

int main(int argc, char** argv) {
  ReadKillHook();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "apply" && argc == 4) return Apply(argv[2], argv[3]);
  if (mode == "selfupdate" && argc == 4) return SelfUpdate(argv[2], argv[3]);
  std::fprintf(stderr, "usage: updater_helper apply <baseDir> <manifestURL> | selfupdate <manifestURL> <log>\n");
  return 64;
}
