#include "core/fs.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/filesync.h"

namespace core {

std::error_code LastErrno() { return std::error_code(errno, std::generic_category()); }

Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  Errc kind = ec == std::errc::no_such_file_or_directory ? Errc::not_found : Errc::none;
  return Error(std::string(op) + " " + path.string() + ": " + ec.message(), kind);
}

Result<std::string> ReadFile(const fs::path& path) {
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (!f) return Fail(PathError("open", path, LastErrno()));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        auto ec = LastErrno();
        std::fclose(f);
        return Fail(PathError("read", path, ec));
      }
      break;
    }
  }
  std::fclose(f);
  return data;
}

namespace {

// Writes a file whole; with sync, its content reaches the device before it is closed.
Status WriteWhole(const fs::path& path, std::string_view data, fs::perms perms, bool sync) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (!f) return Fail(PathError("open", path, LastErrno()));
  // Bits before content, so a secret is never readable under looser bits.
  std::error_code ec;
  fs::permissions(path, perms, fs::perm_options::replace, ec);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    auto wec = LastErrno();
    std::fclose(f);
    return Fail(PathError("write", path, wec));
  }
  if (sync) {
    if (auto st = platform::SyncFile(f, path); !st) {
      std::fclose(f);
      return st;
    }
  }
  if (std::fclose(f) != 0) return Fail(PathError("close", path, LastErrno()));
  return {};
}

}  // namespace

Status WriteFile(const fs::path& path, std::string_view data, fs::perms perms) {
  return WriteWhole(path, data, perms, false);
}

Status Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(Error("rename " + from.string() + " " + to.string() + ": " + ec.message()));
  return {};
}

std::expected<void, ReplaceError> ReplaceFile(const fs::path& target, std::string_view data, fs::perms perms) {
  fs::path tmp = WithSuffix(target, ".tmp");
  // The content is on the device before the rename and the rename itself after the directory's
  // flush, so a power cut leaves the old file or the new one, never an empty one.
  if (auto st = WriteWhole(tmp, data, perms, true); !st) return std::unexpected(ReplaceError{false, tmp, st.error()});
  if (auto st = Rename(tmp, target); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(ReplaceError{true, tmp, st.error()});
  }
  if (auto st = platform::SyncDirectory(target.parent_path()); !st)
    return std::unexpected(ReplaceError{true, tmp, st.error()});
  return {};
}

fs::path WithSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

fs::path Clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element; drop it.
  std::string s = n.string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator) &&
         !(s.size() == 3 && s[1] == ':'))
    s.pop_back();
  if (s.empty()) return fs::path(".");
  return fs::path(s);
}

fs::path JoinClean(const fs::path& base, const fs::path& name) {
  fs::path n = name;
  n.make_preferred();
  if (n.is_absolute()) return n;
  return Clean(base / n);
}

}  // namespace core
