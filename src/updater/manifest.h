// The release's records: the manifest and its entries, their JSON form, the two local files, the
// refusals of a manifest that would damage the installation, and the comparison of a check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/rfc3339.h"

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
  const std::vector<FileEntry>& Entries() const {
    static const std::vector<FileEntry> kNone;
    return Files ? *Files : kNone;
  }
};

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
std::vector<FileEntry> FilterSelf(const std::vector<FileEntry>& files, const std::string& name);
// Index of the launcher's entry: the one at the top of the installation whose path is name
// ("launcher.exe" when empty), else the first whose file name is name in any folder; any letter
// case.
std::optional<std::size_t> FindLauncherEntry(const std::vector<FileEntry>& files, const std::string& name);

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
core::Result<std::filesystem::path> EntryTarget(const std::filesystem::path& baseDir, const std::string& manifestPath);

}  // namespace updater
