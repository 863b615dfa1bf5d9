// The updater's check, its clean-up of leftover downloads and its update: resolve, download,
// commit, record.
#include "updater/updater.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/format.h"
#include "core/fs.h"
#include "core/text.h"
#include "platform/dirlist.h"
#include "updater/commit.h"
#include "updater/install_lock.h"
#include "updater/rate_limit.h"
#include "updater/release_signature.h"
#include "updater/streams.h"
#include "updater/urls.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Whether any name under base, or the launcher's own download beside selfExe, ends in ".new" in
// any letter case (a file system may ignore it): a walk of names only, without a query per file.
// Folders reached through links are not walked, nor those that cannot be listed.
bool AnyDownloadName(const fs::path& base, const fs::path& selfExe) {
  auto named = [](std::string_view n) { return n.size() >= 4 && core::EqualFold(n.substr(n.size() - 4), ".new"); };
  if (!selfExe.empty()) {
    std::error_code ec;
    const auto type = fs::symlink_status(core::WithSuffix(core::Clean(selfExe), ".new"), ec).type();
    if (type != fs::file_type::not_found && type != fs::file_type::none) return true;
  }
  std::vector<fs::path> dirs{core::Clean(base)};
  while (!dirs.empty()) {
    const fs::path dir = std::move(dirs.back());
    dirs.pop_back();
    auto listing = platform::ListDirectory(dir);
    if (!listing) continue;
    for (const auto& e : *listing) {
      if (named(e.Name)) return true;
      if (e.Kind == platform::EntryKind::Directory) dirs.push_back(dir / core::PathFromUTF8(e.Name));
    }
  }
  return false;
}

void Emit(const ProgressFn& fn, const Progress& p) {
  if (fn) fn(p);
}

// A report that carries only a stage and its message.
Progress StageReport(std::string stage, std::string message) {
  Progress p;
  p.Stage = std::move(stage);
  p.Message = std::move(message);
  return p;
}

// The download step of Apply with one stream: the entries in manifest order, one at a time.
core::Status DownloadInOrder(const Updater& u, const core::Context& ctx, const std::string& base,
                             const std::vector<FileEntry>& changed, const std::vector<fs::path>& downloads,
                             const DownloadOptions& opts, Progress& p, const ProgressFn& progress) {
  const int total = static_cast<int>(changed.size());
  std::int64_t finished = 0;
  for (int i = 0; i < total; ++i) {
    const FileEntry& e = changed[static_cast<std::size_t>(i)];
    if (auto err = ctx.Err()) return std::unexpected(*err);
    p.CurrentFile = e.Path;
    p.FilesDone = i;
    p.BytesDone = finished;
    p.Message = core::Sprintf("Скачивание %s (%d/%d)", e.Path, i + 1, total);
    Emit(progress, p);
    auto st = u.DownloadEntryTo(ctx, base, downloads[static_cast<std::size_t>(i)],
                                [&](std::int64_t n) {
                                  p.BytesDone = finished + n;
                                  Emit(progress, p);
                                },
                                e, opts);
    if (!st) return core::Wrap(core::Sprintf("download %s", e.Path), st.error());
    finished += e.Size;
  }
  return {};
}

}  // namespace

// --- Updater accessors -------------------------------------------------------------------------

fs::path Updater::FullPath(const std::string& name) const { return core::JoinClean(BaseDir, core::PathFromUTF8(name)); }

// A copy of the pointer, held for the whole request, so that the client outlives it even when the
// member is replaced meanwhile.
std::shared_ptr<platform::HttpClient> Updater::ClientOrDefault() const { return Client ? Client : platform::DefaultHttpClient(); }

std::string Updater::LauncherName() const { return LauncherManifestName.empty() ? SelfExeName : LauncherManifestName; }

// --- Check -------------------------------------------------------------------------------------

