// Keeps the installation equal to the published manifest: records, check, download and commit,
// and the replacement of the launcher's own executable.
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
#include "core/rfc3339.h"
#include "platform/http.h"

namespace updater {

struct FileEntry {
  std::string Path;  // relative to the base directory, forward slashes as published
  std::int64_t Size = 0;
  std::string SHA256;  // hexadecimal, compared without regard to case
  std::string URL;     // optional absolute download URL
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

  std::filesystem::path fullPath(const std::string& name) const;
  platform::HttpClient& client() const;
  std::string launcherName() const;

  core::Result<CheckResult> Check(const core::Context& ctx, const ProgressFn& progress) const;
  core::Status EnsureCleanState() const;
  core::Status Apply(const core::Context& ctx, const CheckResult& res, const ProgressFn& progress) const;
  core::Status MarkAsCurrent(const Manifest& m) const;
  core::Status ApplySelfUpdate(const core::Context& ctx, const FileEntry* entry, const ProgressFn& progress) const;
};

}  // namespace updater
