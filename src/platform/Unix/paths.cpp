/*
 * Asks the system on each call for the running program's path, the temporary directory and the
 * process id; nothing is cached.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform {

core::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail("readlink /proc/self/exe: " + ec.message());
  return p;
}

std::filesystem::path TempDir() {
  // An empty TMPDIR counts as unset.
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

long long CurrentProcessId() { return static_cast<long long>(getpid()); }

}  // namespace platform
