// The manifest records, their JSON form, the two local files, the refusals and the comparisons
// of a check.
#include "updater/manifest.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <unordered_map>

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/dirlist.h"
#include "updater/delta_download.h"
#include "updater/selfupdate.h"

namespace updater {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

core::Status DecodeEntry(const bj::value& v, FileEntry& e) {
  core::json::ObjectReader r(v, "FileEntry");
  r.Str("path", e.Path).Int("size", e.Size).Str("sha256", e.SHA256).Str("url", e.URL);
  r.Custom("index", [&](const bj::value& i) {
    DecodeIndexRef(i, e.Index);
    return core::Status{};
  });
  return r.Outcome();
}

using core::EqualFold;

// The last element of a manifest path, either slash direction counting as a separator.
std::string_view BaseName(std::string_view p) {
  auto pos = p.find_last_of("/\\");
  return pos == std::string_view::npos ? p : p.substr(pos + 1);
}

// Whether s holds a C0 control character, DEL, or a C1 control character in UTF-8.
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// The file a manifest path names on a case-insensitive file system: both slash directions are
// separators, "." and empty elements and an element's trailing dots and spaces drop out (Windows
// ignores them), ".." takes back one element where there is one, and letters compare by their
// upper-case form.
std::string PathKey(std::string_view p) {
  const auto parts = core::ResolveSegments(p, "/\\", false, [](std::string_view seg) {
    if (seg != "..")
      while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
    return seg;
  });
  std::string joined;
  for (auto seg : parts) {
    if (!joined.empty()) joined += '/';
    joined += seg;
  }
  return core::UpperFold(joined);
}

}  // namespace

// --- JSON form ---------------------------------------------------------------------------------

core::Result<Manifest> DecodeManifest(std::string_view json, bool firstValueOnly) {
  // A manifest may list a hundred thousand files: its document lives in one arena, freed at once.
  auto doc = core::json::Parse(json, firstValueOnly ? core::json::Mode::FirstValue : core::json::Mode::Strict,
                               bj::make_shared_resource<bj::monotonic_resource>());
  if (!doc) return std::unexpected(doc.error());
  Manifest m;
  std::vector<FileEntry> files;
  core::json::ObjectReader r(*doc, "Manifest");
  r.Str("version", m.Version)
      .Custom("released_at",
              [&](const bj::value& v) -> core::Status {
                if (!v.is_string()) return r.TypeError("released_at", v, "time");
                auto t = core::ParseRFC3339(std::string_view(v.get_string()));
                if (!t) return core::Failf("parse released_at %q: %v", std::string_view(v.get_string()), t.error());
                m.ReleasedAt = *t;
                return {};
              })
      .Str("notes", m.Notes)
      .Str("base_url", m.BaseURL)
      .Array<FileEntry>("files", files, DecodeEntry);
  if (!r.Outcome()) return std::unexpected(r.Outcome().error());
  // Absent or null stays "no list", written back as null; [] stays an empty list.
  if (r.Has("files")) m.Files = std::move(files);
  return m;
}

std::string EncodeManifest(const Manifest& m) {
  bj::object o;
  o["version"] = m.Version;
  if (m.ReleasedAt) o["released_at"] = core::FormatRFC3339Nano(*m.ReleasedAt);
  if (!m.Notes.empty()) o["notes"] = m.Notes;
  if (!m.BaseURL.empty()) o["base_url"] = m.BaseURL;
  if (!m.Files) {
    o["files"] = nullptr;
  } else {
    bj::array files;
    files.reserve(m.Files->size());
    for (const auto& f : *m.Files) {
      bj::object e;
      e["path"] = f.Path;
      e["size"] = f.Size;
      e["sha256"] = f.SHA256;
      if (!f.URL.empty()) e["url"] = f.URL;
      if (f.Index) e["index"] = EncodeIndexRef(*f.Index);
      files.emplace_back(std::move(e));
    }
    o["files"] = std::move(files);
  }
  return core::json::Indented(o);
}

