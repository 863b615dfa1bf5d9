// Check, download and commit: the updater's network and disk work.
#include "updater/updater.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/dirlist.h"
#include "platform/filesync.h"
#include "platform/sha256.h"
#include "updater/download_pipeline.h"
#include "updater/release_signature.h"
#include "updater/streams.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

void emit(const ProgressFn& fn, const Progress& p) {
  if (fn) fn(p);
}

// A report that carries only a stage and its message.
Progress StageReport(std::string stage, std::string message) {
  Progress p;
  p.Stage = std::move(stage);
  p.Message = std::move(message);
  return p;
}

using core::EqualFold;

// Slash-separated path cleaning: "." and ".." resolved, repeated slashes merged, no trailing
// slash; "." for nothing, "/" for the root.
std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k || rooted) out += '/';
    out += parts[k];
  }
  return out;
}

core::Result<boost::urls::url> ParseURL(const std::string& s) {
  auto r = boost::urls::parse_uri(s);
  if (!r) return core::Failf("parse %q: %s", core::RedactURL(s), r.error().message());
  return boost::urls::url(*r);
}

// With an authority a path must start at the root; the library would otherwise adjust it.
void SetPath(boost::urls::url& u, std::string path) {
  if (u.has_authority() && !path.starts_with('/')) {
    if (path == ".") path.clear();
    path.insert(path.begin(), '/');
  }
  u.set_path(path);
}

// Flushes files to the device from a few threads at once. A journaling file system commits
// flushes that arrive together in one go: 2,000 small files take about 0.4 s this way against
// 10 s one after another on an ext4 disk. Gives the first file (in list order) that failed.
std::optional<std::pair<std::size_t, core::Error>> FlushFiles(const std::vector<fs::path>& files) {
  constexpr std::size_t kThreads = 8;
  std::vector<std::optional<core::Error>> errors(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < files.size();)
      if (auto st = platform::SyncPath(files[i]); !st) errors[i] = st.error();
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t t = 1; t < std::min(kThreads, files.size()); ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer helpers, or none: this thread still flushes whatever is left.
    }
    work();
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (errors[i]) return std::pair{i, *errors[i]};
  return std::nullopt;
}

}  // namespace

// --- Updater accessors -------------------------------------------------------------------------

fs::path Updater::fullPath(const std::string& name) const { return core::JoinClean(BaseDir, core::PathFromUTF8(name)); }

// A copy of the pointer, held for the whole request, so that the client outlives it even when the
// member is replaced meanwhile.
std::shared_ptr<platform::HttpClient> Updater::client() const { return Client ? Client : platform::DefaultHttpClient(); }

std::string Updater::launcherName() const { return LauncherManifestName.empty() ? SelfExeName : LauncherManifestName; }

// --- URLs --------------------------------------------------------------------------------------

core::Result<std::string> deriveBaseURL(const std::string& manifestURL) {
  try {
    auto u = ParseURL(manifestURL);
    if (!u) return std::unexpected(u.error());
    std::string p = u->path();
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    SetPath(*u, CleanSlashPath(dir + "/files") + "/");
    return std::string(u->buffer());
  } catch (const std::exception& e) {
    return core::Failf("parse %q: %s", core::RedactURL(manifestURL), e.what());
  }
}

core::Result<std::string> joinURL(const std::string& baseURL, const std::string& relPath) {
  try {
    auto u = ParseURL(baseURL);
    if (!u) return std::unexpected(u.error());
    std::string base = u->path();
    std::string joined = base.empty() ? relPath : relPath.empty() ? base : base + "/" + relPath;
    SetPath(*u, joined.empty() ? std::string() : CleanSlashPath(joined));
    return std::string(u->buffer());
  } catch (const std::exception& e) {
    return core::Failf("parse %q: %s", core::RedactURL(baseURL), e.what());
  }
}

// --- Check -------------------------------------------------------------------------------------

