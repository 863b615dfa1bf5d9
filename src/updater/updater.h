// Keeps the installation equal to the published manifest: records, check, download and commit,
// and the replacement of the launcher's own executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/rfc3339.h"
#include "platform/http.h"

namespace updater {

// The block index that publish writes beside a large file ("index"): Size bytes in all, the first
// Head of which (the part every delta reads) have the digest SHA256; URL optional.
struct IndexRef {
  std::int64_t Size = 0;
  std::int64_t Head = 0;
  std::string SHA256;
  std::string URL;
  friend bool operator==(const IndexRef&, const IndexRef&) = default;
};

struct FileEntry {
  std::string Path;  // relative to the base directory, forward slashes as published
  std::int64_t Size = 0;
  std::string SHA256;  // hexadecimal, compared without regard to case
  std::string URL;     // optional absolute download URL
  std::optional<IndexRef> Index;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Manifest {
  std::string Version;
  std::optional<core::Timestamp> ReleasedAt;
  std::string Notes;
  std::string BaseURL;
  // nullopt: "files" absent or null (written back as null); an empty vector is written as [].
  std::optional<std::vector<FileEntry>> Files;
  const std::vector<FileEntry>& files() const {
    static const std::vector<FileEntry> kNone;
    return Files ? *Files : kNone;
  }
};

struct CheckResult {
  Manifest Local;
  Manifest Remote;
  std::string LocalVersion;
  std::vector<FileEntry> Changed;
  // Index into Remote.files() of the launcher's entry when the running launcher differs from it.
  std::optional<std::size_t> SelfUpdate;
  bool UpToDate = false;
  const FileEntry* SelfUpdateEntry() const { return SelfUpdate ? &Remote.files()[*SelfUpdate] : nullptr; }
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

std::int64_t TotalSize(const std::vector<FileEntry>& files);

// The four local-file operations take full paths.
core::Result<Manifest> LoadLocalManifest(const std::filesystem::path& path);
core::Status SaveLocalManifest(const std::filesystem::path& path, const Manifest& m);
core::Result<std::string> LoadLocalVersion(const std::filesystem::path& path);
core::Status SaveLocalVersion(const std::filesystem::path& path, std::string_view version);

// JSON form shared by the remote manifest and the local copy.
core::Result<Manifest> DecodeManifest(std::string_view json, bool firstValueOnly);
std::string EncodeManifest(const Manifest& m);

// The remote entries that must be downloaded: not in the local list under the same path, listed
// with another digest, or missing on disk. Never reads a file's content.
std::vector<FileEntry> Diff(const std::filesystem::path& baseDir, const std::vector<FileEntry>& remote,
                            const std::vector<FileEntry>& local);
// The list without the entries whose file name (any directory, any letter case) is name.
std::vector<FileEntry> filterSelf(const std::vector<FileEntry>& files, const std::string& name);
// Index of the launcher's entry: the one at the top of the installation whose path is name
// ("launcher.exe" when empty), else the first whose file name is name in any folder; any letter
// case.
std::optional<std::size_t> findLauncherEntry(const std::vector<FileEntry>& files, const std::string& name);

// The launcher's own entry in a release, one name per system: a release served to both carries
// both, and each launcher replaces itself only with its own.
inline constexpr const char* kWindowsLauncherEntry = "launcher.exe";
inline constexpr const char* kLinuxLauncherEntry = "launcher";
enum class LauncherSystem { Windows, Linux };
LauncherSystem NativeLauncherSystem();
const char* LauncherEntryName(LauncherSystem system);
// The bytes at the start of a file that CheckLauncherImage reads.
inline constexpr std::size_t kLauncherHeadSize = 4096;
// Refuses a file that system cannot run as its launcher; head is the file's first
// kLauncherHeadSize bytes (all of a shorter file). Windows: a PE image for x86-64. Linux: an ELF
// executable for x86-64, or a script starting with "#!".
core::Status CheckLauncherImage(std::string_view head, LauncherSystem system);
// Index of the launcher's entry when the running executable's digest differs from it.
core::Result<std::optional<std::size_t>> DetectSelfUpdate(const std::vector<FileEntry>& files,
                                                          const std::filesystem::path& exePath,
                                                          const std::string& launcherName);
// SHA-256 of a file's content as 64 lower-case hexadecimal characters.
core::Result<std::string> fileSHA256(const std::filesystem::path& path);
// The directory "files" beside the manifest URL's path, with a trailing slash.
core::Result<std::string> deriveBaseURL(const std::string& manifestURL);
// The base URL with relPath (a manifest path, forward slashes) joined to its path and cleaned.
core::Result<std::string> joinURL(const std::string& baseURL, const std::string& relPath);

// True when the path's last element ends in ".new" (any letter case, trailing dots and spaces
// ignored): the name of a download beside its target, which no entry may take.
bool IsDownloadName(std::string_view manifestPath);
// The refusal of such a path, naming it; nothing for any other path.
core::Status RefuseDownloadName(const std::string& manifestPath);

// Refuses a remote manifest that would damage the installation: no version (absent, null or only
// white space), a control character in a path, digest or URL, a path whose name ends in ".new"
// (IsDownloadName), two entries naming one file, or a path that is also another entry's folder.
core::Status ValidateManifest(const Manifest& m);
// Refuses two entries that name the same file on a case-insensitive file system: both slash
// directions, "." and ".." elements, trailing dots and spaces and letter case do not tell them apart.
core::Status CheckDistinctPaths(const std::vector<FileEntry>& files);

// Where a manifest entry lives on disk: BaseDir joined with its path (both slash directions are
// separators), cleaned. Refuses an empty path, an absolute one, one that starts with a drive or
// volume name, one that climbs out of BaseDir and one holding a control character; the error
// names the path.
core::Result<std::filesystem::path> entryTarget(const std::filesystem::path& baseDir, const std::string& manifestPath);

// Where the download of the entry with this target goes: the target with ".new" added; or, when a
// file stands where one of the target's folders must be (a release that turns a file into a
// folder), beside that file under its name, a dot, 16 hexadecimal digits of the manifest path's
// SHA-256 and ".new", so that the download needs no folder until the commit removes the file.
std::filesystem::path downloadPath(const std::filesystem::path& target, const std::filesystem::path& baseDir,
                                   const std::string& manifestPath);

// What an update's downloads still have to write (the declared sizes less the kept parts) and the
// room left for them on the installation's file system (-1 when it cannot be read).
struct DiskSpace {
  std::int64_t needed = 0;
  std::int64_t available = -1;
  bool enough() const { return available < 0 || needed <= available; }
};

// Counts the bytes of a body as its pieces arrive and reports the running total after each
// piece that holds bytes.
struct progressReader {
  std::function<void(std::int64_t)> onChunk;
  std::int64_t total = 0;
  void Read(std::string_view piece) {
    if (piece.empty()) return;
    total += static_cast<std::int64_t>(piece.size());
    if (onChunk) onChunk(total);
  }
};
using ChunkFn = std::function<void(std::int64_t)>;

class RateLimiter;

// What the downloads of an update add to a plain verified download.
struct DownloadOptions {
  // A transfer that breaks off (lost connection, stall, cancellation) keeps what has arrived in
  // the destination, and a download that finds such a part there hashes it and asks the server
  // for the rest only. A wrong digest or an error status still deletes the destination.
  bool resume = false;
  // Shared by every download of one update, so that together they keep to its rate; none: no cap.
  RateLimiter* limiter = nullptr;
  // A file with a block index is rebuilt from its installed older version and ranges of its URL,
  // and a file that the installation holds under another path (installed, by digest) is copied.
  bool delta = false;
  const std::vector<FileEntry>* installed = nullptr;
};

// The replacement helpers: the Windows batch file (363 bytes of ASCII) and the POSIX shell script, which
// takes the launcher's path, the new file's path, the launcher's process id and start time, and
// optionally the number of one-second waits before it gives up (120).
extern const std::string_view kWindowsSelfUpdateScript;
extern const std::string_view kPosixSelfUpdateScript;
// Writes this platform's helper under a fresh private name and starts it detached.
core::Status spawnSelfUpdate(const std::filesystem::path& exePath, const std::filesystem::path& newPath);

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