// --- Local files -------------------------------------------------------------------------------

core::Result<Manifest> LoadLocalManifest(const fs::path& path) {
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().Is(core::Errc::NotFound)) return Manifest{};
    return core::Wrap("read local manifest", data.error());
  }
  auto m = DecodeManifest(*data, false);
  if (!m) return core::Wrap("parse local manifest", m.error());
  return m;
}

namespace {

core::Status Replace(const fs::path& path, std::string_view bytes) {
  using P = fs::perms;
  auto r = core::ReplaceFile(path, bytes, P::owner_read | P::owner_write | P::group_read | P::others_read);
  if (!r) return std::unexpected(r.error().Cause);
  return {};
}

}  // namespace

core::Status SaveLocalManifest(const fs::path& path, const Manifest& m) { return Replace(path, EncodeManifest(m)); }

core::Result<std::string> LoadLocalVersion(const fs::path& path) {
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().Is(core::Errc::NotFound)) return std::string();
    return std::unexpected(data.error());
  }
  // Version files may come from any editor: every Unicode white space goes.
  return std::string(core::Trim(*data, core::Spaces::Unicode));
}

core::Status SaveLocalVersion(const fs::path& path, std::string_view version) {
  return Replace(path, std::string(version) + "\n");
}

// --- Comparison --------------------------------------------------------------------------------

core::Result<fs::path> EntryTarget(const fs::path& baseDir, const std::string& manifestPath) {
  auto refuse = [&](std::string_view why) { return core::Failf("manifest path %q refused: %s", manifestPath, why); };
  if (manifestPath.empty()) return refuse("empty");
  // A NUL would cut the name handed to the system (the ".new" suffix with it); other control
  // characters have no business in a file name either.
  if (HasControl(manifestPath)) return refuse("control character");
  // Published paths use forward slashes; a backslash is a separator where the launcher comes
  // from, so it is one here too rather than part of a file name.
  std::string p = manifestPath;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.front() == '/') return refuse("absolute path");
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
    return refuse("drive or volume name");
  fs::path base = core::Clean(baseDir);
  fs::path target = core::JoinClean(base, core::PathFromUTF8(p));
  // Inside means below base: the base itself is no file target either.
  auto rel = target.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return refuse("outside the installation directory");
  return target;
}

namespace {

std::vector<std::string> PathKeys(const std::vector<FileEntry>& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(PathKey(f.Path));
  return keys;
}

// Refuses two entries of one key; fills seen with each key's entry.
core::Status DistinctKeys(const std::vector<FileEntry>& files, const std::vector<std::string>& keys,
                          std::unordered_map<std::string_view, std::size_t>& seen) {
  seen.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto [it, fresh] = seen.try_emplace(keys[i], i);
    if (fresh) continue;
    const std::string& first = files[it->second].Path;
    if (first == files[i].Path) return core::Failf("duplicate path %q", first);
    return core::Failf("paths %q and %q name the same file", first, files[i].Path);
  }
  return {};
}

// The key drops what the file system ignores (trailing dots and spaces, letter case).
bool IsDownloadKey(std::string_view key) {
  if (auto slash = key.rfind('/'); slash != std::string_view::npos) key.remove_prefix(slash + 1);
  return key.ends_with(".NEW");
}

core::Status DownloadNameRefused(const std::string& manifestPath) {
  return core::Failf("manifest path %q refused: names ending in \".new\" are the updater's downloads", manifestPath);
}

}  // namespace

core::Status CheckDistinctPaths(const std::vector<FileEntry>& files) {
  const auto keys = PathKeys(files);
  std::unordered_map<std::string_view, std::size_t> seen;
  return DistinctKeys(files, keys, seen);
}

bool IsDownloadName(std::string_view manifestPath) { return IsDownloadKey(PathKey(manifestPath)); }

