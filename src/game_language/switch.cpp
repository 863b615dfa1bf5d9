/*
 * Switches the game's active language files by copying a bundle from lang/<code> over them,
 * keeping lang/Ru as the store of the Russian ones. EnsureLocale drives the steps: unless
 * active.txt already names the wanted code and both files exist, it saves Russian content, checks
 * the bundle, copies both files and records the code last. Nothing is remembered in memory between
 * calls; active.txt, file times and file contents decide what is done.
 */
#include "game_language/switch_steps.h"

#include <cstring>
#include <span>
#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/text.h"
#include "ui_strings/ui_strings.h"
#include "game_language/game_language.h"

namespace game_language {

namespace {

namespace fs = std::filesystem;

// 65536 bytes, the chunk size for both copying and comparing.
constexpr std::size_t kCopyBuffer = 64 * 1024;

// The active data file sits under assets/xml, while its bundle copy lies directly in lang/<code>.
fs::path ActiveData(const fs::path& base) { return base / "assets" / "xml" / "dataDecompressed.swf"; }
fs::path ActiveLang(const fs::path& base) { return base / "langData.swf"; }
fs::path ActiveTxt(const fs::path& base) { return base / "lang" / "active.txt"; }

// A path without a directory part has an empty parent, which needs no creating; a directory that
// already exists is no error.
core::Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::PathError("mkdir", dir, ec));
  return {};
}

}  // namespace

core::Result<std::string> ReadActive(const fs::path& baseDir) {
  auto text = core::ReadFile(ActiveTxt(baseDir));
  if (!text) return core::Fail(text.error());
  // Trimming drops the line feed that WriteActive appends, so the result compares equal to a
  // normalised code.
  return ui_strings::Normalize(core::Trim(*text, core::Spaces::Ascii));
}

core::Status WriteActive(const fs::path& baseDir, const std::string& code) {
  const fs::path path = ActiveTxt(baseDir);
  if (auto s = MakeDirs(path.parent_path()); !s) return s;
  auto r = core::ReplaceFile(path, code + "\n",
                             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  if (!r) return core::Fail(r.error().Cause);
  return {};
}

core::Status CopyAtomic(const fs::path& source, const fs::path& target) {
  if (auto s = MakeDirs(target.parent_path()); !s) return s;
  auto in = core::File::OpenRead(source);
  if (!in) return core::Fail(in.error());
  // Beside the target, so the final rename stays within one directory and need not move data
  // between file systems.
  const fs::path tmp = core::WithSuffix(target, ".tmp");
  auto out = core::File::Create(tmp);
  if (!out) return core::Fail(out.error());
  // From here every failure closes both files and removes the temporary one.
  auto fail = [&](core::Error e) -> core::Status {
    (void)out->Close();
    // A failed removal is dropped so that the caller sees the error that stopped the copy.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return core::Fail(std::move(e));
  };
  if (auto s = core::ForEachChunk(*in, kCopyBuffer, [&](std::string_view piece) { return out->Write(piece); }); !s)
    return fail(s.error());
  // Closed before the rename: a write error that shows only on closing must not reach the target.
  if (auto s = out->Close(); !s) return fail(s.error());
  if (auto s = core::Rename(tmp, target); !s) return fail(s.error());
  return {};
}

// An entry of whatever kind counts, a directory too; an empty list gives true.
bool FilesExist(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) return false;
  }
  return true;
}

core::Status SeedRuFromActive(const fs::path& baseDir) {
  const fs::path ru = baseDir / "lang" / "Ru";
  if (auto s = MakeDirs(ru); !s) return s;
  const std::pair<fs::path, fs::path> pairs[] = {
      {ActiveData(baseDir), ru / "dataDecompressed.swf"},
      {ActiveLang(baseDir), ru / "langData.swf"},
  };
  for (const auto& [active, bundle] : pairs) {
    if (FilesExist({bundle})) continue;  // a Russian file, once made, is never overwritten
    std::error_code ec;
    (void)fs::status(active, ec);
    // With no active file there is nothing to save, and the bundle file stays missing;
    // EnsureLocale's own bundle check reports that if Russian is wanted.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return core::Fail(core::PathError("stat", active, ec));
    if (auto s = CopyAtomic(active, bundle); !s) return s;
  }
  return {};
}