  std::filesystem::path fullPath(const std::string& name) const;
  std::shared_ptr<platform::HttpClient> client() const;
  std::string launcherName() const;

  core::Result<CheckResult> Check(const core::Context& ctx, const ProgressFn& progress) const;
  // Deletes the leftover downloads: the download names (downloadPath) of the entries of the local
  // manifest and of resumable, and the self-update's download beside SelfExePath; never any other
  // file, whatever its name (links are deleted, never followed). Keeps the partial download of an
  // entry of resumable: a file shorter than the entry's size, which the next download continues.
  core::Status EnsureCleanState(const std::vector<FileEntry>& resumable = {}) const;
  // The room that downloading changed needs, measured as Apply measures it before its first byte.
  DiskSpace DownloadSpace(const std::vector<FileEntry>& changed) const;
  core::Status Apply(const core::Context& ctx, const CheckResult& res, const ProgressFn& progress) const;
  core::Status MarkAsCurrent(const Manifest& m) const;
  core::Status ApplySelfUpdate(const core::Context& ctx, const FileEntry* entry, const ProgressFn& progress) const;

  core::Result<Manifest> fetchRemoteManifest(const core::Context& ctx) const;
  // Downloads the entry to its target with ".new" added.
  core::Status downloadFile(const core::Context& ctx, const std::string& baseURL, const ChunkFn& onChunk,
                            const FileEntry& e) const;
  // Downloads the entry to dest, hashing while writing; a failure or a wrong digest deletes dest,
  // except where opts.resume keeps a part (see DownloadOptions). A resumed download whose
  // digest is wrong is fetched whole once more before it fails.
  core::Status downloadEntryTo(const core::Context& ctx, const std::string& baseURL, const std::filesystem::path& dest,
                               const ChunkFn& onChunk, const FileEntry& e, const DownloadOptions& opts = {}) const;
};

}  // namespace updater