core::Status RefuseDownloadName(const std::string& manifestPath) {
  if (!IsDownloadName(manifestPath)) return {};
  return DownloadNameRefused(manifestPath);
}

// Each path's key is worked out once: a manifest may list a hundred thousand files.
core::Status ValidateManifest(const Manifest& m) {
  if (core::Trim(m.Version, core::Spaces::Unicode).empty()) return core::Fail("manifest names no version");
  const auto& files = m.Entries();
  const auto keys = PathKeys(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& e = files[i];
    if (HasControl(e.Path)) return core::Failf("manifest path %q refused: control character", e.Path);
    if (HasControl(e.SHA256)) return core::Failf("manifest path %q: control character in sha256", e.Path);
    if (HasControl(e.URL)) return core::Failf("manifest path %q: control character in url", e.Path);
    if (e.Index && (HasControl(e.Index->URL) || HasControl(e.Index->SHA256)))
      return core::Failf("manifest path %q: control character in index", e.Path);
    if (IsDownloadKey(keys[i])) return DownloadNameRefused(e.Path);
  }
  std::unordered_map<std::string_view, std::size_t> seen;
  if (auto st = DistinctKeys(files, keys, seen); !st) return st;
  // A path that is also another entry's folder can never be installed whole.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view key = keys[i];
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1))
      if (auto it = seen.find(key.substr(0, slash)); it != seen.end())
        return core::Failf("manifest path %q is a file and a folder of %q", files[it->second].Path, files[i].Path);
  }
  return {};
}

namespace {

// True when joining p to a clean base needs no cleaning: relative, no empty, "." or ".." element.
bool IsPlainRelative(std::string_view p) {
  for (std::string_view seg : core::PathSegments(p))
    if (seg.empty() || seg == "." || seg == "..") return false;
  return true;
}

}  // namespace

