// Error codes worded for error values ("open x: <text>").
#pragma once

#include <string>
#include <system_error>

namespace platform {

// The text of ec. On Windows a system error is worded by the system in UTF-8: the C++ library's
// own wording (std::error_code::message) comes in the ANSI code page, broken text on a Russian
// Windows without the UTF-8 code page. Elsewhere, and for other categories, ec.message().
std::string ErrorCodeText(const std::error_code& ec);

}  // namespace platform
