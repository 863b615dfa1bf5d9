#include "platform/filesync.h"

#include "core/path.h"
#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {

namespace {

// "op path: reason", as core's file errors read (core itself builds on this library).
core::Error Failure(const char* op, const std::filesystem::path& path, int e) {
  return core::Error(std::string(op) + " " + core::PathToUTF8(path) + ": " + std::generic_category().message(e));
}

// Opens path with flags, flushes it and closes it.
core::Status SyncOpened(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return core::Fail(Failure("sync", path, errno));
  const std::error_code ec = FlushFile(fd);
  ::close(fd);
  if (ec) return core::Fail(Failure("sync", path, ec.value()));
  return {};
}

}  // namespace

// Linux flushes a file's data through any descriptor of it, a read-only one included.
core::Status SyncPath(const std::filesystem::path& path) { return SyncOpened(path, O_RDONLY); }

core::Status SyncDirectory(const std::filesystem::path& dir) {
  return SyncOpened(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace platform
