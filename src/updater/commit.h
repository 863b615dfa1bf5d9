// The commit of an update: where each download waits beside its target, the checks made before
// the first byte, the downloads made durable, the renames in one step each with the flushes of
// the folders they change, and the record of the installed release.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "updater/manifest.h"

namespace updater {

// Where the download of the entry with this target goes: the target with ".new" added; or, when a
// file stands where one of the target's folders must be (a release that turns a file into a
// folder), beside that file under its name, a dot, 16 hexadecimal digits of the manifest path's
// SHA-256 and ".new", so that the download needs no folder until the commit removes the file.
std::filesystem::path DownloadPath(const std::filesystem::path& target, const std::filesystem::path& baseDir,
                                   const std::string& manifestPath);

// An update's files on disk, found before anything is downloaded. Entry i of the changed list
// goes to targets[i], by way of downloads[i]; inTheWay[i] is the installed release's file that
// stands where a folder of targets[i] must be, removed at the commit.
struct CommitPlan {
  std::filesystem::path BaseDir;
  std::vector<std::filesystem::path> Targets;
  std::vector<std::filesystem::path> Downloads;
  std::vector<std::optional<std::filesystem::path>> InTheWay;
  // The targets of the installed release's files: only these may be removed to make way.
  std::unordered_set<std::filesystem::path::string_type> Installed;
};

// Refuses an entry whose path leaves the installation or takes a download's name, two entries
// for one file, and a file in the way that is not the installed release's; installed: the local
// manifest's entries.
core::Result<CommitPlan> PlanCommit(const std::filesystem::path& baseDir, const std::vector<FileEntry>& changed,
                                    const std::vector<FileEntry>& installed);

// Puts every download on the device and checks that each holds its entry's size. Until this
// returns no rename may start: a power cut during the commit must not leave an empty file under
// an installed name.
core::Status SealDownloads(const CommitPlan& plan, const std::vector<FileEntry>& changed);

// Renames each download over its target, making way where the plan says so, and flushes every
// folder that gained an entry, up to the base, once after the renames.
core::Status CommitDownloads(const CommitPlan& plan);

// Writes the local manifest, then the local version: the release counts as installed once the
// version names it.
core::Status RecordInstalled(const std::filesystem::path& manifestFile, const std::filesystem::path& versionFile,
                             const Manifest& m);

}  // namespace updater
