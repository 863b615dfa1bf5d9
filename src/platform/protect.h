// Encryption bound to the current OS user, for the saved credentials.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

core::Result<std::string> Protect(std::string_view plain);
// Fails for a blob written for another user or damaged in any way.
core::Result<std::string> Unprotect(std::string_view blob);

// Tests only: where the key lives in a file, look for it under home instead of the account's home
// directory; an empty path goes back to the account's. No effect where the system keeps the key.
void SetKeyHomeForTesting(const std::filesystem::path& home);

}  // namespace platform
