#include "game_language/switch_steps.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/format.h"
#include "core/fs.h"
#include "core/text.h"
#include "ui_strings/ui_strings.h"
#include "game_language/game_language.h"

namespace game_language {

namespace {

namespace fs = std::filesystem;

fs::path ActiveData(const fs::path& base) { return base / "assets" / "xml" / "dataDecompressed.swf"; }
fs::path ActiveLang(const fs::path& base) { return base / "langData.swf"; }
fs::path ActiveTxt(const fs::path& base) { return base / "lang" / "active.txt"; }

core::Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::PathError("mkdir", dir, ec));
  return {};
}

}  // namespace

core::Result<std::string> readActive(const fs::path& baseDir) {
  auto text = core::ReadFile(ActiveTxt(baseDir));
  if (!text) return core::Fail(text.error());
  return ui_strings::Normalize(core::Trim(*text, core::Spaces::Ascii));
}

core::Status writeActive(const fs::path& baseDir, const std::string& code) {
  const fs::path path = ActiveTxt(baseDir);
  if (auto s = MakeDirs(path.parent_path()); !s) return s;
  auto r = core::ReplaceFile(path, code + "\n",
                             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  if (!r) return core::Fail(r.error().cause);
  return {};
}

core::Status copyAtomic(const fs::path& source, const fs::path& target) {
  if (auto s = MakeDirs(target.parent_path()); !s) return s;
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (!in) return core::Fail(core::PathError("open", source, core::LastErrno()));
  const fs::path tmp = core::WithSuffix(target, ".tmp");
  std::FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out) {
    auto ec = core::LastErrno();
    std::fclose(in);
    return core::Fail(core::PathError("open", tmp, ec));
  }
  // From here every failure closes both files and removes the temporary one.
  auto fail = [&](core::Error e, bool outOpen) -> core::Status {
    if (outOpen) std::fclose(out);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    std::fclose(in);
    return core::Fail(std::move(e));
  };
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && std::fwrite(buf, 1, n, out) != n) return fail(core::PathError("write", tmp, core::LastErrno()), true);
    if (n < sizeof buf) {
      if (std::ferror(in)) return fail(core::PathError("read", source, core::LastErrno()), true);
      break;
    }
  }
  if (std::fclose(out) != 0) return fail(core::PathError("close", tmp, core::LastErrno()), false);
  if (auto s = core::Rename(tmp, target); !s) return fail(s.error(), false);
  std::fclose(in);
  return {};
}

bool filesExist(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (ec) return false;
  }
  return true;
}

core::Status seedRuFromActive(const fs::path& baseDir) {
  const fs::path ru = baseDir / "lang" / "Ru";
  if (auto s = MakeDirs(ru); !s) return s;
  const std::pair<fs::path, fs::path> pairs[] = {
      {ActiveData(baseDir), ru / "dataDecompressed.swf"},
      {ActiveLang(baseDir), ru / "langData.swf"},
  };
  for (const auto& [active, bundle] : pairs) {
    if (filesExist({bundle})) continue;  // a Russian file, once made, is never overwritten
    std::error_code ec;
    (void)fs::status(active, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return core::Fail(core::PathError("stat", active, ec));
    if (auto s = copyAtomic(active, bundle); !s) return s;
  }
  return {};
}

namespace {

// Whether two files hold the same bytes; false when either cannot be read.
bool SameContent(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto sa = fs::file_size(a, ea), sb = fs::file_size(b, eb);
  if (ea || eb || sa != sb) return false;
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = fa ? std::fopen(b.c_str(), "rb") : nullptr;
  bool same = fa && fb;
  std::string bufA(64 * 1024, '\0'), bufB(bufA.size(), '\0');
  while (same) {
    size_t na = std::fread(bufA.data(), 1, bufA.size(), fa), nb = std::fread(bufB.data(), 1, bufB.size(), fb);
    same = na == nb && std::memcmp(bufA.data(), bufB.data(), na) == 0 && !std::ferror(fa) && !std::ferror(fb);
    if (na < bufA.size()) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

}  // namespace

core::Status refreshRuFromActive(const fs::path& baseDir, const std::string& activeCode) {
  const fs::path lang = baseDir / "lang";
  const std::pair<fs::path, std::string> pairs[] = {
      {ActiveData(baseDir), "dataDecompressed.swf"},
      {ActiveLang(baseDir), "langData.swf"},
  };
  for (const auto& [active, name] : pairs) {
    const fs::path from = lang / activeCode / name, ru = lang / "Ru" / name, en = lang / "En" / name;
    std::error_code e1, e2, e3;
    auto activeTime = fs::last_write_time(active, e1);
    auto fromTime = fs::last_write_time(from, e2);
    auto ruTime = fs::last_write_time(ru, e3);
    // A missing Russian file is seeded later; without the switch's source nothing is known.
    if (e1 || e2 || e3 || !fs::is_regular_file(active, e1)) continue;
    // Not newer than its source: untouched since the switch, or the bundle was updated after it.
    if (activeTime <= fromTime || activeTime <= ruTime) continue;
    // A copy of either bundle (a switch that stopped half-way) is no update.
    if (SameContent(active, ru) || SameContent(active, en)) continue;
    if (auto s = copyAtomic(active, ru); !s) return s;
  }
  return {};
}

core::Status EnsureLocale(const fs::path& baseDir, const std::string& requested) {
  const std::string code = ui_strings::Normalize(requested);
  const fs::path data = ActiveData(baseDir), lang = ActiveLang(baseDir);

  // Only existence is checked: a game update that replaced the files is not noticed here.
  auto active = readActive(baseDir);
  if (active && *active == code && filesExist({data, lang})) return {};

  // What a game update installed over the active files is saved before they are overwritten.
  if (active) {
    if (auto s = refreshRuFromActive(baseDir, *active); !s) return core::Failf("snapshot RU bundle: %w", s.error());
  }
  if (auto s = seedRuFromActive(baseDir); !s) return core::Failf("snapshot RU bundle: %w", s.error());

  const fs::path bundle = baseDir / "lang" / code;
  const fs::path bundleData = bundle / "dataDecompressed.swf", bundleLang = bundle / "langData.swf";
  if (!filesExist({bundleData, bundleLang})) return core::Failf("файлы локали %q не найдены в %s", code, bundle.string());

  if (auto s = copyAtomic(bundleData, data); !s) return core::Failf("copy data: %w", s.error());
  if (auto s = copyAtomic(bundleLang, lang); !s) return core::Failf("copy langData: %w", s.error());
  if (auto s = writeActive(baseDir, code); !s) return core::Failf("write active.txt: %w", s.error());
  return {};
}

}  // namespace game_language
