// Signed releases: the manifest's detached signature and the refusal of older releases.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"

namespace updater {

// The signature's address: the manifest URL with ".sig" added to its path (a query stays last).
core::Result<std::string> signatureURL(const std::string& manifestURL);

// Fetches the manifest's signature (base64 of 64 bytes, white space around it allowed) and checks
// it over the manifest's exact bytes with key (32 raw bytes; any other length refuses everything).
// Errors read "verify manifest signature: ...".
core::Status VerifyManifestSignature(const core::Context& ctx, platform::HttpClient& client,
                                     const std::string& manifestURL, std::string_view manifest, std::string_view key);

// Orders two versions: both are split at dots and the parts compared in turn, numerically when
// both are all digits (so 1.10 follows 1.9), otherwise as text byte by byte; a missing part counts
// as "0" (1.2 equals 1.2.0). Gives a negative number, zero or a positive number.
int CompareVersions(std::string_view a, std::string_view b);

// Refuses a release older than the installed version: a replayed old manifest carries a valid
// old signature. No installed version (a fresh installation) refuses nothing.
core::Status RefuseRollback(std::string_view remoteVersion, std::string_view installedVersion);

}  // namespace updater
