// The manifest records, their JSON form, the two local files, and the comparisons of a check.
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "updater/updater.h"

namespace updater {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

core::Status DecodeEntry(const bj::value& v, FileEntry& e) {
  core::json::ObjectReader r(v, "FileEntry");
  r.Str("path", e.Path).Int("size", e.Size).Str("sha256", e.SHA256).Str("url", e.URL);
  return r.status();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last element of a manifest path, either slash direction counting as a separator.
std::string_view BaseName(std::string_view p) {
  auto pos = p.find_last_of("/\\");
  return pos == std::string_view::npos ? p : p.substr(pos + 1);
}

// Length of the Unicode white-space character that starts (or, backwards, ends) s; 0 if none.
// The set is Unicode's White_Space property, as version files may come from any editor.
std::size_t SpaceAt(std::string_view s, bool atEnd) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = atEnd ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto m : kMulti)
    if (atEnd ? s.ends_with(m) : s.starts_with(m)) return m.size();
  return 0;
}

}  // namespace

// --- JSON form ---------------------------------------------------------------------------------

core::Result<Manifest> DecodeManifest(std::string_view json, bool firstValueOnly) {
  auto doc = core::json::Parse(json, firstValueOnly ? core::json::Mode::FirstValue : core::json::Mode::Strict);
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
  if (!r.status()) return std::unexpected(r.status().error());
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
    if (data.error().is(core::Errc::not_found)) return Manifest{};
    return core::Wrapf(data.error(), "read local manifest: %w", data.error());
  }
  auto m = DecodeManifest(*data, false);
  if (!m) return core::Failf("parse local manifest: %w", m.error());
  return m;
}

namespace {

core::Status Replace(const fs::path& path, std::string_view bytes) {
  using P = fs::perms;
  auto r = core::ReplaceFile(path, bytes, P::owner_read | P::owner_write | P::group_read | P::others_read);
  if (!r) return std::unexpected(r.error().cause);
  return {};
}

}  // namespace

core::Status SaveLocalManifest(const fs::path& path, const Manifest& m) { return Replace(path, EncodeManifest(m)); }

core::Result<std::string> LoadLocalVersion(const fs::path& path) {
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().is(core::Errc::not_found)) return std::string();
    return std::unexpected(data.error());
  }
  std::string_view v = *data;
  while (std::size_t n = SpaceAt(v, false)) v.remove_prefix(n);
  while (std::size_t n = SpaceAt(v, true)) v.remove_suffix(n);
  return std::string(v);
}

core::Status SaveLocalVersion(const fs::path& path, std::string_view version) {
  return Replace(path, std::string(version) + "\n");
}

// --- Comparison --------------------------------------------------------------------------------

core::Result<fs::path> entryTarget(const fs::path& baseDir, const std::string& manifestPath) {
  auto refuse = [&](std::string_view why) { return core::Failf("manifest path %q refused: %s", manifestPath, why); };
  if (manifestPath.empty()) return refuse("empty");
  // Published paths use forward slashes; a backslash is a separator where the launcher comes
  // from, so it is one here too rather than part of a file name.
  std::string p = manifestPath;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.front() == '/') return refuse("absolute path");
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
    return refuse("drive or volume name");
  fs::path base = core::Clean(baseDir);
  fs::path target = core::JoinClean(base, p);
  // Inside means below base: the base itself is no file target either.
  auto rel = target.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return refuse("outside the installation directory");
  return target;
}

std::vector<FileEntry> Diff(const fs::path& baseDir, const std::vector<FileEntry>& remote,
                            const std::vector<FileEntry>& local) {
  std::unordered_map<std::string_view, const FileEntry*> byPath;
  byPath.reserve(local.size());
  for (const auto& e : local) byPath[e.Path] = &e;  // the later of two equal paths wins

  std::vector<FileEntry> changed;
  std::string joined;
  for (const auto& r : remote) {
    auto it = byPath.find(r.Path);
    bool same = it != byPath.end() && EqualFold(it->second->SHA256, r.SHA256);
    if (same) {
      std::string p = r.Path;
      std::replace(p.begin(), p.end(), '\\', '/');
      std::error_code ec;
      auto st = fs::status(core::JoinClean(baseDir, p), ec);
      // A directory at that path counts as present; anything unreadable as missing.
      same = !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
    }
    if (!same) changed.push_back(r);
  }
  return changed;
}

std::vector<FileEntry> filterSelf(const std::vector<FileEntry>& files, const std::string& name) {
  if (name.empty()) return files;
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (const auto& f : files)
    if (!EqualFold(BaseName(f.Path), name)) out.push_back(f);
  return out;
}

std::optional<std::size_t> findLauncherEntry(const std::vector<FileEntry>& files, const std::string& name) {
  std::string want = Lower(name.empty() ? std::string("launcher.exe") : name);
  for (std::size_t i = 0; i < files.size(); ++i)
    if (EqualFold(BaseName(files[i].Path), want)) return i;
  return std::nullopt;
}


}  // namespace updater
