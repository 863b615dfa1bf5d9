// Encryption bound to the current OS user, for the saved credentials.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

core::Result<std::string> Protect(std::string_view plain);
// Fails for a blob written for another user or damaged in any way.
core::Result<std::string> Unprotect(std::string_view blob);

}  // namespace platform
