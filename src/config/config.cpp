#include "config/config.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/base64.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "platform/paths.h"
#include "platform/signature.h"

#ifndef LAUNCHER_UPDATE_PUBLIC_KEY
#define LAUNCHER_UPDATE_PUBLIC_KEY ""
#endif

#ifndef LAUNCHER_DEFAULT_HOST
#define LAUNCHER_DEFAULT_HOST "launcher.morvenhal.example"
#endif

namespace config {

const char* const kDefaultServiceHost = LAUNCHER_DEFAULT_HOST;
const char* const kBuiltInUpdatePublicKey = LAUNCHER_UPDATE_PUBLIC_KEY;
const char* const kDefaultUpdateUrl = "https://" LAUNCHER_DEFAULT_HOST "/launcher/v1/manifest";
const char* const kDefaultAuthUrl = "wss://" LAUNCHER_DEFAULT_HOST "/auth";
const char* const kDefaultNewsUrl = "https://" LAUNCHER_DEFAULT_HOST "/launcher/v1/news";
const char* const kDefaultServersUrl = "https://" LAUNCHER_DEFAULT_HOST "/launcher/v1/servers";
const char* const kDefaultImageBase = "https://" LAUNCHER_DEFAULT_HOST "/launcher/images/";

Config Default() {
  return Config{kDefaultUpdateUrl, kDefaultAuthUrl, kDefaultNewsUrl, kDefaultServersUrl, kDefaultImageBase,
                "Morvenhal.exe",  "version.txt",  "manifest.local.json", "Morvenhal"};
}

core::Result<std::filesystem::path> BaseDir() {
  auto exe = platform::ExecutablePath();
  if (!exe) return core::Fail(exe.error());
  return exe->parent_path();
}

namespace {

core::Result<int> ParseStreams(const std::string& text) {
  int n = 0;
  bool digits = !text.empty() && text.size() <= 3;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    else n = n * 10 + (c - '0');
  }
  if (!digits || n < 1 || n > kMaxDownloadStreams)
    return core::Failf("download_streams: want a whole number from 1 to %d, got %q", kMaxDownloadStreams, text);
  return n;
}

core::Result<std::string> ParsePublicKey(std::string_view text) {
  auto raw = core::Base64Decode(text);
  if (!raw || raw->size() != 32)
    return core::Failf("update_public_key: want the base64 of a 32-byte Ed25519 public key, got %q", text);
  std::array<std::uint8_t, 32> point;
  std::copy(raw->begin(), raw->end(), point.begin());
  if (platform::IsWeakEd25519Point(point))
    return core::Failf("update_public_key: %q is a weak key (a point of small order) that verifies forged signatures",
                       text);
  return *raw;
}

// The file's "update_public_key" read on its own, so that a bad value of another setting does
// not take the key with it.
struct KeyInFile {
  bool Readable = true;             // the file is a JSON object, or is absent
  bool NotText = false;             // the key's value is a number, an array...
  std::optional<std::string> Text;  // the key's text; an empty one keeps the default, as elsewhere
};

KeyInFile ReadKey(const std::filesystem::path& file) {
  KeyInFile k;
  auto found = core::json::DecodeFile(file, "Config", [&](core::json::ObjectReader& r) {
    r.Custom("update_public_key", [&](const core::json::bj::value& v) -> core::Status {
      if (!v.is_string()) k.NotText = true;
      else if (!v.get_string().empty()) k.Text = std::string(v.get_string());
      return {};
    });
  });
  k.Readable = found.has_value();
  return k;
}

// At most nine digits: up to about 950 GiB per second, far past any link.
core::Result<std::int64_t> ParseRateLimit(const std::string& text) {
  std::int64_t n = 0;
  bool digits = !text.empty() && text.size() <= 9;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    else n = n * 10 + (c - '0');
  }
  if (!digits) return core::Failf("download_rate_limit: want a whole number of KiB per second, got %q", text);
  return n;
}

}  // namespace

