// The text of a Windows error code, for error values.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The system's message (FormatMessageW, as UTF-8) in lower case as error texts are written here
// ("the data is invalid"), or "Windows error N" when the system has none.
std::string WindowsErrorText(DWORD code);

}  // namespace platform
