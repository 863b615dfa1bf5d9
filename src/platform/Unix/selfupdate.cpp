#include "platform/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fs.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Field 22 of /proc/self/stat, the process's start time in clock ticks since boot; empty when it
// cannot be read (the script then waits for the process id alone).
std::string OwnStartTime() {
  auto stat = core::ReadFile("/proc/self/stat");
  if (!stat) return {};
  // The command name in parentheses may hold anything; the fields after its last ")" do not.
  auto close = stat->rfind(") ");
  if (close == std::string::npos) return {};
  std::size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = stat->find(' ', pos);
    if (pos == std::string::npos) return {};
    ++pos;
  }
  auto end = stat->find(' ', pos);
  if (end == std::string::npos) return {};
  return stat->substr(pos, end - pos);
}

}  // namespace

SelfUpdateHelper NativeSelfUpdateHelper() { return {"morvenhal-launcher-selfupdate.sh", false}; }

core::Result<fs::path> WriteSelfUpdateScript(const std::string& scriptName, std::string_view text) {
  // mkdtemp makes a directory that did not exist before, owned by us with mode 0700, so that no
  // other user can have planted, can replace or can read anything in it.
  std::string dir = (TempDir() / "morvenhal-launcher-XXXXXX").string();
  if (!mkdtemp(dir.data())) return core::Fail(core::PathError("mkdtemp", dir, core::LastErrno()));
  fs::path script = fs::path(dir) / scriptName;
  auto fail = [&](std::string_view op) -> core::Result<fs::path> {
    auto ec = core::LastErrno();
    ::unlink(script.c_str());
    ::rmdir(dir.c_str());
    return core::Fail(core::PathError(op, script, ec));
  };
  int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("open");
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      auto saved = errno;
      ::close(fd);
      errno = saved;
      return fail("write");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail("close");
  return script;
}

void RemoveSelfUpdateScript(const fs::path& script) {
  ::unlink(script.c_str());
  ::rmdir(script.parent_path().c_str());
}

core::Status StartSelfUpdateHelper(const fs::path& script, const fs::path& exe, const fs::path& newFile) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {script.string(), exe.string(), newFile.string(), std::to_string(CurrentProcessId()), OwnStartTime()};
  o.newSession = true;
  auto r = Spawn(o);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform
