// The steps of a language switch, for this module and its tests only; everyone else calls
// EnsureLocale (locale.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace game_language {

// The normalised code in lang/active.txt ("Ru" or "En"); the read's error when it cannot be read.
core::Result<std::string> ReadActive(const std::filesystem::path& baseDir);
// Writes the code and a line feed to lang/active.txt through lang/active.txt.tmp.
core::Status WriteActive(const std::filesystem::path& baseDir, const std::string& code);
// Fills lang/Ru from the active files where a Russian file is missing; never overwrites one.
core::Status SeedRuFromActive(const std::filesystem::path& baseDir);
// Saves into lang/Ru the active files that something other than a switch (a game update) put in
// place since the switch to activeCode: a file that is newer than the bundle file it was copied
// from and holds neither bundle's content. Installed active files are the Russian ones; a
// Russian file newer than the active one (the update shipped the bundle file too) is kept.
core::Status RefreshRuFromActive(const std::filesystem::path& baseDir, const std::string& activeCode);
// Copies source over target through "<target>.tmp": the target is untouched or wholly replaced,
// and no temporary file is left behind on failure.
core::Status CopyAtomic(const std::filesystem::path& source, const std::filesystem::path& target);
// True when every path can be looked up, checked in order up to the first that cannot.
bool FilesExist(const std::vector<std::filesystem::path>& paths);

}  // namespace game_language
