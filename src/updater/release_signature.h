// Signed releases: the manifest's detached signature and the refusal of older releases.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"

namespace updater {

// The signature's address: the manifest URL with ".sig" added to its path (a query stays last).
core::Result<std::string> SignatureUrl(const std::string& manifestURL);

// Fetches the manifest's signature (base64 of 64 bytes, white space around it allowed) and checks
// it over the manifest's exact bytes with key (32 raw bytes; any other length refuses everything).
// Errors read "verify manifest signature: ...".
core::Status VerifyManifestSignature(const core::Context& ctx, platform::HttpClient& client,
                                     const std::string& manifestURL, std::string_view manifest, std::string_view key);

// Orders two versions by Semantic Versioning 2.0 precedence: the dot-separated numbers first, by
// value (1.10 follows 1.9; a missing number counts as 0, so 1.2 equals 1.2.0, and more than three
// are allowed), then a pre-release ("-rc.1") comes before its release, its identifiers compared
// numerically when both are digits and as ASCII text otherwise, fewer before more; build data
// ("+..") is ignored. White space around either is ignored. Gives a negative number, zero or a
// positive number; nullopt when either is not such a version ("v1.0", "beta", "1..2", "1.2-").
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// Refuses a release whose version cannot be ordered, and one older than the installed version (a
// replayed old manifest carries a valid old signature). No installed version (a fresh
// installation), or one that is not a version, refuses no release older than it.
core::Status RefuseRollback(std::string_view remoteVersion, std::string_view installedVersion);

}  // namespace updater
