/*
 * Wraps os file handles in an owning File and builds whole-file reads, writes and replacement on
 * it. The File openers share one helper that hands the new handle to Adopt, so a later early
 * return closes it through the destructor. ReadFile, ReadAll and ForEachChunk all end in
 * File::Read. ReplaceFile depends on its order: write and flush a temporary file, rename it over
 * the target, flush the directory.
 */
#include "core/fs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <system_error>
#include <utility>

#include "core/os.h"

namespace core {

// Call it straight after the failing call, since a later library call may overwrite errno.
std::error_code LastErrno() { return std::error_code(errno, std::generic_category()); }

Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  // std::errc compares by meaning, not by number, so a system-category code that maps to "no such
  // file" matches too. Other failures differ only in their text.
  Errc kind = ec == std::errc::no_such_file_or_directory ? Errc::NotFound : Errc::None;
  return Error(std::string(op) + " " + PathToUTF8(path) + ": " + os::ErrorCodeText(ec), kind);
}

// --- File --------------------------------------------------------------------------------------

File::File(File&& o) noexcept : handle_(std::exchange(o.handle_, os::kNoFile)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the handle and then keep its dead value.
  if (this != &o) {
    if (IsOpen()) (void)os::CloseFile(handle_);
    handle_ = std::exchange(o.handle_, os::kNoFile);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (IsOpen()) (void)os::CloseFile(handle_);
}

namespace {

constexpr auto kDefaultBits = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;

Result<File> Open(const fs::path& path, os::OpenMode mode, fs::perms bits) {
  os::FileHandle h = os::kNoFile;
  if (auto ec = os::OpenFile(path, mode, bits, h)) return Fail(PathError("open", path, ec));
  return File::Adopt(h, path);
}

}  // namespace

Result<File> File::OpenRead(const fs::path& path) { return Open(path, os::OpenMode::Read, kDefaultBits); }

Result<File> File::OpenRegular(const fs::path& path) {
  auto f = Open(path, os::OpenMode::ReadNoWait, kDefaultBits);
  if (!f) return f;
  bool regular = false;
  // The check asks the open handle and not the path, so the file examined is the one returned even
  // if the name changes hands meanwhile. On failure f closes it.
  if (auto ec = os::IsRegularFile(f->handle_, regular)) return Fail(PathError("stat", path, ec));
  if (!regular) return Fail(Error("open " + PathToUTF8(path) + ": not a regular file"));
  return f;
}

Result<File> File::Create(const fs::path& path, std::optional<fs::perms> bits) {
  // The bits given to the open count only for a new file, less the umask; SetFileBits then sets
  // them exactly, also on a file that was already there.
  auto f = Open(path, os::OpenMode::Truncate, bits.value_or(kDefaultBits));
  // Where the file system keeps no bits of its own (a FAT drive) the file is still usable.
  if (f && bits) (void)os::SetFileBits(f->handle_, *bits);
  return f;
}

Result<File> File::CreateNew(const fs::path& path, fs::perms bits) {
  return Open(path, os::OpenMode::CreateNew, bits);
}

Result<File> File::Append(const fs::path& path) { return Open(path, os::OpenMode::Append, kDefaultBits); }

File File::Adopt(os::FileHandle handle, fs::path path) { return File(handle, std::move(path)); }

Result<std::size_t> File::Read(std::span<char> buf) {
  std::size_t done = 0;
  // One system read may return less than asked, so the loop runs until buf is full or a read gives
  // 0. ForEachChunk relies on this: it takes a short count as the end.
  while (done < buf.size()) {
    std::size_t got = 0;
    if (auto ec = os::ReadSome(handle_, buf.data() + done, buf.size() - done, got))
      return Fail(PathError("read", path_, ec));
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<std::string> File::ReadAll() {
  std::string data;
  auto st = ForEachChunk(*this, 64 * 1024, [&](std::string_view piece) -> Status {
    data.append(piece);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return data;
}

Status File::Write(std::string_view data) {
  if (auto ec = os::WriteAll(handle_, data.data(), data.size())) return Fail(PathError("write", path_, ec));
  return {};
}

Status File::Flush() {
  if (auto ec = os::FlushFile(handle_)) return Fail(PathError("sync", path_, ec));
  return {};
}

Status File::Close() {
  if (!IsOpen()) return {};
  // The handle is given up before the result is known, so neither the destructor nor a second
  // Close closes it again, even after a failure.
  auto ec = os::CloseFile(std::exchange(handle_, os::kNoFile));
  if (ec) return Fail(PathError("close", path_, ec));
  return {};
}

Status ForEachChunk(File& file, std::size_t bufferSize, const ChunkReader& fn) {
  // At least 1 byte: an empty buffer would always read 0, which is not less than its size, and the
  // loop would never end.
  std::string buf(std::max<std::size_t>(bufferSize, 1), '\0');
  for (;;) {
    auto n = file.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      if (auto st = fn(std::string_view(buf.data(), *n)); !st) return st;
    }
    // With 65536-byte pieces, 100000 bytes reach fn as 65536 and 34464. A file of exactly 65536
    // bytes takes a second read that gives 0, and fn is not called for it.
    if (*n < buf.size()) return {};
  }
}

Status ForEachChunk(const fs::path& path, std::size_t bufferSize, const ChunkReader& fn) {
  auto f = File::OpenRead(path);
  if (!f) return std::unexpected(f.error());
  return ForEachChunk(*f, bufferSize, fn);
}

// --- Whole files -------------------------------------------------------------------------------

Result<std::string> ReadFile(const fs::path& path) {
  auto f = File::OpenRead(path);
  if (!f) return std::unexpected(f.error());
  return f->ReadAll();
}

namespace {

// Writes a file whole; with sync, its content reaches the device before it is closed.
Status WriteWhole(const fs::path& path, std::string_view data, fs::perms perms, bool sync) {
  auto f = File::Create(path, perms);
  if (!f) return std::unexpected(f.error());
  if (auto st = f->Write(data); !st) return st;
  if (sync) {
    if (auto st = f->Flush(); !st) return st;
  }
  // The status of closing counts too, because some file systems report a failed write only then.
  return f->Close();
}

}  // namespace

Status WriteFile(const fs::path& path, std::string_view data, fs::perms perms) {
  return WriteWhole(path, data, perms, false);
}

Status Rename(const fs::path& from, const fs::path& to) {
  // 50 ms doubling: six tries within about 1.5 s, long enough for a scan of a game file.
  constexpr int kTries = 6;
  auto wait = std::chrono::milliseconds(50);
  for (int i = 1;; ++i) {
    bool busy = false;
    const std::error_code ec = os::RenameReplace(from, to, busy);
    if (!ec) return {};
    // Only a busy file is tried again. The test stands before the sleep, so the sixth failure
    // returns without a further wait; the five pauses are 50, 100, 200, 400 and 800 ms.
    if (!busy || i == kTries) {
      const std::string why = busy ? std::string("in use by another program") : os::ErrorCodeText(ec);
      return Fail(Error("rename " + PathToUTF8(from) + " " + PathToUTF8(to) + ": " + why));
    }
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

Status SyncPath(const fs::path& path) {
  if (auto ec = os::SyncPath(path)) return Fail(PathError("sync", path, ec));
  return {};
}

Status SyncDirectory(const fs::path& dir) {
  if (auto ec = os::SyncDirectory(dir)) return Fail(PathError("sync", dir, ec));
  return {};
}

std::expected<void, ReplaceError> ReplaceFile(const fs::path& target, std::string_view data, fs::perms perms) {
  fs::path tmp = WithSuffix(target, ".tmp");
  // The content is on the device before the rename and the rename itself after the directory's
  // flush, so a power cut leaves the old file or the new one, never an empty one.
  if (auto st = WriteWhole(tmp, data, perms, true); !st) return std::unexpected(ReplaceError{false, tmp, st.error()});
  if (auto st = Rename(tmp, target); !st) {
    // With an error_code, remove reports instead of throwing, and the caller still gets the
    // rename's error.
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(ReplaceError{true, tmp, st.error()});
  }
  // By now target already holds the new content; an error here means only that the rename may not
  // survive a power cut.
  if (auto st = SyncDirectory(target.parent_path()); !st) return std::unexpected(ReplaceError{true, tmp, st.error()});
  return {};
}

// --- Names -------------------------------------------------------------------------------------

fs::path WithSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += PathFromUTF8(suffix).native();
  return out;
}

fs::path Clean(const fs::path& p) {
  // Worked on in the system's own form, so that no name is converted on the way.
  using Char = fs::path::value_type;
  // For example "a/./b/../c/" becomes "a/c/" here and "a/c" after the loop, while "/" stays
  // because the loop stops at one character.
  fs::path::string_type s = p.lexically_normal().native();
  // lexically_normal keeps a trailing separator as an empty last element; drop it (but keep the
  // root of "C:\").
  auto separator = [](Char c) { return c == Char('/') || c == fs::path::preferred_separator; };
  while (s.size() > 1 && separator(s.back()) && !(s.size() == 3 && s[1] == Char(':'))) s.pop_back();
  if (s.empty()) return fs::path(".");
  return fs::path(std::move(s));
}

fs::path JoinClean(const fs::path& base, const fs::path& name) {
  fs::path n = name;
  n.make_preferred();
  // Only relative names are joined: "../c" on base "a/b" gives "a/c", resolved by text alone
  // without looking at links.
  if (n.is_absolute()) return n;
  return Clean(base / n);
}

}  // namespace core
