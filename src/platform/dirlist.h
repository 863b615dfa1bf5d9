// One directory's listing, names and kinds only, as the system's own listing call gives them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

enum class EntryKind { File, Directory, Symlink, Other };

struct DirEntry {
  std::string Name;  // the entry's own name, no directory part
  EntryKind Kind;    // links are reported as links, never followed
};

// The entries of dir without "." and "..". Cheaper than std::filesystem's iterator for large
// trees: no path object per entry, and the kind comes with the listing wherever the file system
// gives it. A listing that fails part-way is an error, never a partial answer.
core::Result<std::vector<DirEntry>> ListDirectory(const std::filesystem::path& dir);

}  // namespace platform