core::Result<Manifest> Updater::FetchRemoteManifest(const core::Context& ctx) const {
  // Far above any real release (a manifest row takes about 150 bytes): a body beyond it is a
  // broken or hostile server, not something to keep in memory until the deadline.
  constexpr std::size_t kMaxManifest = 32 << 20;
  auto http = ClientOrDefault();
  auto body = platform::GetSmallBody(ctx, *http, ManifestURL, kMaxManifest, platform::StatusError);
  if (!body) return std::unexpected(body.error());
  // Nothing of an unsigned or tampered manifest is read, not even to decode it.
  if (PublicKey)
    if (auto st = VerifyManifestSignature(ctx, *http, ManifestURL, *body, *PublicKey); !st)
      return std::unexpected(st.error());
  auto m = DecodeManifest(*body, true);
  if (!m) return core::Wrap("decode manifest", m.error());
  return m;
}

core::Result<CheckResult> Updater::Check(const core::Context& ctx, const ProgressFn& progress) const {
  Emit(progress, StageReport("checking_manifest", "Проверка обновлений..."));
  auto remote = FetchRemoteManifest(ctx);
  if (!remote) return core::Wrap("fetch manifest", remote.error());
  // Refused here, before anything is compared, downloaded or recorded.
  if (auto st = ValidateManifest(*remote); !st) return core::Wrap("fetch manifest", st.error());
  auto local = LoadLocalManifest(FullPath(ManifestFile));
  if (!local) return std::unexpected(local.error());
  auto version = LoadLocalVersion(FullPath(VersionFile));
  if (!version) return std::unexpected(version.error());
  if (PublicKey)
    if (auto st = RefuseRollback(remote->Version, *version); !st) return std::unexpected(st.error());
  Emit(progress, StageReport("diff", "Сравнение файлов..."));

  CheckResult res;
  res.Local = std::move(*local);
  res.Remote = std::move(*remote);
  res.LocalVersion = std::move(*version);
  res.Changed = FilterSelf(Diff(BaseDir, res.Remote.Entries(), res.Local.Entries()), LauncherName());
  // A launcher that cannot be read never blocks the check.
  if (auto self = DetectSelfUpdate(res.Remote.Entries(), SelfExePath, LauncherName())) res.SelfUpdate = *self;
  res.UpToDate = res.Changed.empty() && !res.SelfUpdate && res.LocalVersion == res.Remote.Version;
  return res;
}

core::Status Updater::EnsureCleanState(const std::vector<FileEntry>& resumable) const {
  // Another launcher's downloads in progress are not leftovers. Where no lock file can be made
  // (a missing folder), no launcher can be downloading either: the clean-up goes on.
  auto lock = LockInstallation(BaseDir);
  if (!lock && InstallBusy(lock.error())) return core::Fail(lock.error());
  // Working out the names of the downloads costs file-system queries per entry; one walk of the
  // tree (names only, as the listing gives them) tells first whether any name could be one. After
  // a finished update there is none, and the clean-up ends there.
  if (!AnyDownloadName(BaseDir, SelfExePath)) return {};
  // Only names that the updater itself gives its downloads: every other file is the game's or the
  // player's, whatever its name. An unreadable local manifest leaves only the other names.
  std::vector<FileEntry> entries;
  if (auto local = LoadLocalManifest(FullPath(ManifestFile))) entries = local->Entries();
  const std::size_t firstResumable = entries.size();
  entries.insert(entries.end(), resumable.begin(), resumable.end());

  std::unordered_set<fs::path::string_type> installed;  // targets: never deleted, even when named so
  std::unordered_map<fs::path::string_type, std::int64_t> parts;  // kept for the next download
  std::vector<fs::path> doomed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto t = EntryTarget(BaseDir, entries[i].Path);
    if (!t) continue;
    installed.insert(t->native());
    fs::path d = DownloadPath(*t, BaseDir, entries[i].Path);
    if (i >= firstResumable) parts.emplace(d.native(), entries[i].Size);
    doomed.push_back(std::move(d));
  }
  if (!SelfExePath.empty()) doomed.push_back(core::WithSuffix(core::Clean(SelfExePath), ".new"));
  for (const auto& p : doomed) {
    if (installed.contains(p.native())) continue;
    std::error_code ec;
    const auto type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::not_found || type == fs::file_type::directory || ec) continue;
    auto part = parts.find(p.native());
    if (part != parts.end() && IsPartial(p, part->second)) continue;
    fs::remove(p, ec);
  }
  return {};
}

