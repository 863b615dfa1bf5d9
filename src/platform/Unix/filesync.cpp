#include "platform/filesync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {

namespace {

// EINVAL and ENOTSUP: this file system keeps no cache that could be flushed; nothing to wait for.
bool Unsupported(int e) { return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP; }

// "op path: reason", as core's file errors read (core itself builds on this library).
core::Error Failure(const char* op, const std::filesystem::path& path, int e) {
  return core::Error(std::string(op) + " " + path.string() + ": " + std::generic_category().message(e));
}

// Opens path with flags, flushes it and closes it.
core::Status SyncOpened(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return core::Fail(Failure("sync", path, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0 && !Unsupported(e)) return core::Fail(Failure("sync", path, e));
  return {};
}

}  // namespace

core::Status SyncFile(std::FILE* f, const std::filesystem::path& path) {
  if (std::fflush(f) != 0) return core::Fail(Failure("write", path, errno));
  if (::fsync(::fileno(f)) != 0 && !Unsupported(errno)) return core::Fail(Failure("sync", path, errno));
  return {};
}

// Linux flushes a file's data through any descriptor of it, a read-only one included.
core::Status SyncPath(const std::filesystem::path& path) { return SyncOpened(path, O_RDONLY); }

core::Status SyncDirectory(const std::filesystem::path& dir) {
  return SyncOpened(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace platform
