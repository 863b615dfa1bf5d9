// A changed file rebuilt from what the installation already holds: a file of the same digest
// elsewhere in the installation (moved or renamed), or the blocks of the installed older version
// and of a kept part, with HTTP range requests for the rest (internal to the updater).
#pragma once

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <string>

#include "updater/updater.h"

namespace updater {

// The manifest entry's "index" member: {"size", "head", "sha256"[, "url"]}. One that cannot be
// used (a wrong type, a size out of range) is left out, so that the file comes whole.
void DecodeIndexRef(const boost::json::value& v, std::optional<IndexRef>& out);
boost::json::object EncodeIndexRef(const IndexRef& r);

// The index's URL: its own, or the file's URL with ".blocks" added.
std::string IndexURL(const std::string& fileURL, const IndexRef& r);

// Builds dest for e from what is on disk and ranges of url. True: dest holds e, verified against
// its digest. False: nothing usable (no index, no older file, the index or the server refused,
// or the assembly's digest was wrong); dest is then removed, or holds a verified prefix of e,
// and the caller downloads the file whole. An error: cancelled, or the transfer broke off (what
// was written stays in dest for the next run).
core::Result<bool> DeltaDownload(const Updater& u, platform::HttpClient& http, const core::Context& ctx,
                                 const std::string& url, const std::filesystem::path& dest, const ChunkFn& onChunk,
                                 const FileEntry& e, const DownloadOptions& opts);

}  // namespace updater
