// Verify and repair: the installed files hashed against the local manifest, and the differing
// ones fetched again through Apply.
#include "updater/verify.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/format.h"
#include "core/fs.h"
#include "core/parallel.h"
#include "core/text.h"
#include "platform/sha256.h"
#include "updater/commit.h"
#include "updater/install_lock.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// A few readers keep a fast disk busy; more only make a spinning one seek.
constexpr int kDefaultThreads = 4;

bool IsSelf(const FileEntry& e, const std::string& launcherName) {
  return FilterSelf(std::vector<FileEntry>{e}, launcherName).empty();
}

// Why the file at path differs from e, or nothing when it matches. Reads the file once; onPiece
// sees each piece's size and may stop the read (cancellation).
core::Result<std::optional<std::string>> CompareFile(const fs::path& path, const FileEntry& e,
                                                     const std::function<core::Status(std::size_t)>& onPiece) {
  // Only a regular file: opening a FIFO would wait for a writer for ever.
  auto f = core::File::OpenRegular(path);
  if (!f) {
    if (f.error().Is(core::Errc::NotFound)) return std::optional<std::string>("missing");
    return std::optional<std::string>(f.error().Text());
  }
  platform::Sha256 h;
  std::int64_t size = 0;
  auto st = core::ForEachChunk(*f, kReadBuffer, [&](std::string_view piece) -> core::Status {
    h.Update(piece);
    size += static_cast<std::int64_t>(piece.size());
    return onPiece(piece.size());
  });
  if (!st) {
    // A cancellation stops the whole run; a read error is this file's finding.
    if (st.error().Is(core::Errc::Canceled) || st.error().Is(core::Errc::DeadlineExceeded))
      return std::unexpected(st.error());
    return std::optional<std::string>(st.error().Text());
  }
  // The digest decides, as it does for a download; the size only names the kind of damage.
  if (core::EqualFold(h.FinishHex(), e.SHA256)) return std::optional<std::string>();
  return std::optional<std::string>(size != e.Size ? "size differs" : "content differs");
}

}  // namespace

core::Result<Manifest> LoadInstalledManifest(const Updater& u) {
  const fs::path path = u.FullPath(u.ManifestFile);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return core::Fail(core::PathError("stat", path, ec));
    return core::Fail(core::Sprintf("no local manifest at %s", core::PathToUTF8(path)), core::Errc::NotFound);
  }
  return LoadLocalManifest(path);
}

core::Result<std::vector<Difference>> VerifyInstall(const core::Context& ctx, const Updater& u, const Manifest& m,
                                                    int threads, const VerifyProgressFn& progress) {
  const auto& files = m.Entries();
  // Every path is checked before the first read: a hostile local manifest names nothing outside.
  std::vector<fs::path> paths;
  paths.reserve(files.size());
  const std::string self = u.LauncherName();
  std::vector<bool> selfEntry(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto t = EntryTarget(u.BaseDir, files[i].Path);
    if (!t) return std::unexpected(t.error());
    selfEntry[i] = IsSelf(files[i], self);
    // The launcher is judged by the running executable, as the update check judges it.
    paths.push_back(selfEntry[i] && !u.SelfExePath.empty() ? u.SelfExePath : std::move(*t));
  }

  std::mutex mu;  // guards report and serialises the progress calls
  VerifyProgress report;
  report.FilesTotal = static_cast<int>(files.size());
  report.BytesTotal = TotalSize(files);
  auto advance = [&](std::int64_t bytes, int filesDone) {
    std::lock_guard lock(mu);
    report.BytesDone += bytes;
    report.FilesDone += filesDone;
    if (progress) progress(report);
  };
  if (progress) progress(report);

  std::vector<std::optional<std::string>> reasons(files.size());
  std::optional<core::Error> stopped;
  const auto readers = static_cast<std::size_t>(threads > 0 ? threads : kDefaultThreads);
  core::ForEachIndex(files.size(), readers, [&](std::size_t i, std::size_t) {
    if (auto err = ctx.Err()) {
      std::lock_guard lock(mu);
      if (!stopped) stopped = *err;
      return false;
    }
    auto r = CompareFile(paths[i], files[i], [&](std::size_t n) -> core::Status {
      advance(static_cast<std::int64_t>(n), 0);
      return ctx.Check();
    });
    if (!r) {
      std::lock_guard lock(mu);
      if (!stopped) stopped = r.error();
      return false;
    }
    reasons[i] = std::move(*r);
    advance(0, 1);
    return true;
  });
  if (stopped) return std::unexpected(*stopped);

  std::vector<Difference> out;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (reasons[i]) out.push_back(Difference{files[i], std::move(*reasons[i]), selfEntry[i]});
  return out;
}

core::Status RepairInstall(const core::Context& ctx, const Updater& u, const Manifest& m,
                           const std::vector<Difference>& differences, const ProgressFn& progress) {
  // An update from the installed release to itself: the base URL, the digests, the downloads
  // beside their targets and the commit are all the updater's own.
  CheckResult res;
  res.Local = m;
  res.Remote = m;
  res.LocalVersion = m.Version;
  for (const auto& d : differences)
    if (!d.Self) res.Changed.push_back(d.Entry);
  if (res.Changed.empty()) return {};

  // Held over the clean-up below too: the ".new" files could otherwise be another launcher's.
  auto lock = LockInstallation(u.BaseDir);
  if (!lock) return core::Fail(lock.error());
  auto st = u.Apply(ctx, res, progress);
  if (!st) {
    // Apply stops before its commit on any download failure and leaves the finished downloads
    // for the next check to remove; a repair that failed leaves nothing of itself behind.
    for (const auto& e : res.Changed) {
      auto t = EntryTarget(u.BaseDir, e.Path);
      if (!t) continue;
      std::error_code ec;
      fs::remove(DownloadPath(*t, u.BaseDir, e.Path), ec);
    }
  }
  return st;
}

}  // namespace updater
