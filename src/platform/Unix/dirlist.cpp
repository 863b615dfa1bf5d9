/*
 * Lists a directory's entries with their kinds, in the order the system returns them and without
 * "." and "..". The kind comes from the listing itself where possible, and from a separate lookup
 * otherwise.
 */
#include "platform/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "core/path.h"

namespace platform {

namespace {

// Gives the same kinds as the d_type switch below, for entries whose listing lacks one.
EntryKind KindOfMode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::File;
  if (S_ISDIR(m)) return EntryKind::Directory;
  if (S_ISLNK(m)) return EntryKind::Symlink;
  return EntryKind::Other;
}

}  // namespace

core::Result<std::vector<DirEntry>> ListDirectory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::Failf("open directory %s: %s", core::PathToUTF8(dir), std::strerror(errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno before each call lets
    // the check after the loop tell them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_REG: kind = EntryKind::File; break;
      case DT_DIR: kind = EntryKind::Directory; break;
      case DT_LNK: kind = EntryKind::Symlink; break;
      case DT_UNKNOWN: {
        // Some file systems leave the kind out of the listing.
        struct stat st{};
        // Links are not followed, so a link is reported as Symlink here just as DT_LNK is.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // deleted since it was listed
          // Kept before closedir, which may change errno.
          int err = errno;
          ::closedir(d);
          return core::Failf("read directory %s: %s: %s", core::PathToUTF8(dir), std::string(name), std::strerror(err));
        }
        kind = KindOfMode(st.st_mode);
        break;
      }
      default: kind = EntryKind::Other; break;
    }
    out.push_back({std::string(name), kind});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Failf("read directory %s: %s", core::PathToUTF8(dir), std::strerror(err));
  return out;
}

}  // namespace platform
