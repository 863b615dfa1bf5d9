#include "platform/selfupdate.h"

#include <unistd.h>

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

core::Result<fs::path> MakePrivateTempDirectory() {
  // mkdtemp makes a directory that did not exist before, owned by us with mode 0700, so that no
  // other user can have planted, can replace or can read anything in it.
  std::string dir = (TempDir() / "morvenhal-launcher-XXXXXX").native();
  if (!mkdtemp(dir.data())) return core::Fail(core::PathError("mkdtemp", dir, core::LastErrno()));
  return fs::path(dir);
}

core::Status StartSelfUpdateHelper(const fs::path& script, const fs::path& exe, const fs::path& newFile) {
  SpawnOptions o;
  o.Program = "/bin/sh";
  o.Args = {core::PathToUTF8(script), core::PathToUTF8(exe), core::PathToUTF8(newFile),
            std::to_string(CurrentProcessId()), OwnStartTime()};
  o.NewSession = true;
  auto r = Spawn(o);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace platform