core::Result<std::string> fileSHA256(const fs::path& path) {
  platform::Sha256 h;
  auto st = core::ForEachChunk(path, kReadBuffer, [&](std::string_view piece) -> core::Status {
    h.Update(piece);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return h.FinishHex();
}

core::Result<std::optional<std::size_t>> DetectSelfUpdate(const std::vector<FileEntry>& files, const fs::path& exePath,
                                                          const std::string& launcherName) {
  auto idx = findLauncherEntry(files, launcherName);
  if (!idx || exePath.empty()) return std::optional<std::size_t>();
  auto sum = fileSHA256(exePath);
  if (!sum) return std::unexpected(sum.error());
  if (EqualFold(*sum, files[*idx].SHA256)) return std::optional<std::size_t>();
  return idx;
}

core::Result<Manifest> Updater::fetchRemoteManifest(const core::Context& ctx) const {
  // Far above any real release (a manifest row takes about 150 bytes): a body beyond it is a
  // broken or hostile server, not something to keep in memory until the deadline.
  constexpr std::size_t kMaxManifest = 32 << 20;
  auto tooLarge = [] { return core::Failf("response body larger than %d MiB", static_cast<long long>(kMaxManifest >> 20)); };
  std::string body;
  platform::HttpHandlers h;
  h.onHead = [&](const platform::HttpHead& head) -> core::Status {
    if (head.status != 200) return core::Failf("HTTP %d: %s", head.status, head.statusText);
    if (head.contentLength > static_cast<long long>(kMaxManifest)) return tooLarge();
    // A large manifest is read without growing the buffer piece by piece.
    if (head.contentLength > 0) body.reserve(static_cast<std::size_t>(head.contentLength));
    return {};
  };
  h.onData = [&](std::string_view piece) -> core::Status {
    if (body.size() + piece.size() > kMaxManifest) return tooLarge();
    body.append(piece);
    return {};
  };
  auto http = client();
  auto res = http->Get(ctx, ManifestURL, h);
  if (!res) return std::unexpected(res.error());
  // Nothing of an unsigned or tampered manifest is read, not even to decode it.
  if (PublicKey)
    if (auto st = VerifyManifestSignature(ctx, *http, ManifestURL, body, *PublicKey); !st)
      return std::unexpected(st.error());
  auto m = DecodeManifest(body, true);
  if (!m) return core::Wrap("decode manifest", m.error());
  return m;
}

core::Result<CheckResult> Updater::Check(const core::Context& ctx, const ProgressFn& progress) const {
  emit(progress, StageReport("checking_manifest", "Проверка обновлений..."));
  auto remote = fetchRemoteManifest(ctx);
  if (!remote) return core::Wrap("fetch manifest", remote.error());
  // Refused here, before anything is compared, downloaded or recorded.
  if (auto st = ValidateManifest(*remote); !st) return core::Wrap("fetch manifest", st.error());
  auto local = LoadLocalManifest(fullPath(ManifestFile));
  if (!local) return std::unexpected(local.error());
  auto version = LoadLocalVersion(fullPath(VersionFile));
  if (!version) return std::unexpected(version.error());
  if (PublicKey)
    if (auto st = RefuseRollback(remote->Version, *version); !st) return std::unexpected(st.error());
  emit(progress, StageReport("diff", "Сравнение файлов..."));

  CheckResult res;
  res.Local = std::move(*local);
  res.Remote = std::move(*remote);
  res.LocalVersion = std::move(*version);
  res.Changed = filterSelf(Diff(BaseDir, res.Remote.files(), res.Local.files()), launcherName());
  // A launcher that cannot be read never blocks the check.
  if (auto self = DetectSelfUpdate(res.Remote.files(), SelfExePath, launcherName())) res.SelfUpdate = *self;
  res.UpToDate = res.Changed.empty() && !res.SelfUpdate && res.LocalVersion == res.Remote.Version;
  return res;
}

core::Status Updater::EnsureCleanState() const {
  // Our own walk rather than the recursive iterator, so that an unreadable directory is skipped
  // and the rest is still visited; links are not followed.
  std::vector<fs::path> dirs{BaseDir};
  std::vector<fs::path> doomed;
  while (!dirs.empty()) {
    fs::path dir = std::move(dirs.back());
    dirs.pop_back();
    auto listing = platform::ListDirectory(dir);
    if (!listing) continue;
    for (const auto& e : *listing) {
      if (e.kind == platform::EntryKind::directory) {
        dirs.push_back(dir / core::PathFromUTF8(e.name));
      } else if (e.name.ends_with(".new")) {
        doomed.push_back(dir / core::PathFromUTF8(e.name));
      }
    }
  }
  for (const auto& p : doomed) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  return {};
}

// --- Download ----------------------------------------------------------------------------------

core::Status Updater::downloadFile(const core::Context& ctx, const std::string& baseURL, const ChunkFn& onChunk,
                                   const FileEntry& e) const {
  auto target = entryTarget(BaseDir, e.Path);
  if (!target) return std::unexpected(target.error());
  return downloadEntryTo(ctx, baseURL, core::WithSuffix(*target, ".new"), onChunk, e);
}

core::Status Updater::downloadEntryTo(const core::Context& ctx, const std::string& baseURL, const fs::path& dest,
                                      const ChunkFn& onChunk, const FileEntry& e) const {
  std::string url = e.URL;
  if (url.empty()) {
    auto j = joinURL(baseURL, e.Path);
    if (!j) return std::unexpected(j.error());
    url = std::move(*j);
  }

  // The network read hands its pieces to a writer thread that writes and hashes them, and waits
  // only when the writer is a few blocks behind. A failed write or flush ends the transfer through
  // its own context.
  core::ScopedContext transfer(ctx.WithCancel());
  std::optional<core::File> f;
  std::unique_ptr<DownloadPipeline> pipe;  // stopped before the file closes
  progressReader counter{onChunk};

  platform::HttpHandlers h;
  h.onHead = [&](const platform::HttpHead& head) -> core::Status {
    if (head.status != 200) return core::Failf("HTTP %d for %s", head.status, core::RedactURL(url));
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return core::Fail(core::PathError("mkdir", dest.parent_path(), ec));
    auto created = core::File::Create(dest);
    if (!created) return std::unexpected(created.error());
    f = std::move(*created);
    auto started = DownloadPipeline::Start(*f, transfer.get());
    if (!started) return std::unexpected(started.error());
    pipe = std::move(*started);
    return {};
  };
  h.onData = [&](std::string_view piece) -> core::Status {
    if (auto st = pipe->Push(piece); !st) return st;
    counter.Read(piece);
    return {};
  };

  auto res = client()->Get(transfer, url, h);
  auto discard = [&] {
    pipe.reset();
    f.reset();
    std::error_code ec;
    fs::remove(dest, ec);
  };
  if (!res) {
    if (!f) return std::unexpected(res.error());
    auto writeError = pipe ? pipe->Abort() : std::nullopt;
    const bool interrupted = pipe && pipe->Interrupted();
    discard();
    // A failed write or flush is the cause, whatever the cancelled transfer reported.
    if (writeError) return core::Fail(*writeError);
    // Cancelled while the read waited for the writer: worded as the client words a cancellation.
    if (interrupted) return core::Wrap(core::Sprintf("Get %q", core::RedactURL(url)), res.error());
    return std::unexpected(res.error());
  }
  if (!f) return core::Failf("no response for %s", core::RedactURL(url));  // the client always reports the head
  auto got = pipe->Finish();
  if (!got) {
    discard();
    return std::unexpected(got.error());
  }
  pipe.reset();
  if (auto st = f->Close(); !st) return st;

  if (!EqualFold(*got, e.SHA256)) {
    std::error_code ec;
    fs::remove(dest, ec);
    return core::Failf("sha256 mismatch: got %s, want %s", *got, e.SHA256);
  }
  return {};
}

// --- Apply -------------------------------------------------------------------------------------

core::Status Updater::Apply(const core::Context& ctx, const CheckResult& res, const ProgressFn& progress) const {
  const auto& changed = res.Changed;
  std::vector<fs::path> targets;
  targets.reserve(changed.size());
  for (const auto& e : changed) {
    auto t = entryTarget(BaseDir, e.Path);
    if (!t) return std::unexpected(t.error());
    targets.push_back(std::move(*t));
  }
  // Two entries for one file would commit the second from a ".new" that the first has used up.
  if (auto st = CheckDistinctPaths(changed); !st) return st;

  const int total = static_cast<int>(changed.size());
  Progress p = StageReport("downloading", "Скачивание обновлений...");
  p.FilesTotal = total;
  p.BytesTotal = TotalSize(changed);
  emit(progress, p);

  std::string base = res.Remote.BaseURL;
  if (base.empty()) {
    if (auto d = deriveBaseURL(ManifestURL)) base = std::move(*d);
  }

  std::vector<fs::path> downloads;
  downloads.reserve(targets.size());
  for (const auto& t : targets) downloads.push_back(core::WithSuffix(t, ".new"));

  if (Streams > 1) {
    if (auto st = DownloadConcurrently(*this, ctx, base, changed, downloads, Streams, p, progress); !st) return st;
  }
  std::int64_t finished = 0;
  for (int i = 0; Streams <= 1 && i < total; ++i) {
    const FileEntry& e = changed[static_cast<std::size_t>(i)];
    if (auto err = ctx.Err()) return std::unexpected(*err);
    p.CurrentFile = e.Path;
    p.FilesDone = i;
    p.BytesDone = finished;
    p.Message = core::Sprintf("Скачивание %s (%d/%d)", e.Path, i + 1, total);
    emit(progress, p);
    auto st = downloadEntryTo(ctx, base, core::WithSuffix(targets[static_cast<std::size_t>(i)], ".new"),
                              [&](std::int64_t n) {
                                p.BytesDone = finished + n;
                                emit(progress, p);
                              },
                              e);
    if (!st) return core::Wrap(core::Sprintf("download %s", e.Path), st.error());
    finished += e.Size;
  }
  // Every download is on the device before any rename can put one in place, so a power cut
  // during the commit cannot leave an empty file under an installed name.
  if (auto failed = FlushFiles(downloads))
    return core::Wrap(core::Sprintf("download %s", changed[failed->first].Path), failed->second);

  emit(progress, StageReport("applying", "Применение обновления..."));

  // Every directory that gains an entry, up to the base (new directories are entries of their
  // parents), is flushed once after the renames and before the record names the new files.
  const fs::path root = core::Clean(BaseDir);
  std::vector<fs::path> dirs;
  std::unordered_set<fs::path::string_type> listed;
  auto flushLater = [&](const fs::path& d) {
    if (listed.insert(d.native()).second) dirs.push_back(d);
  };
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const fs::path& target = targets[i];
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::Wrap(core::Sprintf("mkdir for %s", core::PathToUTF8(target)),
                              core::PathError("mkdir", target.parent_path(), ec));
    fs::path d = root;
    flushLater(d);
    for (const auto& part : target.lexically_relative(root).parent_path()) flushLater(d /= part);
    fs::path fresh = core::WithSuffix(target, ".new");
    // Renaming replaces the target in one step, so it is never missing; deleting it first is
    // needed only when the rename cannot replace it (an empty directory in its place), and never
    // when there is no download to take its place.
    auto first = core::Rename(fresh, target);
    if (first) continue;
    if (fs::symlink_status(fresh, ec).type() != fs::file_type::regular)
      return core::Wrap(core::Sprintf("commit %s", core::PathToUTF8(target)), first.error());
    fs::remove(target, ec);
    if (auto st = core::Rename(fresh, target); !st)
      return core::Wrap(core::Sprintf("commit %s", core::PathToUTF8(target)), st.error());
  }
  for (const auto& d : dirs)
    if (auto st = platform::SyncDirectory(d); !st) return core::Wrap("commit", st.error());

  if (auto st = SaveLocalManifest(fullPath(ManifestFile), res.Remote); !st)
    return core::Wrap("save local manifest", st.error());
  if (auto st = SaveLocalVersion(fullPath(VersionFile), res.Remote.Version); !st)
    return core::Wrap("save local version", st.error());
  emit(progress, StageReport("done", "Обновление установлено"));
  return {};
}

core::Status Updater::MarkAsCurrent(const Manifest& m) const {
  if (auto st = SaveLocalManifest(fullPath(ManifestFile), m); !st) return st;
  return SaveLocalVersion(fullPath(VersionFile), m.Version);
}

}  // namespace updater
