// File helpers shared by every module: whole-file reads and the one atomic small-file replace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

namespace fs = std::filesystem;

// Text of a failed file operation, in the form "op path: reason".
Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec);
// The error of the last C library call (errno) as an error_code.
std::error_code LastErrno();

// Reads a whole file. A missing file gives an error of kind Errc::not_found.
Result<std::string> ReadFile(const fs::path& path);

// Creates or truncates path, sets its permission bits, writes data and closes it.
Status WriteFile(const fs::path& path, std::string_view data, fs::perms perms);

// Renames from over to, replacing to ("rename from to: reason" on failure).
Status Rename(const fs::path& from, const fs::path& to);

// Writes "<target>.tmp" with the given bits and renames it over target, so that readers see the
// old or the new file, never a part. When the rename fails the temporary file is deleted. The
// content is flushed to the device before the rename and the directory after it, so that a power
// cut cannot leave an empty target either (a failed directory flush counts as a renaming error).
struct ReplaceError {
  bool renaming = false;  // false: writing the temporary file failed
  fs::path tmpPath;
  Error cause;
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
