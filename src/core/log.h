// The process-wide debug logger: one destination (the debug log file, or standard error until
// that is opened), thread-safe, every line prefixed with the local "YYYY/MM/DD HH:MM:SS.uuuuuu ".
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/format.h"

namespace core {

class File;

// Sends further lines to f (nullptr: back to standard error). The logger does not close f.
void SetLogOutput(std::FILE* f);
// Sends further lines to an open file, which the logger keeps open for the rest of the process.
void SetLogOutput(File f);

// Writes one line. The message is made valid UTF-8 (U+FFFD for ill-formed bytes) and its control
// characters are escaped (a line break becomes the two characters \n, ESC becomes \x1b), so it
// stays one line; a line end at its very end is dropped, and one line end is always added.
void LogLine(std::string_view message);

template <class... A>
void Logf(std::string_view format, A&&... args) {
  LogLine(Sprintf(format, std::forward<A>(args)...));
}

// The line prefix for a moment, exposed for tests.
std::string LogPrefix(std::chrono::system_clock::time_point t);

}  // namespace core
