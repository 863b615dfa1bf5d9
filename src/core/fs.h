// File helpers shared by every module: one open file (File), reading a file piece by piece,
// whole-file reads and writes, and the one atomic small-file replace. The system calls behind them
// are declared in core/os.h; paths given as UTF-8 text go through core/path.h first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/path.h"
#include "core/os.h"

namespace core {

namespace fs = std::filesystem;

// Text of a failed file operation, in the form "op path: reason"; a missing file or directory is
// of kind Errc::not_found.
Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec);
// The error of the last C library call (errno) as an error_code.
std::error_code LastErrno();

// One open file, closed when it goes (Close to learn whether that worked). Every failure is a
// PathError naming the step: "open", "read", "write", "sync" or "close".
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // An existing file, for reading.
  static Result<File> OpenRead(const fs::path& path);
  // An existing regular file, for reading. Anything else (a FIFO, a device, a directory) fails at
  // once with "open path: not a regular file", without waiting for a writer.
  static Result<File> OpenRegular(const fs::path& path);
  // Created, or emptied when it exists, for writing. bits: the file's permission bits exactly,
  // set before any content is written (so a secret is never readable under looser bits); none: a
  // new file gets what the system gives (0666 less the umask), an existing one keeps its own.
  static Result<File> Create(const fs::path& path, std::optional<fs::perms> bits = std::nullopt);
  // A file that did not exist, with bits less the umask; anything at the name, a link included,
  // makes it fail.
  static Result<File> CreateNew(const fs::path& path, fs::perms bits);
  // Created when missing, for writing at its end.
  static Result<File> Append(const fs::path& path);
  // Takes over a handle that platform code opened with options of its own.
  static File Adopt(os::FileHandle handle, fs::path path);

  bool IsOpen() const { return handle_ != os::kNoFile; }
  const fs::path& Path() const { return path_; }
  os::FileHandle Native() const { return handle_; }

  // Fills buf; fewer bytes only at the end of the file, 0 when nothing is left.
  Result<std::size_t> Read(std::span<char> buf);
  // The rest of the file.
  Result<std::string> ReadAll();
  // Writes all of data.
  Status Write(std::string_view data);
  // Puts what was written on the device, so that it survives a power cut.
  Status Flush();
  Status Close();

 private:
  File(os::FileHandle h, fs::path path) : handle_(h), path_(std::move(path)) {}
  os::FileHandle handle_ = os::kNoFile;
  fs::path path_;
};

// Hands the file's content from its current position to its end to fn, in pieces of at most
// bufferSize bytes; the first error, of a read or of fn, ends it and is given back.
using ChunkReader = std::function<Status(std::string_view piece)>;
Status ForEachChunk(File& file, std::size_t bufferSize, const ChunkReader& fn);
// The same for the file at path, opened for it ("open path: reason" when it cannot be).
Status ForEachChunk(const fs::path& path, std::size_t bufferSize, const ChunkReader& fn);

// Reads a whole file. A missing file gives an error of kind Errc::not_found.
Result<std::string> ReadFile(const fs::path& path);

// Creates or truncates path, sets its permission bits, writes data and closes it.
Status WriteFile(const fs::path& path, std::string_view data, fs::perms perms);

// Flush a closed file's content, or a directory's entries, to the device ("sync path: reason").
Status SyncPath(const fs::path& path);
Status SyncDirectory(const fs::path& dir);

// Renames from over to, replacing a file there ("rename from to: reason" on failure). A file that
// another program holds for a moment (Windows: a scanner, a sync client) is tried again a few
// times over about a second; when it stays held the reason is "in use by another program".
Status Rename(const fs::path& from, const fs::path& to);

// Writes "<target>.tmp" with the given bits and renames it over target, so that readers see the
// old or the new file, never a part. When the rename fails the temporary file is deleted. The
// content is flushed to the device before the rename and the directory after it, so that a power
// cut cannot leave an empty target either (a failed directory flush counts as a renaming error).
struct ReplaceError {
  bool Renaming = false;  // false: writing the temporary file failed
  fs::path TmpPath;
  Error Cause;
};
std::expected<void, ReplaceError> ReplaceFile(const fs::path& target, std::string_view data, fs::perms perms);

// The path with a suffix added to its whole name ("a/b.json" + ".tmp").
fs::path WithSuffix(const fs::path& p, std::string_view suffix);

// Joins base and name and cleans the result ("." and ".." resolved, separators made native);
// an absolute name is returned unchanged.
fs::path JoinClean(const fs::path& base, const fs::path& name);

// Lexical cleaning as the platform does it: "." and ".." resolved, repeated separators merged.
fs::path Clean(const fs::path& p);

}  // namespace core
