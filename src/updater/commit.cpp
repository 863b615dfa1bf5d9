// The commit: every download durable before the first rename, each rename replacing its target in
// one step, the changed folders flushed, then the record that names the new release.
#include "updater/commit.h"

#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/parallel.h"
#include "platform/sha256.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

using PathSet = std::unordered_set<fs::path::string_type>;

// Flushes files to the device from a few threads at once. A journaling file system commits
// flushes that arrive together in one go: 2,000 small files take about 0.4 s this way against
// 10 s one after another on an ext4 disk. Gives the first file (in list order) that failed.
std::optional<std::pair<std::size_t, core::Error>> FlushFiles(const std::vector<fs::path>& files) {
  constexpr std::size_t kThreads = 8;
  std::vector<std::optional<core::Error>> errors(files.size());
  core::ForEachIndex(files.size(), kThreads, [&](std::size_t i, std::size_t) {
    if (auto st = core::SyncPath(files[i]); !st) errors[i] = st.error();
    return true;
  });
  for (std::size_t i = 0; i < files.size(); ++i)
    if (errors[i]) return std::pair{i, *errors[i]};
  return std::nullopt;
}


// The stem of a file that stands where a folder of target must be, below base; none when every
// folder on the way is a folder or is missing.
std::optional<fs::path> FileInTheWay(const fs::path& target, const fs::path& base) {
  std::error_code ec;
  // The usual case in one query: the target's folder is there.
  if (fs::is_directory(target.parent_path(), ec)) return std::nullopt;
  const fs::path root = core::Clean(base);
  fs::path d = root;
  for (const auto& part : target.lexically_relative(root).parent_path()) {
    d /= part;
    const auto st = fs::status(d, ec);  // a link to a folder is a folder here
    if (st.type() == fs::file_type::not_found) return std::nullopt;
    if (st.type() != fs::file_type::directory) {
      // A dangling link, a file or a device.
      if (fs::symlink_status(d, ec).type() == fs::file_type::not_found) return std::nullopt;
      return d;
    }
  }
  return std::nullopt;
}

// The file of the installed release (installed: its files' targets) that stands where a folder
// of target must be, to be removed at the commit; none when nothing is in the way; an error naming
// it when it is not the installed release's and so stays.
core::Result<std::optional<fs::path>> FileToRemove(const fs::path& target, const fs::path& base,
                                                   const PathSet& installed) {
  auto blocking = FileInTheWay(target, base);
  if (!blocking) return std::optional<fs::path>();
  if (!installed.contains(blocking->native()))
    return core::Failf("%s: %s stands where a folder must be and is no file of the installed release",
                       core::PathToUTF8(target), core::PathToUTF8(*blocking));
  return blocking;
}

// Makes way for target: the file FileToRemove found, if an earlier entry has not removed it yet,
// and a folder at target when it holds nothing but the installed release's files and empty
// folders. A folder that holds anything else stays, and the rename then fails.
core::Status ClearTheWay(const fs::path& target, const std::optional<fs::path>& file, const PathSet& installed) {
  std::error_code ec;
  if (file && fs::symlink_status(*file, ec).type() != fs::file_type::directory && !fs::remove(*file, ec) && ec)
    return core::Fail(core::PathError("remove", *file, ec));
  if (fs::symlink_status(target, ec).type() != fs::file_type::directory) return {};
  std::vector<fs::path> files, folders;
  for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path p = core::Clean(it->path());
    const bool folder = !it->is_symlink(ec) && it->is_directory(ec);
    if (!folder && !installed.contains(p.native())) return {};
    (folder ? folders : files).push_back(std::move(p));
  }
  if (ec) return {};
  for (const auto& f : files)
    if (fs::remove(f, ec); ec) return core::Fail(core::PathError("remove", f, ec));
  for (auto d = folders.rbegin(); d != folders.rend(); ++d)  // the deepest first
    if (fs::remove(*d, ec); ec) return core::Fail(core::PathError("remove", *d, ec));
  if (fs::remove(target, ec); ec) return core::Fail(core::PathError("remove", target, ec));
  return {};
}

}  // namespace

fs::path DownloadPath(const fs::path& target, const fs::path& baseDir, const std::string& manifestPath) {
  auto blocked = FileInTheWay(target, baseDir);
  if (!blocked) return core::WithSuffix(target, ".new");
  platform::Sha256 h;
  h.Update(manifestPath);
  return core::WithSuffix(*blocked, "." + h.FinishHex().substr(0, 16) + ".new");
}

