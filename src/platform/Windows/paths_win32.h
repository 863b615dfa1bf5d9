// Windows path details below ExecutablePath, open to tests.
#pragma once

#include <string>

namespace platform::win {

// A path in the verbatim form ("\\?\C:\dir\x.exe", "\\?\UNC\server\share\x.exe"), as the system
// gives the executable's path when it was started that way, written the ordinary way
// ("C:\dir\x.exe", "\\server\share\x.exe"): the form every other path of the launcher has, so
// that paths joined to it, compared with it or shown are alike. A path that only the verbatim form
// reaches (MAX_PATH or longer where the system's long paths are off) keeps it. Any other path is
// returned as it is.
std::wstring WithoutVerbatimPrefix(const std::wstring& path, bool longPathsEnabled);

}  // namespace platform::win
