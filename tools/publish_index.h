// The block index that publish writes into the tree beside each large file
// (ROOT/launcher/v1/files/<path>.blocks), built in the same read as the file's digest, so that a
// launcher holding an older version fetches only the changed blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updater/updater.h"

namespace delta {
class IndexBuilder;
}

namespace publish {

// A file's index while the file is read; nothing for a file too small to be worth one.
class FileIndex {
 public:
  static std::unique_ptr<FileIndex> For(std::uint64_t fileSize);
  ~FileIndex();
  void Update(std::string_view piece);
  // Writes the index to dest (replaced by a rename) and gives the manifest's member for it.
  core::Result<updater::IndexRef> Write(const std::filesystem::path& dest);

 private:
  explicit FileIndex(std::uint64_t fileSize);
  std::unique_ptr<delta::IndexBuilder> b_;
};

// Where a release file's index goes in the tree rooted at root.
std::filesystem::path IndexPath(const std::filesystem::path& root, const std::string& rel);
// The published path of a release file's index (kept when the tree is pruned).
std::string IndexRel(const std::string& rel);

}  // namespace publish
