// The saved launcher state: "launcher.state.json" (interface language, last chosen server).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace state {

inline constexpr const char* kStateFileName = "launcher.state.json";

struct Loaded {
  std::string Locale = "Ru";  // "Ru" or "En"
  std::string LastServerId;
  std::optional<core::Error> Err;
};

// On any error the locale is "Ru" and the id empty; the error only informs.
Loaded Load(const std::filesystem::path& baseDir);

// Writes the normalised locale and, when not empty, the server id; the old file survives failures.
core::Status Save(const std::filesystem::path& baseDir, std::string_view locale, std::string_view lastServerID);

}  // namespace state
