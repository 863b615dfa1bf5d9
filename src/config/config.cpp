#include "config/config.h"

#include "core/base64.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "platform/paths.h"

#ifndef LAUNCHER_DEFAULT_HOST
#define LAUNCHER_DEFAULT_HOST "launcher.morvenhal.example"
#endif

namespace config {

const char* const DefaultServiceHost = LAUNCHER_DEFAULT_HOST;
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

core::Result<std::string> ParsePublicKey(const std::string& text) {
  auto raw = core::Base64Decode(text);
  if (!raw || raw->size() != 32)
    return core::Failf("update_public_key: want the base64 of a 32-byte Ed25519 public key, got %q", text);
  return *raw;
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

Loaded Load(const std::filesystem::path& baseDir) {
  Loaded out{Default(), std::nullopt};
  Config f;  // every field empty
  std::string streams, publicKey, rateLimit;
  auto found = core::json::DecodeFile(baseDir / kConfigFileName, "Config", [&](core::json::ObjectReader& r) {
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
  if (!found || !*found) return out;
  // A key the file names stays in force even when something else in the file is refused, and a
  // key that is not one refuses every manifest (an empty text): the installation asked for
  // signed updates, and the defaults must not quietly drop that.
  std::optional<core::Error> bad;
  if (!publicKey.empty()) {
    auto k = ParsePublicKey(publicKey);
    if (k) {
      out.cfg.UpdatePublicKey = std::move(*k);
    } else {
      out.cfg.UpdatePublicKey = std::string();
      bad = k.error();
    }
  }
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
    out.err = core::Wrap(core::Sprintf("parse %s", core::PathToUTF8(baseDir / kConfigFileName)), *bad).error();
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
