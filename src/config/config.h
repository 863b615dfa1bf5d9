// The launcher's configuration: "launcher.config.json" beside the executable, read once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace config {

// Build-time endpoint defaults; all name one host (LAUNCHER_DEFAULT_HOST at configure time).
extern const char* const kDefaultUpdateUrl;
extern const char* const kDefaultAuthUrl;
extern const char* const kDefaultNewsUrl;
extern const char* const kDefaultServersUrl;
extern const char* const kDefaultImageBase;
// The host those URLs share.
extern const char* const kDefaultServiceHost;

struct Config {
  std::string UpdateURL;
  std::string AuthURL;
  std::string NewsURL;
  std::string ServersURL;
  std::string ImageBase;
  std::string GameExe;
  std::string VersionFile;
  std::string ManifestFile;
  std::string GameTitle;
  // Files an update downloads at once ("download_streams", a text holding a whole number from 1
  // to kMaxDownloadStreams); one unless the file asks for more.
  int DownloadStreams = 1;
  // The Ed25519 key that release manifests must be signed with: the key built in, else the file's
  // "update_public_key" (the base64 of its 32 bytes); nullopt when neither names one, which keeps
  // unsigned updates. An empty text when the key named is not one (or is a weak key): the update
  // check then refuses every manifest rather than fall back to trusting unsigned ones.
  std::optional<std::string> UpdatePublicKey{};
  // The cap on an update's download rate in KiB per second ("download_rate_limit", a text
  // holding a whole number); 0, the default, for none.
  std::int64_t DownloadRateLimitKiB = 0;
  friend bool operator==(const Config&, const Config&) = default;
};

// The release signing key built in (LAUNCHER_UPDATE_PUBLIC_KEY at configure time, the base64 of
// 32 bytes); empty when none is. It holds whatever the file says: the file can neither remove nor
// replace it.
extern const char* const kBuiltInUpdatePublicKey;

inline constexpr const char* kConfigFileName = "launcher.config.json";
// The most files an update may download at once; the updater keeps to it too.
inline constexpr int kMaxDownloadStreams = 16;

Config Default();

// The directory of the running executable.
core::Result<std::filesystem::path> BaseDir();

struct Loaded {
  Config Cfg;                     // always usable: the defaults on any error
  std::optional<core::Error> Err; // informs only
  std::string Signing;            // for the log: where the signing key comes from, or why there is none
};
// builtInKey: the key built in (tests give their own).
Loaded Load(const std::filesystem::path& baseDir, std::string_view builtInKey = kBuiltInUpdatePublicKey);

}  // namespace config
