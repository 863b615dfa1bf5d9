// One entry's verified download into a file beside its target, continued from a part that an
// interrupted run left when asked; and the file hashing it shares with the check.
// (Updater::DownloadEntryTo, declared in updater.h, is defined with it.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/sha256.h"
#include "updater/manifest.h"

namespace updater {

class RateLimiter;

// Called with the bytes of the entry held so far, after each piece of its body.
using ChunkFn = std::function<void(std::int64_t)>;

// What the downloads of an update add to a plain verified download.
struct DownloadOptions {
  // A transfer that breaks off (lost connection, stall, cancellation) keeps what has arrived in
  // the destination, and a download that finds such a part there hashes it and asks the server
  // for the rest only. A wrong digest or an error status still deletes the destination.
  bool Resume = false;
  // Shared by every download of one update, so that together they keep to its rate; none: no cap.
  RateLimiter* Limiter = nullptr;
  // A file with a block index is rebuilt from its installed older version and ranges of its URL,
  // and a file that the installation holds under another path (installed, by digest) is copied.
  bool Delta = false;
  const std::vector<FileEntry>* Installed = nullptr;
};

// SHA-256 of a file's content as 64 lower-case hexadecimal characters.
core::Result<std::string> FileShA256(const std::filesystem::path& path);
// Hashes a file from its start into h; the bytes hashed. Stops with ctx's error when it ends.
core::Result<std::int64_t> HashFile(const std::filesystem::path& path, platform::Sha256& h, const core::Context* ctx);
// A part that an interrupted download left: a regular file shorter than the entry.
bool IsPartial(const std::filesystem::path& p, std::int64_t entrySize);

}  // namespace updater
