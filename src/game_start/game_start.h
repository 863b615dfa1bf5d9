// Starting the game client.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace game_start {

// Starts the game (gameExe absolute, or relative to baseDir) with its arguments, its output in
// game-stderr.log beside it; does not wait. Returns the process id.
core::Result<long long> StartGame(const std::filesystem::path& baseDir, const std::string& gameExe,
                             const std::vector<std::string>& args);

}  // namespace game_start
