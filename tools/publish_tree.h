// The release as a static tree that any web server serves under the launcher's default URLs:
//
//   ROOT/launcher/v1/manifest          the manifest (no extension: the default update_url's path)
//   ROOT/launcher/v1/manifest.<x>      whatever publish wrote beside the manifest (its signature)
//   ROOT/launcher/v1/files/<path>      every release file, where the derived base URL finds it
//   ROOT/launcher/v1/news, servers     the feeds, when given
//   ROOT/launcher/images/<key>         the news pictures, when given
//
// Files are hard links to the release's files where the file system allows, copies elsewhere;
// each replaces its old version by a rename, so a server never hands out half a file. A release
// file's modification time is set from its digest (links share it): a web server's validators
// (ETag and Last-Modified, made of size and time) then change with the content, so that a cache
// in front never takes a changed file for the one it holds, even when a build gave both the same
// size and time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "updater/updater.h"

namespace publish {

struct TreeOptions {
  std::filesystem::path Root;     // --tree; empty: no tree
  std::filesystem::path News;     // --news FILE
  std::filesystem::path Servers;  // --servers FILE
  std::filesystem::path Images;   // --images DIR
};

// A release file: its published path and where it lies.
using ReleaseFiles = std::vector<std::pair<std::string, std::filesystem::path>>;

// Takes arg when it is one of the tree's options, reading its argument with value (false when
// there is none). False for any other option.
bool TakeTreeOption(const std::string& arg, const std::function<bool(std::string&)>& value, TreeOptions& t);

// The manifest's place in the tree rooted at root.
std::filesystem::path TreeManifestPath(const std::filesystem::path& root);

// Refuses, before anything is hashed or written, what would make a broken tree: a tree whose
// launcher/ folder overlaps the release folder or the pictures' folder, a feed that is not a
// JSON object with an "items" array, a pictures path that is not a folder.
core::Status CheckTree(const TreeOptions& t, const std::filesystem::path& releaseDir);

// First step, before the manifest is written: the release files (entries: their manifest rows, in
// the same order), the feeds and the pictures put in place, so that a server never offers a
// manifest whose files are not there yet.
core::Status PlaceTreeFiles(const TreeOptions& t, const ReleaseFiles& files,
                            const std::vector<updater::FileEntry>& entries);

// The modification time a file of that content (its SHA-256, hexadecimal) is given in the tree:
// a second between 1990 and 1998 taken from the digest.
std::filesystem::file_time_type ContentTime(std::string_view sha256);

// Last step, once the manifest and whatever lies beside it are written at manifestOut: copied
// into the tree (unless they were written there), then the files and pictures that this release
// no longer has are removed from the tree.
core::Status FinishTree(const TreeOptions& t, const std::filesystem::path& manifestOut, const ReleaseFiles& files);

}  // namespace publish
