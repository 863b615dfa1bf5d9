// Check, download and commit: the updater's network and disk work.
#include "updater/updater.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/dirlist.h"
#include "platform/filesync.h"
#include "platform/sha256.h"
#include "updater/delta_download.h"
#include "updater/download_pipeline.h"
#include "updater/install_lock.h"
#include "updater/release_signature.h"
#include "updater/rate_limit.h"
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

// Hashes a file from its start into h; the bytes hashed. Stops with ctx's error when it ends.
core::Result<std::int64_t> HashFile(const fs::path& path, platform::Sha256& h, const core::Context* ctx) {
  std::int64_t n = 0;
  // Only a regular file: a FIFO put at the name would hold the read for ever.
  auto f = core::File::OpenRegular(path);
  if (!f) return std::unexpected(f.error());
  auto st = core::ForEachChunk(*f, kReadBuffer, [&](std::string_view piece) -> core::Status {
    if (ctx)
      if (auto err = ctx->Err()) return core::Fail(*err);
    h.Update(piece);
    n += static_cast<std::int64_t>(piece.size());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

// A part that an interrupted download left: a regular file shorter than the entry.
bool IsPartial(const fs::path& p, std::int64_t entrySize) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return false;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0 && static_cast<std::int64_t>(size) < entrySize;
}

// The stem of a file that stands where a folder of target must be, below base; none when every
// folder on the way is a folder or is missing.
std::optional<fs::path> FileInTheWay(const fs::path& target, const fs::path& base) {
  std::error_code ec;
  // The usual case in one query: the target's folder is there.
  if (fs::is_directory(target.parent_path(), ec)) return std::nullopt;
  const fs::path root = core::Clean(base);
  fs::path d = root;
  for (const auto& part : target.lexically_relative(root).parent_path()) {
    d /= part;
    const auto st = fs::status(d, ec);  // a link to a folder is a folder here
    if (st.type() == fs::file_type::not_found) return std::nullopt;
    if (st.type() != fs::file_type::directory) {
      // A dangling link, a file or a device.
      if (fs::symlink_status(d, ec).type() == fs::file_type::not_found) return std::nullopt;
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace

fs::path downloadPath(const fs::path& target, const fs::path& baseDir, const std::string& manifestPath) {
  auto blocked = FileInTheWay(target, baseDir);
  if (!blocked) return core::WithSuffix(target, ".new");
  platform::Sha256 h;
  h.Update(manifestPath);
  return core::WithSuffix(*blocked, "." + h.FinishHex().substr(0, 16) + ".new");
}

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
  if (auto n = HashFile(path, h, nullptr); !n) return std::unexpected(n.error());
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

core::Status Updater::EnsureCleanState(const std::vector<FileEntry>& resumable) const {
  // Another launcher's downloads in progress are not leftovers. Where no lock file can be made
  // (a missing folder), no launcher can be downloading either: the clean-up goes on.
  auto lock = LockInstallation(BaseDir);
  if (!lock && InstallBusy(lock.error())) return core::Fail(lock.error());
  // Only names that the updater itself gives its downloads: every other file is the game's or the
  // player's, whatever its name. An unreadable local manifest leaves only the other names.
  std::vector<FileEntry> entries;
  if (auto local = LoadLocalManifest(fullPath(ManifestFile))) entries = local->files();
  const std::size_t firstResumable = entries.size();
  entries.insert(entries.end(), resumable.begin(), resumable.end());

  std::unordered_set<fs::path::string_type> installed;  // targets: never deleted, even when named so
  std::unordered_map<fs::path::string_type, std::int64_t> parts;  // kept for the next download
  std::vector<fs::path> doomed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto t = entryTarget(BaseDir, entries[i].Path);
    if (!t) continue;
    installed.insert(t->native());
    fs::path d = downloadPath(*t, BaseDir, entries[i].Path);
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
    if (auto t = entryTarget(BaseDir, e.Path)) {
      const fs::path d = downloadPath(*t, BaseDir, e.Path);
      std::error_code ec;
      if (IsPartial(d, e.Size)) kept = static_cast<std::int64_t>(fs::file_size(d, ec));
      if (ec) kept = 0;
    }
    out.needed += std::max<std::int64_t>(0, e.Size - kept);
  }
  std::error_code ec;
  const auto info = fs::space(BaseDir, ec);
  if (!ec && info.available != static_cast<std::uintmax_t>(-1))
    out.available = static_cast<std::int64_t>(std::min<std::uintmax_t>(info.available, INT64_MAX));
  return out;
}

// --- Download ----------------------------------------------------------------------------------

core::Status Updater::downloadFile(const core::Context& ctx, const std::string& baseURL, const ChunkFn& onChunk,
                                   const FileEntry& e) const {
  auto target = entryTarget(BaseDir, e.Path);
  if (!target) return std::unexpected(target.error());
  return downloadEntryTo(ctx, baseURL, downloadPath(*target, BaseDir, e.Path), onChunk, e);
}

namespace {

// One entry's download into its destination, in one transfer or, when a kept part cannot be
// continued, two.
class EntryDownload {
 public:
  EntryDownload(platform::HttpClient& client, const core::Context& ctx, std::string url, const fs::path& dest,
                std::int64_t size, const ChunkFn& onChunk, const DownloadOptions& opts)
      : client_(client), ctx_(ctx), url_(std::move(url)), dest_(dest), size_(size), onChunk_(onChunk), opts_(opts) {}

  // Set by the last transfer: the server's answer could not continue the kept part (a 206 that
  // starts elsewhere, or 416), so nothing was written and the file must come whole.
  bool restart = false;
  // Set by the last transfer: its body continued the kept part.
  bool appended = false;

  // One GET into dest; the digest of dest's whole content. With from > 0 it asks for the bytes
  // after dest's first from, whose digest so far is kept; a 200 answer replaces them instead.
  core::Result<std::string> Transfer(std::int64_t from, std::unique_ptr<platform::Sha256> kept) {
    restart = appended = false;
    const std::string shown = core::RedactURL(url_);
    // The network read hands its pieces to a writer thread that writes and hashes them, and
    // waits only when the writer is a few blocks behind. A failed write or flush ends the
    // transfer through its own context.
    core::ScopedContext transfer(ctx_.WithCancel());
    std::optional<core::File> f;
    std::unique_ptr<DownloadPipeline> pipe;  // stopped before the file closes
    progressReader counter{onChunk_};
    bool refused = false;  // an error status: what was kept goes too
    bool throttled = false;  // the context ended while the rate cap held the read

    platform::HttpHandlers h;
    h.rangeFrom = from;
    if (opts_.limiter) h.readPiece = static_cast<std::size_t>(opts_.limiter->Piece());
    h.onHead = [&](const platform::HttpHead& head) -> core::Status {
      // The rest continues the kept part only when it is the rest of a file of the entry's size.
      const bool append = from > 0 && head.status == 206 && head.rangeStart == from && head.rangeTotal == size_;
      if (from > 0 && !append && (head.status == 206 || head.status == 416)) {
        restart = true;
        if (head.status == 206 && head.rangeStart == from)
          return core::Failf("range answered for %d bytes in all, the entry has %d", head.rangeTotal, size_);
        return core::Failf("range answered with %s", head.statusText);
      }
      if (head.status != 200 && !append) {
        refused = true;
        return core::Failf("HTTP %d for %s", head.status, shown);
      }
      if (head.contentLength > size_ - (append ? from : 0)) {
        refused = true;
        return core::Failf("%s declares %d bytes, more than the entry's %d", shown, head.contentLength, size_);
      }
      std::error_code ec;
      fs::create_directories(dest_.parent_path(), ec);
      if (ec) return core::Fail(core::PathError("mkdir", dest_.parent_path(), ec));
      auto opened = append ? core::File::Append(dest_) : core::File::Create(dest_);
      if (!opened) return std::unexpected(opened.error());
      f = std::move(*opened);
      auto started = DownloadPipeline::Start(*f, transfer.get(), {}, append ? std::move(kept) : nullptr);
      if (!started) return std::unexpected(started.error());
      pipe = std::move(*started);
      if (append) {
        // The kept bytes count as done at once.
        appended = true;
        counter.total = from;
        if (onChunk_) onChunk_(from);
      }
      return {};
    };
    h.onData = [&](std::string_view piece) -> core::Status {
      // Nothing past the entry's size reaches the disk: a mirror that sends more cannot fill it.
      if (counter.total + static_cast<std::int64_t>(piece.size()) > size_) {
        refused = true;
        return core::Failf("%s sent more than the entry's %d bytes", shown, size_);
      }
      if (auto st = pipe->Push(piece); !st) return st;
      counter.Read(piece);
      if (opts_.limiter) {
        if (auto st = opts_.limiter->Take(transfer, static_cast<std::int64_t>(piece.size())); !st) {
          throttled = true;
          return st;
        }
      }
      return {};
    };

    auto res = client_.Get(transfer, url_, h);
    auto remove = [&] {
      std::error_code ec;
      fs::remove(dest_, ec);
    };
    if (!res) {
      if (!f) {
        if (refused) remove();
        return std::unexpected(res.error());
      }
      std::optional<core::Error> writeError;
      bool keep = opts_.resume && !refused;
      if (keep) {
        // What arrived is written out and kept for the next try.
        if (auto drained = pipe->Finish(); !drained) writeError = drained.error();
      } else {
        writeError = pipe->Abort();
      }
      const bool interrupted = pipe->Interrupted() || throttled;
      pipe.reset();
      auto closed = f->Close();
      f.reset();
      if (writeError || !closed) keep = false;
      std::error_code ec;
      if (keep && fs::file_size(dest_, ec) == 0) keep = false;
      if (!keep) remove();
      // A failed write or flush is the cause, whatever the cancelled transfer reported.
      if (writeError) return core::Fail(*writeError);
      if (refused) return std::unexpected(res.error());
      // Cancelled while the read waited for the writer or the rate cap: worded as the client
      // words a cancellation.
      if (interrupted) return core::Wrap(core::Sprintf("Get %q", shown), res.error());
      return std::unexpected(res.error());
    }
    if (!f) return core::Failf("no response for %s", shown);  // the client always reports the head
    auto got = pipe->Finish();
    pipe.reset();
    if (!got) {
      f.reset();
      remove();
      return std::unexpected(got.error());
    }
    if (auto st = f->Close(); !st) return std::unexpected(st.error());
    return got;
  }

 private:
  platform::HttpClient& client_;
  const core::Context& ctx_;
  const std::string url_;
  const fs::path& dest_;
  const std::int64_t size_;  // the entry's: the most that dest may hold
  const ChunkFn& onChunk_;
  const DownloadOptions& opts_;
};

}  // namespace

core::Status Updater::downloadEntryTo(const core::Context& ctx, const std::string& baseURL, const fs::path& dest,
                                      const ChunkFn& onChunk, const FileEntry& e, const DownloadOptions& opts) const {
  std::string url = e.URL;
  if (url.empty()) {
    auto j = joinURL(baseURL, e.Path);
    if (!j) return std::unexpected(j.error());
    url = std::move(*j);
  }
  auto c = client();
  if (opts.delta) {
    auto built = DeltaDownload(*this, *c, ctx, url, dest, onChunk, e, opts);
    if (!built) return std::unexpected(built.error());
    if (*built) return {};
  }
  EntryDownload d(*c, ctx, url, dest, e.Size, onChunk, opts);

  // A kept part is hashed first, in one pass, so that only the rest crosses the network; a file
  // that cannot be a part of this entry (as long as it or longer) is fetched whole.
  std::int64_t from = 0;
  std::unique_ptr<platform::Sha256> kept;
  if (opts.resume && IsPartial(dest, e.Size)) {
    kept = std::make_unique<platform::Sha256>();
    auto hashed = HashFile(dest, *kept, &ctx);
    if (!hashed && ctx.Err()) return std::unexpected(hashed.error());  // the part stays for later
    if (hashed) from = *hashed;
    if (from <= 0) kept.reset();
  }
  auto got = d.Transfer(from, std::move(kept));
  if (!got && d.restart) got = d.Transfer(0, nullptr);
  if (!got) return std::unexpected(got.error());
  if (!EqualFold(*got, e.SHA256) && d.appended) {
    // The kept part may have been spoiled on the disk: the whole file, once.
    std::error_code ec;
    fs::remove(dest, ec);
    got = d.Transfer(0, nullptr);
    if (!got) return std::unexpected(got.error());
  }
  if (!EqualFold(*got, e.SHA256)) {
    std::error_code ec;
    fs::remove(dest, ec);
    return core::Failf("sha256 mismatch: got %s, want %s", *got, e.SHA256);
  }
  // A body shorter than the entry whose digest still matches: the manifest contradicts itself.
  std::error_code ec;
  const auto held = fs::file_size(dest, ec);
  if (ec) return core::Fail(core::PathError("stat", dest, ec));
  if (static_cast<std::int64_t>(held) != e.Size) {
    fs::remove(dest, ec);
    return core::Failf("size mismatch: got %d bytes, want %d", static_cast<std::int64_t>(held), e.Size);
  }
  return {};
}

// --- Apply -------------------------------------------------------------------------------------

namespace {

using PathSet = std::unordered_set<fs::path::string_type>;

// The file of the installed release (installed: its files' targets) that stands where a folder
// of target must be, to be removed at the commit; none when nothing is in the way; an error naming
// it when it is not the installed release's and so stays.
core::Result<std::optional<fs::path>> FileToRemove(const fs::path& target, const fs::path& base,
                                                   const PathSet& installed) {
  auto blocking = FileInTheWay(target, base);
  if (!blocking) return std::optional<fs::path>();
  if (!installed.contains(blocking->native()))
    return core::Failf("%s: %s stands where a folder must be and is no file of the installed release",
                       core::PathToUTF8(target), core::PathToUTF8(*blocking));
  return blocking;
}

// Makes way for target: the file FileToRemove found, if an earlier entry has not removed it yet,
// and a folder at target when it holds nothing but the installed release's files and empty
// folders. A folder that holds anything else stays, and the rename then fails.
core::Status ClearTheWay(const fs::path& target, const std::optional<fs::path>& file, const PathSet& installed) {
  std::error_code ec;
  if (file && fs::symlink_status(*file, ec).type() != fs::file_type::directory && !fs::remove(*file, ec) && ec)
    return core::Fail(core::PathError("remove", *file, ec));
  if (fs::symlink_status(target, ec).type() != fs::file_type::directory) return {};
  std::vector<fs::path> files, folders;
  for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path p = core::Clean(it->path());
    const bool folder = !it->is_symlink(ec) && it->is_directory(ec);
    if (!folder && !installed.contains(p.native())) return {};
    (folder ? folders : files).push_back(std::move(p));
  }
  if (ec) return {};
  for (const auto& f : files)
    if (fs::remove(f, ec); ec) return core::Fail(core::PathError("remove", f, ec));
  for (auto d = folders.rbegin(); d != folders.rend(); ++d)  // the deepest first
    if (fs::remove(*d, ec); ec) return core::Fail(core::PathError("remove", *d, ec));
  if (fs::remove(target, ec); ec) return core::Fail(core::PathError("remove", target, ec));
  return {};
}

}  // namespace

core::Status Updater::Apply(const core::Context& ctx, const CheckResult& res, const ProgressFn& progress) const {
  // From the clean-up to the record: another launcher would take these ".new" files for its own.
  // The lock file lives in the installation, which a first install may have yet to make.
  std::error_code made;
  fs::create_directories(BaseDir, made);
  auto lock = LockInstallation(BaseDir);
  if (!lock) return core::Fail(lock.error());
  const auto& changed = res.Changed;
  std::vector<fs::path> targets;
  targets.reserve(changed.size());
  for (const auto& e : changed) {
    auto t = entryTarget(BaseDir, e.Path);
    if (!t) return std::unexpected(t.error());
    // A local manifest (a repair) is not validated like a remote one: the name of a download
    // would be committed from the download of another entry.
    if (auto st = RefuseDownloadName(e.Path); !st) return st;
    targets.push_back(std::move(*t));
  }
  // Two entries for one file would commit the second from a ".new" that the first has used up.
  if (auto st = CheckDistinctPaths(changed); !st) return st;
  // A file or folder of the installed release where the release needs the other kind goes at the
  // commit; anything else there stays. A file in the way stops the update before downloading.
  PathSet installed;
  for (const auto& e : res.Local.files())
    if (auto t = entryTarget(BaseDir, e.Path)) installed.insert(t->native());
  std::vector<std::optional<fs::path>> inTheWay;
  inTheWay.reserve(targets.size());
  for (const auto& t : targets) {
    auto w = FileToRemove(t, BaseDir, installed);
    if (!w) return std::unexpected(w.error());
    inTheWay.push_back(std::move(*w));
  }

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
  for (std::size_t i = 0; i < targets.size(); ++i) downloads.push_back(downloadPath(targets[i], BaseDir, changed[i].Path));

  // What an earlier, interrupted run left for these entries is continued; every other ".new"
  // file is a leftover that nothing will use. Only files verified in this run are committed.
  if (auto st = EnsureCleanState(changed); !st) return st;
  // A full disk is found now, not part-way through the downloads.
  if (const DiskSpace space = DownloadSpace(changed); !space.enough())
    return core::Fail(core::Sprintf("not enough disk space: the update needs %s, %s free",
                                    core::FormatBytes(space.needed), core::FormatBytes(space.available)),
                      core::Errc::no_space);
  RateLimiter limiter(RateLimit);
  DownloadOptions opts;
  opts.resume = true;
  opts.limiter = limiter.Limited() ? &limiter : nullptr;
  opts.delta = true;
  opts.installed = &res.Local.files();

  if (Streams > 1) {
    if (auto st = DownloadConcurrently(*this, ctx, base, changed, downloads, Streams, opts, p, progress); !st) return st;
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
    auto st = downloadEntryTo(ctx, base, downloads[static_cast<std::size_t>(i)],
                              [&](std::int64_t n) {
                                p.BytesDone = finished + n;
                                emit(progress, p);
                              },
                              e, opts);
    if (!st) return core::Wrap(core::Sprintf("download %s", e.Path), st.error());
    finished += e.Size;
  }
  // Every download is on the device before any rename can put one in place, so a power cut
  // during the commit cannot leave an empty file under an installed name.
  if (auto failed = FlushFiles(downloads))
    return core::Wrap(core::Sprintf("download %s", changed[failed->first].Path), failed->second);
  // Each download was cut at its entry's size; a different size now means another writer.
  for (std::size_t i = 0; i < changed.size(); ++i) {
    std::error_code ec;
    const auto held = fs::file_size(downloads[i], ec);
    if (ec) return core::Wrap(core::Sprintf("download %s", changed[i].Path), core::PathError("stat", downloads[i], ec));
    if (static_cast<std::int64_t>(held) != changed[i].Size)
      return core::Failf("download %s: %s holds %d bytes, the entry has %d", changed[i].Path,
                         core::PathToUTF8(downloads[i]), static_cast<std::int64_t>(held), changed[i].Size);
  }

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
    if (auto st = ClearTheWay(target, inTheWay[i], installed); !st)
      return core::Wrap(core::Sprintf("commit %s", core::PathToUTF8(target)), st.error());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return core::Wrap(core::Sprintf("mkdir for %s", core::PathToUTF8(target)),
                              core::PathError("mkdir", target.parent_path(), ec));
    fs::path d = root;
    flushLater(d);
    for (const auto& part : target.lexically_relative(root).parent_path()) flushLater(d /= part);
    // Renaming replaces the target in one step, so it is never missing. The target is never
    // deleted first: when the rename fails (a file held by another program) it stays as it was.
    if (auto st = core::Rename(downloads[i], target); !st)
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
  auto lock = LockInstallation(BaseDir);
  if (!lock) return core::Fail(lock.error());
  if (auto st = SaveLocalManifest(fullPath(ManifestFile), m); !st) return st;
  return SaveLocalVersion(fullPath(VersionFile), m.Version);
}

}  // namespace updater
