// Checks the installed files against the local manifest by their content, and puts back the ones
// that differ through the updater's verified, all-or-nothing apply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "updater/updater.h"

namespace updater {

// One installed file that does not match its manifest entry.
struct Difference {
  FileEntry Entry;
  // "missing", "size differs", "content differs", or why the file could not be read.
  std::string Reason;
  // The running launcher's own entry: compared with the running executable, never repaired here.
  bool Self = false;
};

struct VerifyProgress {
  int FilesDone = 0;
  int FilesTotal = 0;
  std::int64_t BytesDone = 0;   // bytes read so far
  std::int64_t BytesTotal = 0;  // the declared sizes of every entry
};
// Called from the hashing threads, one call at a time, after each piece read and each file.
using VerifyProgressFn = std::function<void(const VerifyProgress&)>;

// Reads the local manifest named by the updater's ManifestFile. Unlike the check, a missing file
// is an error: there is nothing to verify against.
core::Result<Manifest> LoadInstalledManifest(const Updater& u);

// Hashes the file of every entry of m (threads at once; 0 picks a few) and gives those that
// differ, in manifest order. A path that would leave the base directory refuses the whole run
// before any file is read. The launcher's entry is compared with the running executable.
core::Result<std::vector<Difference>> VerifyInstall(const core::Context& ctx, const Updater& u, const Manifest& m,
                                                    int threads, const VerifyProgressFn& progress);

// Downloads and commits the differing entries (the launcher's own is left out) from m's files,
// as an update from m to itself would. On failure nothing is committed and the downloads of this
// run are removed.
core::Status RepairInstall(const core::Context& ctx, const Updater& u, const Manifest& m,
                           const std::vector<Difference>& differences, const ProgressFn& progress);

}  // namespace updater
