#include "updater/updater.h"

namespace updater {

std::int64_t TotalSize(const std::vector<FileEntry>& files) {
  std::int64_t n = 0;
  for (const auto& f : files) n += f.Size;
  return n;
}

}  // namespace updater
