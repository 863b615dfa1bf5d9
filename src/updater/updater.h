// Keeps the installation equal to the published manifest: the check, the clean-up and the update
// (resolve, download, commit, record), and the replacement of the launcher's own executable. The
// steps live beside it: manifest.h (records), urls.h, entry_download.h, commit.h, selfupdate.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"
#include "updater/entry_download.h"
#include "updater/manifest.h"
#include "updater/selfupdate.h"

namespace updater {

struct CheckResult {
  Manifest Local;
  Manifest Remote;
  std::string LocalVersion;
  std::vector<FileEntry> Changed;
  // Index into Remote.files() of the launcher's entry when the running launcher differs from it.
  std::optional<std::size_t> SelfUpdate;
  bool UpToDate = false;
  const FileEntry* SelfUpdateEntry() const { return SelfUpdate ? &Remote.Entries()[*SelfUpdate] : nullptr; }
};

struct Progress {
  std::string Stage;
  std::string Message;
  std::string CurrentFile;
  int FilesDone = 0;
  int FilesTotal = 0;
  std::int64_t BytesDone = 0;
  std::int64_t BytesTotal = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

// What an update's downloads still have to write (the declared sizes less the kept parts) and the
// room left for them on the installation's file system (-1 when it cannot be read).
struct DiskSpace {
  std::int64_t Needed = 0;
  std::int64_t Available = -1;
  bool Enough() const { return Available < 0 || Needed <= Available; }
};

class Updater {
 public:
  std::filesystem::path BaseDir;
  std::string ManifestURL;
  std::string VersionFile;
  std::string ManifestFile;
  std::shared_ptr<platform::HttpClient> Client;  // absent: the shared default client
  std::string SelfExeName;
  std::filesystem::path SelfExePath;
  std::string LauncherManifestName;
  // Files that Apply downloads at once (the "download_streams" setting). One keeps the manifest
  // order file by file; more overlap the round trips of many small files on a distant server.
  int Streams = 1;
  // The release signing key (32 raw Ed25519 bytes, the "update_public_key" setting). When set,
  // the check takes only a manifest whose signature ("<ManifestURL>.sig") verifies with it, over
  // the exact bytes served, and never one older than the installed version; any other length
  // (the setting named a key that is not one) refuses every manifest. Unset: unsigned manifests.
  std::optional<std::string> PublicKey;
  // Bytes per second that an update's downloads may take together, across files and streams
  // (the "download_rate_limit" setting); 0: no cap.
  std::int64_t RateLimit = 0;

  std::filesystem::path FullPath(const std::string& name) const;
  std::shared_ptr<platform::HttpClient> ClientOrDefault() const;
  std::string LauncherName() const;

  core::Result<CheckResult> Check(const core::Context& ctx, const ProgressFn& progress) const;
  // Deletes the leftover downloads: the download names (DownloadPath) of the entries of the local
  // manifest and of resumable, and the self-update's download beside SelfExePath; never any other
  // file, whatever its name (links are deleted, never followed). Keeps the partial download of an
  // entry of resumable: a file shorter than the entry's size, which the next download continues.
  // Fails only while another launcher holds the installation (kInstallBusy), whose downloads are
  // no leftovers; a leftover that cannot be deleted stays for the next run.
  core::Status EnsureCleanState(const std::vector<FileEntry>& resumable = {}) const;
  // The room that downloading changed needs, measured as Apply measures it before its first byte.
  DiskSpace DownloadSpace(const std::vector<FileEntry>& changed) const;
  core::Status Apply(const core::Context& ctx, const CheckResult& res, const ProgressFn& progress) const;
  core::Status MarkAsCurrent(const Manifest& m) const;
  core::Status ApplySelfUpdate(const core::Context& ctx, const FileEntry* entry, const ProgressFn& progress) const;

  core::Result<Manifest> FetchRemoteManifest(const core::Context& ctx) const;
  // Downloads the entry to dest, hashing while writing; a failure or a wrong digest deletes dest,
  // except where opts.resume keeps a part (see DownloadOptions). A resumed download whose
  // digest is wrong is fetched whole once more before it fails.
  core::Status DownloadEntryTo(const core::Context& ctx, const std::string& baseURL, const std::filesystem::path& dest,
                               const ChunkFn& onChunk, const FileEntry& e, const DownloadOptions& opts = {}) const;
};

}  // namespace updater
