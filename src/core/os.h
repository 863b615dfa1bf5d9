// The few system calls core itself stands on: one file's open, read, write, flush and close, the
// flush of a closed file or a directory, the wording of a system error and the local time zone.
// Declared here in plain terms (each file call gives the system's error code, empty on success;
// core builds the "op path: reason" texts from them) and implemented per OS in src/platform/<os>/
// (launcher_platform_base), like every other interface to the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace core::os {

// --- Files ---------------------------------------------------------------------------------------

// A descriptor on Unix, a HANDLE on Windows; -1 is no file on both.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class OpenMode {
  Read,       // an existing file, for reading
  ReadNoWait, // as read, but opening never waits (a FIFO without a writer); see IsRegularFile
  Truncate,   // created, or emptied when it exists, for writing
  CreateNew,  // created for writing; fails when anything, a link included, has the name
  Append,     // created when missing, for writing at its end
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

// Opens a closed file and flushes the system's cache of it to the device. Safe to call for
// several files at once from several threads.
std::error_code SyncPath(const std::filesystem::path& path);

// Flushes a directory's entries (files created, renamed or removed in it) to the device; "" is the
// current directory.
std::error_code SyncDirectory(const std::filesystem::path& dir);

// --- Error texts ---------------------------------------------------------------------------------

// The text of ec. On Windows a system error is worded by the system in UTF-8: the C++ library's
// own wording (std::error_code::message) comes in the ANSI code page, broken text on a Russian
// Windows without the UTF-8 code page. Elsewhere, and for other categories, ec.message().
std::string ErrorCodeText(const std::error_code& ec);

// --- Local time ----------------------------------------------------------------------------------

struct CivilTime {
  int Year = 1, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
  int Nanos = 0;
  int OffsetSeconds = 0;  // east of UTC
};

// The moment in the machine's local time zone, with that zone's offset at that moment (the C
// library's local time is not thread-safe everywhere).
CivilTime ToLocal(std::chrono::system_clock::time_point t);

}  // namespace core::os