Loaded Load(const std::filesystem::path& baseDir, std::string_view builtInKey) {
  Loaded out{Default(), std::nullopt, {}};
  const std::filesystem::path file = baseDir / kConfigFileName;
  const std::string fileName = core::PathToUTF8(file);
  Config f;  // every field empty
  std::string streams, publicKey, rateLimit;
  auto found = core::json::DecodeFile(file, "Config", [&](core::json::ObjectReader& r) {
    r.Str("update_url", f.UpdateURL)
        .Str("auth_url", f.AuthURL)
        .Str("news_url", f.NewsURL)
        .Str("servers_url", f.ServersURL)
        .Str("image_base", f.ImageBase)
        .Str("game_exe", f.GameExe)
        .Str("version_file", f.VersionFile)
        .Str("manifest_file", f.ManifestFile)
        .Str("game_title", f.GameTitle)
        .Str("download_streams", streams)
        .Str("update_public_key", publicKey)
        .Str("download_rate_limit", rateLimit);
  });
  if (!found) out.Err = found.error();

  // The key first, on its own: a key built in holds whatever the file says, and a key the file
  // names holds whatever else the file gets wrong. A key that is not one refuses every manifest
  // (an empty text): the installation asked for signed updates, and no mistake may quietly drop
  // that.
  std::optional<core::Error> bad;
  if (!builtInKey.empty()) {
    auto k = ParsePublicKey(builtInKey);
    out.Cfg.UpdatePublicKey = k ? *k : std::string();
    out.Signing = k ? "update signing: the built-in key (the configuration's update_public_key is not read)"
                    : "update signing: the built-in key is not one (" + k.error().Text() + "); every update is refused";
  } else if (auto key = ReadKey(file); !key.Readable) {
    out.Signing = "update signing: off: " + fileName +
                  " cannot be read as JSON, so no update_public_key is known and manifests are taken unsigned";
  } else if (key.NotText) {
    out.Cfg.UpdatePublicKey = std::string();
    out.Signing = "update signing: update_public_key is not a text; every update is refused";
  } else if (!key.Text) {
    out.Signing = "update signing: off (no update_public_key)";
  } else if (auto k = ParsePublicKey(*key.Text)) {
    out.Cfg.UpdatePublicKey = std::move(*k);
    out.Signing = "update signing: the key of " + fileName;
  } else {
    out.Cfg.UpdatePublicKey = std::string();
    out.Signing = "update signing: update_public_key is not a usable key; every update is refused";
    bad = k.error();
  }
  if (!found || !*found) return out;
  // Like a value of the wrong type, a bad number or key makes the whole file count as malformed.
  int streamCount = out.Cfg.DownloadStreams;
  if (!streams.empty()) {
    auto n = ParseStreams(streams);
    if (n) streamCount = *n;
    else bad = n.error();
  }
  std::int64_t rate = out.Cfg.DownloadRateLimitKiB;
  if (!rateLimit.empty()) {
    auto n = ParseRateLimit(rateLimit);
    if (n) rate = *n;
    else bad = n.error();
  }
  if (bad) {
    out.Err = core::Wrap(core::Sprintf("parse %s", fileName), *bad).error();
    return out;
  }
  // An empty value keeps the default: a key cannot blank a setting.
  auto apply = [](std::string& dst, const std::string& v) {
    if (!v.empty()) dst = v;
  };
  apply(out.Cfg.UpdateURL, f.UpdateURL);
  apply(out.Cfg.AuthURL, f.AuthURL);
  apply(out.Cfg.NewsURL, f.NewsURL);
  apply(out.Cfg.ServersURL, f.ServersURL);
  apply(out.Cfg.ImageBase, f.ImageBase);
  apply(out.Cfg.GameExe, f.GameExe);
  apply(out.Cfg.VersionFile, f.VersionFile);
  apply(out.Cfg.ManifestFile, f.ManifestFile);
  apply(out.Cfg.GameTitle, f.GameTitle);
  out.Cfg.DownloadStreams = streamCount;
  out.Cfg.DownloadRateLimitKiB = rate;
  return out;
}

}  // namespace config
