// UTF-8 text to and from the UTF-16 of the Windows API: the one conversion at the boundary.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Ill-formed UTF-8 becomes U+FFFD, as the system converts it.
std::wstring Wide(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view wide);

}  // namespace platform
