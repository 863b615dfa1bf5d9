/*
 * Wraps the POSIX file calls and turns a failing call's errno into a std::error_code; an empty
 * code means success. OpenFile hands out the descriptor that the handle functions take, and it
 * stays open until CloseFile. Opening, reading and writing start again when a signal interrupts
 * them. No state is kept between calls.
 */
#include "core/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace core::os {

namespace {

std::error_code Errno(int e) { return std::error_code(e, std::generic_category()); }

int Fd(FileHandle f) { return static_cast<int>(f); }

}  // namespace

std::error_code OpenFile(const std::filesystem::path& path, OpenMode mode, std::filesystem::perms bits,
                         FileHandle& out) {
  // Set by open itself, so a child started from another thread in that moment cannot inherit the
  // descriptor.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    // A regular file ignores O_NONBLOCK; a FIFO then opens at once instead of waiting for a writer.
    case OpenMode::ReadNoWait: flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY; break;
    case OpenMode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd;
  // The bits count only when the file is created, and the umask narrows them.
  do fd = ::open(path.c_str(), flags, static_cast<mode_t>(bits) & 07777);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno(errno);
  out = fd;
  return {};
}

// Unlike the bits given to OpenFile, these are not narrowed by the umask.
std::error_code SetFileBits(FileHandle f, std::filesystem::perms bits) {
  if (::fchmod(Fd(f), static_cast<mode_t>(bits) & 07777) != 0) return Errno(errno);
  return {};
}

// One successful read, which may be short; for a size above 0, success with got 0 means end of
// file.
std::error_code ReadSome(FileHandle f, char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    ssize_t n = ::read(Fd(f), buf, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return Errno(errno);
  }
}

std::error_code WriteAll(FileHandle f, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(Fd(f), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(errno);
    // A write that takes nothing would otherwise loop for ever.
    if (n == 0) return Errno(EIO);
    // After 4 of 10 bytes, the next round writes the remaining 6 from data + 4.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code FlushFile(FileHandle f) {
  if (::fsync(Fd(f)) == 0) return {};
  // EINVAL and ENOTSUP: this file system keeps no cache that could be flushed; nothing to wait for.
  const int e = errno;
  if (e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP) return {};
  return Errno(e);
}

std::error_code CloseFile(FileHandle f) {
  // Linux releases the descriptor even when close reports an error: never retried.
  if (::close(Fd(f)) != 0 && errno != EINTR) return Errno(errno);
  return {};
}

std::error_code IsRegularFile(FileHandle f, bool& regular) {
  struct stat st {};
  regular = false;
  if (::fstat(Fd(f), &st) != 0) return Errno(errno);
  regular = S_ISREG(st.st_mode);
  return {};
}

// An existing target is replaced atomically, even while open, so busy stays false here.
std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to, bool& busy) {
  busy = false;
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno(errno);
  return {};
}

}  // namespace core::os
