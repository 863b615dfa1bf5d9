/*
 * Builds a large file's block index from the pieces its reader passes on, then writes it into the
 * tree and returns the size and digest for the manifest; For comes first, Update takes the pieces
 * in file order, and Write ends the run.
 */
#include "publish_index.h"

#include "core/fs.h"
#include "core/path.h"
#include "delta/delta.h"
#include "platform/sha256.h"
#include "publish_tree.h"

namespace publish {

namespace fs = std::filesystem;

std::unique_ptr<FileIndex> FileIndex::For(std::uint64_t fileSize) {
  // Null tells the caller to publish the file without an index.
  if (fileSize < static_cast<std::uint64_t>(delta::kMinIndexedSize)) return nullptr;
  return std::unique_ptr<FileIndex>(new FileIndex(fileSize));
}

FileIndex::FileIndex(std::uint64_t fileSize)
    : b_(std::make_unique<delta::IndexBuilder>(static_cast<std::int64_t>(fileSize))) {}
// Defined here because the header only forward-declares IndexBuilder, which unique_ptr must see
// complete to delete.
FileIndex::~FileIndex() = default;

void FileIndex::Update(std::string_view piece) { b_->Update(piece); }

core::Result<updater::IndexRef> FileIndex::Write(const fs::path& dest) {
  auto bytes = b_->Finish();
  if (!bytes) return std::unexpected(bytes.error());
  updater::IndexRef r;
  r.Size = static_cast<std::int64_t>(bytes->size());
  r.Head = static_cast<std::int64_t>(b_->Layout().HeadSize());
  platform::Sha256 h;
  // The digest covers only the first Head bytes, while Size counts the whole index.
  h.Update(std::string_view(*bytes).substr(0, static_cast<std::size_t>(r.Head)));
  r.SHA256 = h.FinishHex();
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return core::Fail(core::PathError("mkdir", dest.parent_path(), ec));
  const fs::perms served = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
  if (auto st = core::ReplaceFile(dest, *bytes, served); !st)
    return core::Wrap("write " + core::PathToUTF8(dest), st.error().Cause);
  return r;
}

std::string IndexRel(const std::string& rel) { return rel + ".blocks"; }

fs::path IndexPath(const fs::path& root, const std::string& rel) {
  // For "data/a.pak" this gives files/data/a.pak.blocks in the manifest's folder.
  return TreeManifestPath(root).parent_path() / "files" / core::PathFromUTF8(IndexRel(rel));
}

}  // namespace publish
