#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/os.h"

namespace core::os {

namespace {

// Opens path with flags, flushes it and closes it.
std::error_code SyncOpened(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const std::error_code ec = FlushFile(fd);
  ::close(fd);
  return ec;
}

}  // namespace

// Linux flushes a file's data through any descriptor of it, a read-only one included.
std::error_code SyncPath(const std::filesystem::path& path) { return SyncOpened(path, O_RDONLY); }

std::error_code SyncDirectory(const std::filesystem::path& dir) {
  return SyncOpened(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace core::os
