// Apply's download phase with several files in flight at once (internal to the updater).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "updater/updater.h"

namespace updater {

// Downloads changed[i] to dests[i] (their ".new" names) with up to `streams` files at once (at most
// config::kMaxDownloadStreams, the setting's bound: each stream holds a connection and a thread),
// taking them in list order. Every network read gives one report through progress, delivered
// one at a time on the calling thread, each a copy of `base` (stage, totals) with the file that
// read, FilesDone and BytesDone, both of which never decrease. The first failure cancels the
// other downloads and is the error returned ("download <path>: <cause>"; a context that is done
// before a file starts gives its own error unchanged). Each download takes opts (a resumed file
// reports its kept bytes at once).
core::Status DownloadConcurrently(const Updater& u, const core::Context& ctx, const std::string& baseURL,
                                  const std::vector<FileEntry>& changed,
                                  const std::vector<std::filesystem::path>& dests, int streams,
                                  const DownloadOptions& opts, const Progress& base, const ProgressFn& progress);

}  // namespace updater
