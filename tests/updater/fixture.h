// Helpers shared by the updater tests: a manifest published on the test server, and running a
// program in a child process (digests and manifest rows: entries.h).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "entries.h"
#include "services/http_server.h"
#include "support/tempdir.h"
#include "updater/updater.h"
#include "updater/urls.h"

extern char** environ;

namespace updater_test {

constexpr const char* kManifestPath = "/launcher/v1/manifest";
constexpr const char* kFilesPrefix = "/launcher/v1/files/";

// A release on the test server: the manifest at kManifestPath and each file's content under
// kFilesPrefix + its path (percent-encoded the way the updater requests it).
struct Release {
  updater::Manifest Manifest;
  std::map<std::string, std::string> Content;  // manifest path -> bytes

  Release(std::string version, std::map<std::string, std::string> files) : Content(std::move(files)) {
    Manifest.Version = std::move(version);
    Manifest.Files.emplace();
    for (const auto& [p, c] : Content) Manifest.Files->push_back(Entry(p, c));
  }
  void Serve(testing_support::HttpServer& srv) const {
    srv.SetBody(kManifestPath, updater::EncodeManifest(Manifest), "application/json");
    for (const auto& [p, c] : Content) {
      auto url = updater::JoinUrl(srv.URL(kFilesPrefix), p);
      std::string path = url ? url->substr(srv.BaseURL().size()) : std::string(kFilesPrefix) + p;
      srv.SetBody(path, c);
    }
  }
  // Installs this release in dir as a finished update would leave it.
  void Install(const std::filesystem::path& dir) const {
    for (const auto& [p, c] : Content) {
      auto t = dir / p;
      std::filesystem::create_directories(t.parent_path());
      (void)core::WriteFile(t, c, std::filesystem::perms(0644));
    }
    (void)updater::SaveLocalManifest(dir / "manifest.local.json", Manifest);
    (void)updater::SaveLocalVersion(dir / "version.txt", Manifest.Version);
  }
};

inline updater::Updater MakeUpdater(const std::filesystem::path& base, const testing_support::HttpServer& srv) {
  updater::Updater u;
  u.BaseDir = base;
  u.ManifestURL = srv.URL(kManifestPath);
  u.VersionFile = "version.txt";
  u.ManifestFile = "manifest.local.json";
  u.LauncherManifestName = "launcher.exe";
  return u;
}

// The updater helper copied to exe (its directory made) and runnable: it stands in for the
// launcher, whose self-update replaces it.
inline std::filesystem::path InstallLauncher(const std::filesystem::path& exe) {
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file(UPDATER_HELPER, exe);
  std::filesystem::permissions(exe, std::filesystem::perms(0755));
  return exe;
}

struct RunResult {
  bool Exited = false;
  int Code = -1;     // exit status when exited
  int Signal = 0;    // the signal that ended it otherwise
  bool TimedOut = false;
  std::string Err;   // standard error
};

// Runs program with args and extra environment entries ("NAME=value") in cwd (empty: this
// process's); standard output and error go to a file read back into err. The child is killed
// after the timeout.
inline RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::filesystem::path& cwd = {}) {
  RunResult rr;
  char errName[] = "/tmp/updater-test-stderr-XXXXXX";
  int errFd = mkstemp(errName);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) {
    auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(envStore, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    envStore.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(errFd);
  if (rc != 0) {
    rr.Err = "posix_spawn failed";
    unlink(errName);
    return rr;
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      rr.TimedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) {
    rr.Exited = true;
    rr.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    rr.Signal = WTERMSIG(status);
  }
  rr.Err = core::ReadFile(errName).value_or("");
  unlink(errName);
  return rr;
}

// A tmpfs of the given size mounted for the test: a real disk that fills up.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::filesystem::create_directories(at_);
    std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, opts.c_str()) != 0) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& Error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

// Every file under dir whose name ends in ".new".
inline std::vector<std::string> NewFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().native().ends_with(".new")) out.push_back(e.path().lexically_relative(dir).string());
  return out;
}

}  // namespace updater_test

// The names the updater test files share, for `using namespace updater_test::names;`.
namespace updater_test::names {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::HttpServer;
using testing_support::TempDir;
using updater_test::kFilesPrefix;
using updater_test::kManifestPath;
using updater_test::MakeUpdater;
using updater_test::RandomBytes;
using updater_test::Release;
}  // namespace updater_test::names
