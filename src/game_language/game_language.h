// The game's language files: switching the active pair between the Russian and English bundles.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace game_language {

core::Status EnsureLocale(const std::filesystem::path& baseDir, const std::string& code);

}  // namespace game_language
