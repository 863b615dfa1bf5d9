#include "publish_tree.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <iostream>
#include <set>
#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kServed = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read;
// Prefix of the name a file has between its link or copy and its rename into place; a leftover
// of an interrupted run is removed with the files the release does not list.
constexpr std::string_view kPlacing = ".~publish-";

fs::path Published(const fs::path& root) { return root / "launcher" / "v1"; }
fs::path FilesDir(const fs::path& root) { return Published(root) / "files"; }
fs::path ImagesDir(const fs::path& root) { return root / "launcher" / "images"; }

// Whether a lies in b or is b (both absolute and clean).
bool Within(const fs::path& a, const fs::path& b) {
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

fs::path Absolute(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : abs;
}

struct Placed {
  int Linked = 0, Copied = 0, Unchanged = 0, Private = 0;
};

// Puts src at dest: a hard link where the file system allows, else a copy readable by everyone;
// either first under a temporary name in dest's folder, then renamed over dest.
// time: the file's modification time in the tree (on a link, the release file's too); none keeps
// the source's.
core::Status PlaceFile(const fs::path& src, const fs::path& dest, Placed& n,
                       std::optional<fs::file_time_type> time = std::nullopt) {
  std::error_code ec;
  if (time) {
    fs::last_write_time(src, *time, ec);
    if (ec) return core::Fail(core::PathError("set the time of", src, ec));
  }
  if (fs::equivalent(src, dest, ec)) {
    ++n.Unchanged;
    return {};
  }
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return core::Fail(core::PathError("mkdir", dest.parent_path(), ec));
  const fs::path tmp = dest.parent_path() / (std::string(kPlacing) + dest.filename().string());
  fs::remove(tmp, ec);
  fs::create_hard_link(src, tmp, ec);
  if (!ec) {
    ++n.Linked;
    // A link shares the release file's permission bits: a web server running as another user
    // cannot read a file that only its owner may read.
    if ((fs::status(src, ec).permissions() & fs::perms::others_read) == fs::perms::none) ++n.Private;
  } else {
    // Another file system, or one without hard links.
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(tmp, kServed, ec);
    if (!ec) fs::last_write_time(tmp, fs::last_write_time(src, ec), ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return core::Fail(core::PathError("copy " + core::PathToUTF8(src) + " to", tmp, ec));
    }
    ++n.Copied;
  }
  if (auto st = core::Rename(tmp, dest); !st) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return st;
  }
  return {};
}

// Regular files under dir by their generic path relative to it (links left out, as in releases).
core::Result<ReleaseFiles> ListFiles(const fs::path& dir) {
  ReleaseFiles files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
    files.emplace_back(it->path().lexically_relative(dir).generic_string(), it->path());
  }
  if (ec) return core::Fail(core::PathError("walk", dir, ec));
  std::sort(files.begin(), files.end());
  return files;
}

// Removes from dir every entry that is not a folder and not listed (by generic relative path),
// then the folders left empty. Gives the number of files removed.
core::Result<int> Prune(const fs::path& dir, const std::set<std::string>& keep) {
  std::vector<fs::path> stale, folders;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_symlink(sec) && it->is_directory(sec)) {
      folders.push_back(it->path());
      continue;
    }
    if (!keep.contains(it->path().lexically_relative(dir).generic_string())) stale.push_back(it->path());
  }
  if (ec) return core::Fail(core::PathError("walk", dir, ec));
  for (const auto& p : stale) {
    fs::remove(p, ec);
    if (ec) return core::Fail(core::PathError("remove", p, ec));
  }
  // Deepest first, so that a folder holding only empty folders goes too.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  for (const auto& d : folders)
    if (fs::is_empty(d, ec) && !ec) fs::remove(d, ec);
  return static_cast<int>(stale.size());
}

// A feed as the launcher reads it: one JSON object whose "items", when given, is an array.
core::Result<std::string> ReadFeed(const fs::path& file) {
  auto text = core::ReadFile(file);
  if (!text) return core::Fail(text.error());
  auto v = core::json::Parse(*text);
  if (!v) return core::Wrap("parse " + core::PathToUTF8(file), v.error());
  if (!v->is_object()) return core::Failf("parse %s: not a JSON object", core::PathToUTF8(file));
  const auto* items = v->get_object().if_contains("items");
  if (items && !items->is_null() && !items->is_array())
    return core::Failf("parse %s: \"items\" is not an array", core::PathToUTF8(file));
  return std::move(*text);
}

}  // namespace

bool TakeTreeOption(const std::string& arg, const std::function<bool(std::string&)>& value, TreeOptions& t) {
  fs::path* dst = arg == "--tree"      ? &t.Root
                  : arg == "--news"    ? &t.News
                  : arg == "--servers" ? &t.Servers
                  : arg == "--images"  ? &t.Images
                                       : nullptr;
  std::string v;
  if (!dst || !value(v)) return false;
  *dst = core::PathFromUTF8(v);
  return true;
}

fs::path TreeManifestPath(const fs::path& root) { return Published(root) / "manifest"; }

