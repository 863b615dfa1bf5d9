#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "core/fs.h"

extern char** environ;

namespace platform {

namespace {

std::string Reason(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

core::Result<SpawnResult> Spawn(const SpawnOptions& o) {
  SpawnResult res;
  std::optional<core::File> out;
  if (o.OutputFile) {
    // The launcher's own descriptor is close-on-exec; the child gets its copies through dup2.
    auto f = core::File::Create(*o.OutputFile);
    if (!f) res.OutputError = f.error();
    // With a standard stream closed in the launcher the file could land on 0, 1 or 2, where the
    // file actions below would close or clobber it before the copies are made.
    if (f && f->Native() <= 2) {
      const int moved = ::fcntl(static_cast<int>(f->Native()), F_DUPFD_CLOEXEC, 3);
      if (moved >= 0) *f = core::File::Adopt(moved, *o.OutputFile);
      else f = core::Fail(core::PathError("open", *o.OutputFile, core::LastErrno()));
      if (!f) res.OutputError = f.error();
    }
    if (f) out = std::move(*f);
  }
  const int outFd = out ? static_cast<int>(out->Native()) : -1;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Whatever other descriptor the process holds (sockets, log file) stays with the launcher.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o.WorkingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.WorkingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.NewSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  // The child changes directory before exec, so a relative program would be looked up from the
  // new directory; resolve it against ours first.
  std::error_code absEc;
  std::filesystem::path program = std::filesystem::absolute(o.Program, absEc);
  if (absEc) program = o.Program;

  std::vector<std::string> argvStore;
  argvStore.push_back(o.Program.native());
  for (const auto& a : o.Args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out.reset();
  if (rc != 0) return core::Fail("fork/exec " + core::PathToUTF8(o.Program) + ": " + Reason(rc));

  // Not waited for by the caller; a detached reaper collects the exit status so that no zombie
  // stays behind while the launcher runs on.
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child runs on and is reaped by init once the launcher exits.
  }
  res.Pid = pid;
  return res;
}

}  // namespace platform