core::Result<CommitPlan> PlanCommit(const fs::path& baseDir, const std::vector<FileEntry>& changed,
                                    const std::vector<FileEntry>& installed) {
  CommitPlan plan;
  plan.BaseDir = baseDir;
  plan.Targets.reserve(changed.size());
  for (const auto& e : changed) {
    auto t = EntryTarget(baseDir, e.Path);
    if (!t) return std::unexpected(t.error());
    // A local manifest (a repair) is not validated like a remote one: the name of a download
    // would be committed from the download of another entry.
    if (auto st = RefuseDownloadName(e.Path); !st) return std::unexpected(st.error());
    plan.Targets.push_back(std::move(*t));
  }
  // Two entries for one file would commit the second from a ".new" that the first has used up.
  if (auto st = CheckDistinctPaths(changed); !st) return std::unexpected(st.error());
  // A file or folder of the installed release where the release needs the other kind goes at the
  // commit; anything else there stays. A file in the way stops the update before downloading.
  for (const auto& e : installed)
    if (auto t = EntryTarget(baseDir, e.Path)) plan.Installed.insert(t->native());
  plan.InTheWay.reserve(plan.Targets.size());
  for (const auto& t : plan.Targets) {
    auto w = FileToRemove(t, baseDir, plan.Installed);
    if (!w) return std::unexpected(w.error());
    plan.InTheWay.push_back(std::move(*w));
  }
  plan.Downloads.reserve(plan.Targets.size());
  for (std::size_t i = 0; i < plan.Targets.size(); ++i)
    plan.Downloads.push_back(DownloadPath(plan.Targets[i], baseDir, changed[i].Path));
  return plan;
}

core::Status SealDownloads(const CommitPlan& plan, const std::vector<FileEntry>& changed) {
  const auto& downloads = plan.Downloads;
  if (auto failed = FlushFiles(downloads))
    return core::Wrap(core::Sprintf("download %s", changed[failed->first].Path), failed->second);
  // Each download was cut at its entry's size; a different size now means another writer.
  for (std::size_t i = 0; i < changed.size(); ++i) {
    std::error_code ec;
    const auto held = fs::file_size(downloads[i], ec);
    if (ec) return core::Wrap(core::Sprintf("download %s", changed[i].Path), core::PathError("stat", downloads[i], ec));
    if (static_cast<std::int64_t>(held) != changed[i].Size)
      return core::Failf("download %s: %s holds %d bytes, the entry has %d", changed[i].Path,
                         core::PathToUTF8(downloads[i]), static_cast<std::int64_t>(held), changed[i].Size);
  }
  return {};
}

core::Status CommitDownloads(const CommitPlan& plan) {
  // Every directory that gains an entry, up to the base (new directories are entries of their
  // parents), is flushed once after the renames and before the record names the new files.
  const fs::path root = core::Clean(plan.BaseDir);
  std::vector<fs::path> dirs;
  std::unordered_set<fs::path::string_type> listed;
  auto flushLater = [&](const fs::path& d) {
    if (listed.insert(d.native()).second) dirs.push_back(d);
  };
  for (std::size_t i = 0; i < plan.Targets.size(); ++i) {
    const fs::path& target = plan.Targets[i];
    if (auto st = ClearTheWay(target, plan.InTheWay[i], plan.Installed); !st)
      return core::Wrap(core::Sprintf("commit %s", core::PathToUTF8(target)), st.error());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::Wrap(core::Sprintf("mkdir for %s", core::PathToUTF8(target)),
                              core::PathError("mkdir", target.parent_path(), ec));
    fs::path d = root;
    flushLater(d);
    for (const auto& part : target.lexically_relative(root).parent_path()) flushLater(d /= part);
    // Renaming replaces the target in one step, so it is never missing. The target is never
    // deleted first: when the rename fails (a file held by another program) it stays as it was.
    if (auto st = core::Rename(plan.Downloads[i], target); !st)
      return core::Wrap(core::Sprintf("commit %s", core::PathToUTF8(target)), st.error());
  }
  for (const auto& d : dirs)
    if (auto st = core::SyncDirectory(d); !st) return core::Wrap("commit", st.error());
  return {};
}

core::Status RecordInstalled(const fs::path& manifestFile, const fs::path& versionFile, const Manifest& m) {
  if (auto st = SaveLocalManifest(manifestFile, m); !st) return core::Wrap("save local manifest", st.error());
  if (auto st = SaveLocalVersion(versionFile, m.Version); !st) return core::Wrap("save local version", st.error());
  return {};
}

}  // namespace updater