namespace {

// Whether two files hold the same bytes; false when either cannot be read.
bool SameContent(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto sa = fs::file_size(a, ea), sb = fs::file_size(b, eb);
  // Different sizes settle the answer without reading either file.
  if (ea || eb || sa != sb) return false;
  auto fb = core::File::OpenRead(b);
  if (!fb) return false;
  std::string other;
  auto same = core::ForEachChunk(a, kCopyBuffer, [&](std::string_view piece) -> core::Status {
    other.resize(piece.size());
    auto n = fb->Read(other);
    if (!n) return core::Fail(n.error());
    // The error text goes nowhere: failing is just how the callback ends the reading at the first
    // difference.
    if (*n != piece.size() || std::memcmp(other.data(), piece.data(), piece.size()) != 0) return core::Fail("differ");
    return {};
  });
  if (!same) return false;
  // Both ended together: nothing is left of b either.
  char extra;
  // The sizes matched at the start, so a byte found here means a file changed length meanwhile.
  auto rest = fb->Read(std::span<char>(&extra, 1));
  return rest && *rest == 0;
}

}  // namespace

core::Status RefreshRuFromActive(const fs::path& baseDir, const std::string& activeCode) {
  const fs::path lang = baseDir / "lang";
  // Each file is judged alone, so an update that replaced one of them saves just that one.
  const std::pair<fs::path, fs::path> pairs[] = {
      {ActiveData(baseDir), "dataDecompressed.swf"},
      {ActiveLang(baseDir), "langData.swf"},
  };
  for (const auto& [active, name] : pairs) {
    const fs::path from = lang / core::PathFromUTF8(activeCode) / name;
    const fs::path ru = lang / "Ru" / name, en = lang / "En" / name;
    std::error_code e1, e2, e3;
    // Times alone cannot tell an update from a switch, since copying gives the active file a fresh
    // time. With bundles dated 10:00 and a switch to En at 12:00, the active file is newer than
    // both but equals En, so it is skipped; replaced at 15:00 by other content, it matches neither
    // and goes to Ru.
    auto activeTime = fs::last_write_time(active, e1);
    auto fromTime = fs::last_write_time(from, e2);
    auto ruTime = fs::last_write_time(ru, e3);
    // A missing Russian file is seeded later; without the switch's source nothing is known.
    if (e1 || e2 || e3 || !fs::is_regular_file(active, e1)) continue;
    // Not newer than its source: untouched since the switch, or the bundle was updated after it.
    if (activeTime <= fromTime || activeTime <= ruTime) continue;
    // A copy of either bundle (a switch that stopped half-way) is no update.
    if (SameContent(active, ru) || SameContent(active, en)) continue;
    if (auto s = CopyAtomic(active, ru); !s) return s;
  }
  return {};
}

core::Status EnsureLocale(const fs::path& baseDir, const std::string& requested) {
  const std::string code = ui_strings::Normalize(requested);
  const fs::path data = ActiveData(baseDir), lang = ActiveLang(baseDir);

  // Only existence is checked: a game update that replaced the files is not noticed here.
  auto active = ReadActive(baseDir);
  // An unreadable active.txt, as before the first switch, counts as no known language and leads to
  // a full switch.
  if (active && *active == code && FilesExist({data, lang})) return {};

  // What a game update installed over the active files is saved before they are overwritten.
  if (active) {
    if (auto s = RefreshRuFromActive(baseDir, *active); !s) return core::Wrap("snapshot RU bundle", s.error());
  }
  // Must come before the copies below, or a missing Russian file could be filled with another
  // language's content.
  if (auto s = SeedRuFromActive(baseDir); !s) return core::Wrap("snapshot RU bundle", s.error());

  const fs::path bundle = baseDir / "lang" / core::PathFromUTF8(code);
  const fs::path bundleData = bundle / "dataDecompressed.swf", bundleLang = bundle / "langData.swf";
  // Both files are checked before either is copied, so an incomplete bundle leaves the active pair
  // as it was.
  if (!FilesExist({bundleData, bundleLang}))
    return core::Failf("файлы локали %q не найдены в %s", code, core::PathToUTF8(bundle));

  if (auto s = CopyAtomic(bundleData, data); !s) return core::Wrap("copy data", s.error());
  if (auto s = CopyAtomic(bundleLang, lang); !s) return core::Wrap("copy langData", s.error());
  // Written last: if a copy fails, active.txt keeps its old code and a repeated request for the
  // new one does the switch again.
  if (auto s = WriteActive(baseDir, code); !s) return core::Wrap("write active.txt", s.error());
  return {};
}

}  // namespace game_language
