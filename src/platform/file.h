// The system calls behind core::File: open, read, write, flush and close one file. Each gives the
// system's error code (empty on success); core builds the "op path: reason" texts from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace platform {

// A descriptor on Unix, a HANDLE on Windows; -1 is no file on both.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class OpenMode {
  read,       // an existing file, for reading
  readNoWait, // as read, but opening never waits (a FIFO without a writer); see IsRegularFile
  truncate,   // created, or emptied when it exists, for writing
  createNew,  // created for writing; fails when anything, a link included, has the name
  append,     // created when missing, for writing at its end
};

// Opens path; bits are the permission bits a new file is created with (less the umask), where the
// platform has them.
std::error_code OpenFile(const std::filesystem::path& path, OpenMode mode, std::filesystem::perms bits,
                         FileHandle& out);

// Sets the permission bits of an open file exactly (nothing where the platform has none).
std::error_code SetFileBits(FileHandle f, std::filesystem::perms bits);

// Reads up to size bytes; got is 0 only at the end of the file.
std::error_code ReadSome(FileHandle f, char* buf, std::size_t size, std::size_t& got);

// Writes all size bytes.
std::error_code WriteAll(FileHandle f, const char* data, std::size_t size);

// Flushes the system's cache of the file to the device. A file system that keeps no such cache
// counts as flushed.
std::error_code FlushFile(FileHandle f);

std::error_code CloseFile(FileHandle f);

// Whether the open file is a regular file on a disk (not a FIFO, a device or a directory).
std::error_code IsRegularFile(FileHandle f, bool& regular);

// Renames from over to, replacing a file there; on Windows a read-only attribute of to is cleared
// first (and put back when the rename fails), since the system refuses to replace such a file.
// busy: the system refused because another program holds one of the files open (a sharing
// violation on Windows, never on Unix), a state that usually passes within a moment.
std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to, bool& busy);

}  // namespace platform
