// Making written data survive a power cut: a file's content before it is renamed into place, and
// a directory's entries after renames in it. An open file is flushed through core::File.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace platform {

// Opens a closed file and flushes the system's cache of it to the device. Safe to call for
// several files at once from several threads.
core::Status SyncPath(const std::filesystem::path& path);

// Flushes a directory's entries (files created, renamed or removed in it) to the device.
core::Status SyncDirectory(const std::filesystem::path& dir);

}  // namespace platform
