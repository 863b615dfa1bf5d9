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

const char* const DefaultServiceHost = LAUNCHER_DEFAULT_HOST;
const char* const BuiltInUpdatePublicKey = LAUNCHER_UPDATE_PUBLIC_KEY;
const char* const DefaultUpdateURL = "https://" LAUNCHER_DEFAULT_HOST "/launcher/v1/manifest";
const char* const DefaultAuthURL = "wss://" LAUNCHER_DEFAULT_HOST "/auth";
const char* const DefaultNewsURL = "https://" LAUNCHER_DEFAULT_HOST "/launcher/v1/news";
const char* const DefaultServersURL = "https://" LAUNCHER_DEFAULT_HOST "/launcher/v1/servers";
const char* const DefaultImageBase = "https://" LAUNCHER_DEFAULT_HOST "/launcher/images/";

Config Default() {
  return Config{DefaultUpdateURL, DefaultAuthURL, DefaultNewsURL, DefaultServersURL, DefaultImageBase,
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
  bool readable = true;             // the file is a JSON object, or is absent
  bool notText = false;             // the key's value is a number, an array...
  std::optional<std::string> text;  // the key's text; an empty one keeps the default, as elsewhere
};

KeyInFile ReadKey(const std::filesystem::path& file) {
  KeyInFile k;
  auto found = core::json::DecodeFile(file, "Config", [&](core::json::ObjectReader& r) {
    r.Custom("update_public_key", [&](const core::json::bj::value& v) -> core::Status {
      if (!v.is_string()) k.notText = true;
      else if (!v.get_string().empty()) k.text = std::string(v.get_string());
      return {};
    });
  });
  k.readable = found.has_value();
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
  if (!found) out.err = found.error();

  // The key first, on its own: a key built in holds whatever the file says, and a key the file
  // names holds whatever else the file gets wrong. A key that is not one refuses every manifest
  // (an empty text): the installation asked for signed updates, and no mistake may quietly drop
  // that.
  std::optional<core::Error> bad;
  if (!builtInKey.empty()) {
    auto k = ParsePublicKey(builtInKey);
    out.cfg.UpdatePublicKey = k ? *k : std::string();
    out.signing = k ? "update signing: the built-in key (the configuration's update_public_key is not read)"
                    : "update signing: the built-in key is not one (" + k.error().text() + "); every update is refused";
  } else if (auto key = ReadKey(file); !key.readable) {
    out.signing = "update signing: off: " + fileName +
                  " cannot be read as JSON, so no update_public_key is known and manifests are taken unsigned";
  } else if (key.notText) {
    out.cfg.UpdatePublicKey = std::string();
    out.signing = "update signing: update_public_key is not a text; every update is refused";
  } else if (!key.text) {
    out.signing = "update signing: off (no update_public_key)";
  } else if (auto k = ParsePublicKey(*key.text)) {
    out.cfg.UpdatePublicKey = std::move(*k);
    out.signing = "update signing: the key of " + fileName;
  } else {
    out.cfg.UpdatePublicKey = std::string();
    out.signing = "update signing: update_public_key is not a usable key; every update is refused";
    bad = k.error();
  }
  if (!found || !*found) return out;
  // Like a value of the wrong type, a bad number or key makes the whole file count as malformed.
  int streamCount = out.cfg.DownloadStreams;
  if (!streams.empty()) {
    auto n = ParseStreams(streams);
    if (n) streamCount = *n;
    else bad = n.error();
  }
  std::int64_t rate = out.cfg.DownloadRateLimitKiB;
  if (!rateLimit.empty()) {
    auto n = ParseRateLimit(rateLimit);
    if (n) rate = *n;
    else bad = n.error();
  }
  if (bad) {
    out.err = core::Wrap(core::Sprintf("parse %s", fileName), *bad).error();
    return out;
  }
  // An empty value keeps the default: a key cannot blank a setting.
  auto apply = [](std::string& dst, const std::string& v) {
    if (!v.empty()) dst = v;
  };
  apply(out.cfg.UpdateURL, f.UpdateURL);
  apply(out.cfg.AuthURL, f.AuthURL);
  apply(out.cfg.NewsURL, f.NewsURL);
  apply(out.cfg.ServersURL, f.ServersURL);
  apply(out.cfg.ImageBase, f.ImageBase);
  apply(out.cfg.GameExe, f.GameExe);
  apply(out.cfg.VersionFile, f.VersionFile);
  apply(out.cfg.ManifestFile, f.ManifestFile);
  apply(out.cfg.GameTitle, f.GameTitle);
  out.cfg.DownloadStreams = streamCount;
  out.cfg.DownloadRateLimitKiB = rate;
  return out;
}

}  // namespace config