namespace {

// Finds texts by their hash: (hash, position) pairs sorted once, searched without touching the
// texts except on a hash match. Cheaper than a node-based map for a hundred thousand paths.
class HashIndex {
 public:
  template <class Get>
  HashIndex(std::size_t n, Get get) : keys_(n) {
    for (std::size_t i = 0; i < n; ++i) keys_[i] = {std::hash<std::string_view>{}(get(i)), i};
    std::sort(keys_.begin(), keys_.end());
  }
  // The last position whose text equals s, or npos.
  template <class Get>
  std::size_t Find(std::string_view s, Get get) const {
    std::size_t h = std::hash<std::string_view>{}(s);
    auto it = std::upper_bound(keys_.begin(), keys_.end(), std::pair{h, static_cast<std::size_t>(-1)});
    while (it != keys_.begin() && (--it)->first == h)
      if (get(it->second) == s) return it->second;
    return npos;
  }
  // Whether two positions hold the same text.
  template <class Get>
  bool HasDuplicates(Get get) const {
    for (std::size_t i = 1; i < keys_.size(); ++i)
      if (keys_[i].first == keys_[i - 1].first && get(keys_[i].second) == get(keys_[i - 1].second)) return true;
    return false;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  std::vector<std::pair<std::size_t, std::size_t>> keys_;
};

}  // namespace

std::vector<FileEntry> Diff(const fs::path& baseDir, const std::vector<FileEntry>& remote,
                            const std::vector<FileEntry>& local) {
  auto localPath = [&](std::size_t j) { return std::string_view(local[j].Path); };
  const HashIndex byPath(local.size(), localPath);
  // Without repeated local paths an entry at the same position under the same path is the
  // match, and the common case (both lists in the same order) needs no search at all.
  const bool repeats = byPath.HasDuplicates(localPath);
  auto recorded = [&](std::size_t i) -> const FileEntry* {
    const std::string& p = remote[i].Path;
    if (!repeats && i < local.size() && local[i].Path == p) return &local[i];
    std::size_t j = byPath.Find(p, localPath);  // the later of two equal paths wins
    return j == HashIndex::npos ? nullptr : &local[j];
  };

  const fs::path base = core::Clean(baseDir);
  // Whether the file information of an entry's path can be had. A directory standing there
  // counts as present; anything unreadable as missing.
  auto exists = [&](std::string_view sv) {
    std::string p(sv);
    std::error_code ec;
    const fs::path rel = core::PathFromUTF8(p);
    auto st = fs::status(IsPlainRelative(p) ? base / rel : core::JoinClean(base, rel), ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
  };

  // Entries recorded with the same digest need only that presence test. One status query per
  // entry costs a system call each; a directory holding many of them is listed once instead, and
  // its listing answers for every plain name that is no link. Links, names the listing lacks and
  // directories that cannot be listed still get the query, so the outcome is the same.
  constexpr std::size_t kListFrom = 16;
  std::vector<char> changed(remote.size(), 1);
  std::vector<std::string_view> norm(remote.size());  // the path with forward slashes
  std::deque<std::string> converted;                  // backing for paths that had backslashes
  std::unordered_map<std::string_view, std::vector<std::size_t>> byDir;
  for (std::size_t i = 0; i < remote.size(); ++i) {
    const FileEntry& r = remote[i];
    const FileEntry* l = recorded(i);
    if (!l || !EqualFold(l->SHA256, r.SHA256)) continue;
    norm[i] = r.Path;
    if (r.Path.find('\\') != std::string::npos) {
      std::string& c = converted.emplace_back(r.Path);
      std::replace(c.begin(), c.end(), '\\', '/');
      norm[i] = c;
    }
    changed[i] = 2;  // to be decided
    if (IsPlainRelative(norm[i])) {
      auto slash = norm[i].rfind('/');
      byDir[slash == std::string_view::npos ? std::string_view() : norm[i].substr(0, slash)].push_back(i);
    }
  }
  for (const auto& [dir, idx] : byDir) {
    if (idx.size() < kListFrom) continue;
    auto listing = platform::ListDirectory(dir.empty() ? base : base / core::PathFromUTF8(dir));
    if (!listing) continue;
    const auto& entries = *listing;
    auto listed = [&](std::size_t k) { return std::string_view(entries[k].Name); };
    const HashIndex index(entries.size(), listed);
    for (std::size_t i : idx) {
      std::string_view name = norm[i];
      if (!dir.empty()) name.remove_prefix(dir.size() + 1);
      std::size_t k = index.Find(name, listed);
      if (k != HashIndex::npos && entries[k].Kind != platform::EntryKind::Symlink) changed[i] = 0;
    }
  }
  std::vector<FileEntry> out;
  for (std::size_t i = 0; i < remote.size(); ++i) {
    if (changed[i] == 2) changed[i] = exists(norm[i]) ? 0 : 1;
    if (changed[i]) out.push_back(remote[i]);  // a repeated path is judged, and listed, each time
  }
  return out;
}

std::vector<FileEntry> FilterSelf(const std::vector<FileEntry>& files, const std::string& name) {
  if (name.empty()) return files;
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (const auto& f : files)
    if (!EqualFold(BaseName(f.Path), name)) out.push_back(f);
  return out;
}

std::optional<std::size_t> FindLauncherEntry(const std::vector<FileEntry>& files, const std::string& name) {
  const std::string_view want = name.empty() ? std::string_view(kWindowsLauncherEntry) : std::string_view(name);
  // The running launcher sits at the top of the installation: an entry there is its own, whatever
  // a folder lists before it.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (EqualFold(files[i].Path, want)) return i;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (EqualFold(BaseName(files[i].Path), want)) return i;
  return std::nullopt;
}


std::int64_t TotalSize(const std::vector<FileEntry>& files) {
  std::int64_t n = 0;
  for (const auto& f : files) n += f.Size;
  return n;
}

}  // namespace updater