core::Status CheckTree(const TreeOptions& t, const fs::path& releaseDir) {
  if (t.Root.empty()) {
    if (!t.News.empty() || !t.Servers.empty() || !t.Images.empty())
      return core::Fail("--news, --servers and --images go into a tree: give --tree too");
    return {};
  }
  const fs::path launcherDir = Absolute(t.Root / "launcher");
  const fs::path release = Absolute(releaseDir);
  if (Within(release, launcherDir) || Within(launcherDir, release))
    return core::Failf("the tree's %s and the release folder %s overlap", core::PathToUTF8(launcherDir),
                       core::PathToUTF8(release));
  for (const auto* feed : {&t.News, &t.Servers})
    if (!feed->empty())
      if (auto text = ReadFeed(*feed); !text) return core::Fail(text.error());
  if (!t.Images.empty()) {
    std::error_code ec;
    if (!fs::is_directory(t.Images, ec)) return core::Failf("--images: not a directory: %s", core::PathToUTF8(t.Images));
    const fs::path images = Absolute(t.Images);
    if (Within(images, launcherDir) || Within(launcherDir, images))
      return core::Failf("the tree's %s and the pictures' folder %s overlap", core::PathToUTF8(launcherDir),
                         core::PathToUTF8(images));
  }
  return {};
}

fs::file_time_type ContentTime(std::string_view sha256) {
  constexpr std::int64_t k1990 = 631152000;  // 1990-01-01T00:00:00Z
  std::int64_t s = 0;
  for (char c : sha256.substr(0, 7)) s = s * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(k1990 + s)));
}

core::Status PlaceTreeFiles(const TreeOptions& t, const ReleaseFiles& files,
                            const std::vector<updater::FileEntry>& entries) {
  std::error_code ec;
  fs::create_directories(FilesDir(t.Root), ec);
  if (ec) return core::Fail(core::PathError("mkdir", FilesDir(t.Root), ec));
  Placed n;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [rel, src] = files[i];
    if (auto st = PlaceFile(src, FilesDir(t.Root) / core::PathFromUTF8(rel), n, ContentTime(entries[i].SHA256)); !st)
      return st;
  }
  if (!t.Images.empty()) {
    auto pictures = ListFiles(t.Images);
    if (!pictures) return core::Fail(pictures.error());
    for (const auto& [rel, src] : *pictures)
      if (auto st = PlaceFile(src, ImagesDir(t.Root) / core::PathFromUTF8(rel), n); !st) return st;
  }
  for (const auto& [feed, name] : {std::pair{&t.News, "news"}, std::pair{&t.Servers, "servers"}}) {
    if (feed->empty()) continue;
    auto text = ReadFeed(*feed);
    if (!text) return core::Fail(text.error());
    if (auto st = core::ReplaceFile(Published(t.Root) / name, *text, kServed); !st)
      return core::Wrap("write " + core::PathToUTF8(Published(t.Root) / name), st.error().Cause);
  }
  std::cerr << "publish: tree " << core::PathToUTF8(t.Root) << ": " << n.Linked << " linked, " << n.Copied
            << " copied, " << n.Unchanged << " already in place\n";
  if (n.Private > 0)
    std::cerr << "publish: note: " << n.Private
              << " linked files are not readable by other users; a web server running as another user "
                 "will refuse them\n";
  return {};
}

core::Status FinishTree(const TreeOptions& t, const fs::path& manifestOut, const ReleaseFiles& files) {
  const fs::path want = TreeManifestPath(t.Root);
  std::error_code ec;
  if (!fs::equivalent(manifestOut, want, ec)) {
    // What lies beside the manifest ("manifest.json.sig") goes beside it in the tree
    // ("manifest.sig"), and what this publish did not write there is removed; the manifest
    // itself comes last.
    const std::string outName = manifestOut.filename().string();
    std::set<std::string> companions;
    for (const auto& e : fs::directory_iterator(Absolute(manifestOut).parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      std::error_code sec;
      if (!name.starts_with(outName + ".") || name.ends_with(".tmp") || !e.is_regular_file(sec)) continue;
      const std::string suffix = name.substr(outName.size());
      auto data = core::ReadFile(e.path());
      if (!data) return core::Fail(data.error());
      if (auto st = core::ReplaceFile(core::WithSuffix(want, suffix), *data, kServed); !st)
        return core::Wrap("write " + core::PathToUTF8(core::WithSuffix(want, suffix)), st.error().Cause);
      companions.insert(suffix);
    }
    if (ec) return core::Fail(core::PathError("list", manifestOut.parent_path(), ec));
    const bool sameFolder = fs::equivalent(Absolute(manifestOut).parent_path(), want.parent_path(), ec);
    for (const auto& e : fs::directory_iterator(want.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      std::error_code sec;
      if (sameFolder && (name == outName || name.starts_with(outName + "."))) continue;
      if (name.starts_with("manifest.") && !name.ends_with(".tmp") && e.is_regular_file(sec) &&
          !companions.contains(name.substr(std::string("manifest").size())))
        fs::remove(e.path(), sec);
    }
    auto data = core::ReadFile(manifestOut);
    if (!data) return core::Fail(data.error());
    if (auto st = core::ReplaceFile(want, *data, kServed); !st)
      return core::Wrap("write " + core::PathToUTF8(want), st.error().Cause);
  }

  std::set<std::string> keep;
  for (const auto& [rel, src] : files) keep.insert(rel);
  auto removed = Prune(FilesDir(t.Root), keep);
  if (!removed) return core::Fail(removed.error());
  if (!t.Images.empty()) {
    auto pictures = ListFiles(t.Images);
    if (!pictures) return core::Fail(pictures.error());
    std::set<std::string> keepPictures;
    for (const auto& [rel, src] : *pictures) keepPictures.insert(rel);
    auto gone = Prune(ImagesDir(t.Root), keepPictures);
    if (!gone) return core::Fail(gone.error());
    *removed += *gone;
  }
  std::cerr << "publish: tree " << core::PathToUTF8(t.Root) << ": manifest at " << core::PathToUTF8(want)
            << (*removed > 0 ? ", " + std::to_string(*removed) + " files of earlier releases removed" : std::string())
            << "\n";
  return {};
}

}  // namespace publish
