// The release's URLs: the files' folder beside the manifest and an entry's URL below it.
#pragma once

#include <string>

#include "core/error.h"

namespace updater {

// The directory "files" beside the manifest URL's path, with a trailing slash.
core::Result<std::string> DeriveBaseUrl(const std::string& manifestURL);
// The base URL with relPath (a manifest path, forward slashes) joined to its path and cleaned.
core::Result<std::string> JoinUrl(const std::string& baseURL, const std::string& relPath);

}  // namespace updater
