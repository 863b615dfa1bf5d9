// The installation's locks on Unix: flock on a file, and the window's claim as a flock on a file
// of its own plus a FIFO beside it through which later starts ask the owner to raise its window.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/format.h"
#include "core/fs.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::error_code Errno(int e = errno) { return std::error_code(e, std::generic_category()); }

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The lock file, opened without following a link planted under its name.
core::Result<int> OpenLockFile(const fs::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(core::PathError("open", path, Errno()));
  return fd;
}

// One try: the locked descriptor, or nothing while another holder has it. A file that its holder
// removed while this one was opening it locks nothing any more: the name is opened again.
core::Result<std::optional<int>> TryLockFile(const fs::path& path) {
  for (;;) {
    auto fd = OpenLockFile(path);
    if (!fd) return core::Fail(fd.error());
    int r;
    do r = ::flock(*fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int e = errno;
      CloseFd(*fd);
      if (e == EWOULDBLOCK) return std::optional<int>();
      return core::Fail(core::PathError("lock", path, Errno(e)));
    }
    struct stat held{}, named{};
    if (::fstat(*fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return std::optional<int>(*fd);
    CloseFd(*fd);
  }
}

// Removed while still locked, so that no later holder's file is removed.
void UnlockFile(int fd, const fs::path& path) {
  if (fd < 0) return;
  ::unlink(path.c_str());
  CloseFd(fd);
}

// The window's lock and the FIFO the later starts write to.
const char* const kWindowLockName = ".launcher-window.lock";
const char* const kWindowFifoName = ".launcher-window.fifo";

class UnixWindowClaim final : public WindowClaim {
 public:
  UnixWindowClaim(int lockFd, fs::path lockPath, int fifoFd, int stopRead, int stopWrite, fs::path fifo)
      : lockFd_(lockFd), fifoFd_(fifoFd), stopRead_(stopRead), stopWrite_(stopWrite), lockPath_(std::move(lockPath)),
        fifo_(std::move(fifo)) {
    thread_ = std::thread([this] { Listen(); });
  }
  ~UnixWindowClaim() override {
    char b = 'q';
    while (::write(stopWrite_, &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    // Removed while the lock is still held, so that no later owner's FIFO is removed.
    ::unlink(fifo_.c_str());
    for (int fd : {fifoFd_, stopRead_, stopWrite_}) CloseFd(fd);
    UnlockFile(lockFd_, lockPath_);
  }

 private:
  void Listen() {
    pollfd fds[2] = {{fifoFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // Any number of asks waiting count as one.
      char buf[64];
      bool asked = false;
      for (ssize_t got; (got = ::read(fifoFd_, buf, sizeof buf)) > 0;) asked = true;
      if (!asked) continue;
      Raised();
    }
  }

  int lockFd_, fifoFd_, stopRead_, stopWrite_;
  fs::path lockPath_, fifo_;
  std::thread thread_;
};

// Writes one byte into the owner's FIFO. The owner takes its lock before it makes the FIFO, so a
// start that finds the lock taken may have to wait a moment for it.
core::Status AskOwner(const fs::path& fifo) {
  return ReachOwner([&](bool last) -> std::optional<core::Status> {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st{};
      if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        CloseFd(fd);
        return core::Failf("ask the running launcher: %s is not a FIFO", core::PathToUTF8(fifo));
      }
      char b = 'r';
      ssize_t n;
      do n = ::write(fd, &b, 1);
      while (n < 0 && errno == EINTR);
      const int e = errno;
      CloseFd(fd);
      // A full FIFO already holds asks that the owner has yet to read.
      if (n == 1 || (n < 0 && e == EAGAIN)) return core::Ok();
      return core::Fail(core::PathError("write", fifo, Errno(e)));
    }
    // ENOENT: not made yet; ENXIO: made but not open yet.
    if ((errno != ENOENT && errno != ENXIO) || last)
      return core::Fail(core::Error::Wrap("ask the running launcher", core::PathError("open", fifo, Errno())));
    return std::nullopt;
  });
}

}  // namespace

core::Result<std::optional<FileHandle>> FileLock::TryOnce(const fs::path& path) {
  auto fd = TryLockFile(path);
  if (!fd) return core::Fail(fd.error());
  if (!*fd) return std::optional<FileHandle>();
  return std::optional<FileHandle>(**fd);
}

void FileLock::Unlock(FileHandle h, const fs::path& path) { UnlockFile(static_cast<int>(h), path); }

core::Result<WindowClaimResult> ClaimWindow(const fs::path& baseDir) {
  const fs::path lockPath = baseDir / kWindowLockName;
  const fs::path fifo = baseDir / kWindowFifoName;
  auto locked = TryLockFile(lockPath);
  if (!locked) return core::Fail(locked.error());
  if (!*locked) {
    WindowClaimResult r;
    if (auto st = AskOwner(fifo); !st) r.RaiseError = st.error();
    return r;
  }
  const int lockFd = **locked;
  // A FIFO (or anything else) under the name is left from an owner that ended: made afresh, with
  // no access for other users.
  ::unlink(fifo.c_str());
  auto fail = [&](const char* op, int e) {
    UnlockFile(lockFd, lockPath);
    return core::Fail(core::PathError(op, fifo, Errno(e)));
  };
  if (::mkfifo(fifo.c_str(), 0600) != 0) return fail("mkfifo", errno);
  // Open for reading and writing: never blocks, and the FIFO never reports an end when the last
  // writer closes it.
  int fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fifoFd < 0) return fail("open", errno);
  if (struct stat st{}; ::fstat(fifoFd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    CloseFd(fifoFd);
    return fail("open", EEXIST);
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    CloseFd(fifoFd);
    return fail("pipe", errno);
  }
  WindowClaimResult r;
  r.Owner = std::make_unique<UnixWindowClaim>(lockFd, lockPath, fifoFd, stop[0], stop[1], fifo);
  return r;
}

}  // namespace platform