DiskSpace Updater::DownloadSpace(const std::vector<FileEntry>& changed) const {
  DiskSpace out;
  for (const auto& e : changed) {
    std::int64_t kept = 0;
    if (auto t = EntryTarget(BaseDir, e.Path)) {
      const fs::path d = DownloadPath(*t, BaseDir, e.Path);
      std::error_code ec;
      if (IsPartial(d, e.Size)) kept = static_cast<std::int64_t>(fs::file_size(d, ec));
      if (ec) kept = 0;
    }
    out.Needed += std::max<std::int64_t>(0, e.Size - kept);
  }
  std::error_code ec;
  const auto info = fs::space(BaseDir, ec);
  if (!ec && info.available != static_cast<std::uintmax_t>(-1))
    out.Available = static_cast<std::int64_t>(std::min<std::uintmax_t>(info.available, INT64_MAX));
  return out;
}

// --- Apply -------------------------------------------------------------------------------------

core::Status Updater::Apply(const core::Context& ctx, const CheckResult& res, const ProgressFn& progress) const {
  // From the clean-up to the record: another launcher would take these ".new" files for its own.
  // The lock file lives in the installation, which a first install may have yet to make.
  std::error_code made;
  fs::create_directories(BaseDir, made);
  auto lock = LockInstallation(BaseDir);
  if (!lock) return core::Fail(lock.error());
  const auto& changed = res.Changed;

  // Resolve: every target, download and file in the way, before the first byte.
  auto plan = PlanCommit(BaseDir, changed, res.Local.Entries());
  if (!plan) return std::unexpected(plan.error());

  Progress p = StageReport("downloading", "Скачивание обновлений...");
  p.FilesTotal = static_cast<int>(changed.size());
  p.BytesTotal = TotalSize(changed);
  Emit(progress, p);

  std::string base = res.Remote.BaseURL;
  if (base.empty()) {
    if (auto d = DeriveBaseUrl(ManifestURL)) base = std::move(*d);
  }

  // What an earlier, interrupted run left for these entries is continued; every other ".new"
  // file is a leftover that nothing will use. Only files verified in this run are committed.
  if (auto st = EnsureCleanState(changed); !st) return st;
  // A full disk is found now, not part-way through the downloads.
  if (const DiskSpace space = DownloadSpace(changed); !space.Enough())
    return core::Fail(core::Sprintf("not enough disk space: the update needs %s, %s free",
                                    core::FormatBytes(space.Needed), core::FormatBytes(space.Available)),
                      core::Errc::NoSpace);

  // Download.
  RateLimiter limiter(RateLimit);
  DownloadOptions opts;
  opts.Resume = true;
  opts.Limiter = limiter.Limited() ? &limiter : nullptr;
  opts.Delta = true;
  opts.Installed = &res.Local.Entries();
  auto downloaded = Streams > 1
                        ? DownloadConcurrently(*this, ctx, base, changed, plan->Downloads, Streams, opts, p, progress)
                        : DownloadInOrder(*this, ctx, base, changed, plan->Downloads, opts, p, progress);
  if (!downloaded) return downloaded;

  // Commit.
  if (auto st = SealDownloads(*plan, changed); !st) return st;
  Emit(progress, StageReport("applying", "Применение обновления..."));
  if (auto st = CommitDownloads(*plan); !st) return st;

  // Record.
  if (auto st = RecordInstalled(FullPath(ManifestFile), FullPath(VersionFile), res.Remote); !st) return st;
  Emit(progress, StageReport("done", "Обновление установлено"));
  return {};
}

core::Status Updater::MarkAsCurrent(const Manifest& m) const {
  auto lock = LockInstallation(BaseDir);
  if (!lock) return core::Fail(lock.error());
  return RecordInstalled(FullPath(ManifestFile), FullPath(VersionFile), m);
}

}  // namespace updater
