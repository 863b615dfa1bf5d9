#include "updater/release_signature.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/format.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/signature.h"

namespace updater {

namespace {

// A signature file is 89 bytes; anything far larger is not one.
constexpr std::size_t kMaxSignature = 4096;

core::Result<std::string> FetchSignature(const core::Context& ctx, platform::HttpClient& client, const std::string& url) {
  return platform::GetSmallBody(ctx, client, url, kMaxSignature, platform::StatusError);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool Identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

struct Version {
  std::vector<std::string_view> Numbers, Pre;
};

// The numbers may carry leading zeros (01.2 reads as 1.2), as versions written by hand do; a
// pre-release identifier may not, as Semantic Versioning says.
std::optional<Version> ParseVersion(std::string_view s) {
  s = core::Trim(s, core::Spaces::Unicode);
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : SplitDots(s.substr(plus + 1)))
      if (!Identifier(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.Pre = SplitDots(s.substr(dash + 1));
    for (auto id : v.Pre)
      if (!Identifier(id) || (AllDigits(id) && id.size() > 1 && id.front() == '0')) return std::nullopt;
    s = s.substr(0, dash);
  }
  v.Numbers = SplitDots(s);
  for (auto& n : v.Numbers) {
    if (!AllDigits(n)) return std::nullopt;
    while (n.size() > 1 && n.front() == '0') n.remove_prefix(1);
  }
  return v;
}

// Two numbers without leading zeros, at any length: the longer is the larger.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return (c > 0) - (c < 0);
}

}  // namespace

core::Result<std::string> SignatureUrl(const std::string& manifestURL) {
  try {
    auto r = boost::urls::parse_uri(manifestURL);
    if (!r) return core::Failf("parse %q: %s", core::RedactURL(manifestURL), r.error().message());
    boost::urls::url u(*r);
    u.set_encoded_path(std::string(u.encoded_path()) + ".sig");
    return std::string(u.buffer());
  } catch (const std::exception& e) {
    return core::Failf("parse %q: %s", core::RedactURL(manifestURL), e.what());
  }
}

core::Status VerifyManifestSignature(const core::Context& ctx, platform::HttpClient& client,
                                     const std::string& manifestURL, std::string_view manifest, std::string_view key) {
  constexpr std::string_view kStep = "verify manifest signature";
  if (key.size() != 32) return core::Wrap(kStep, core::Error("update_public_key is not a usable key"));
  auto url = SignatureUrl(manifestURL);
  if (!url) return core::Wrap(kStep, url.error());
  auto body = FetchSignature(ctx, client, *url);
  if (!body) return core::Wrap(kStep, core::Error::Wrap("fetch signature", body.error()));
  auto sig = core::Base64Decode(core::Trim(*body, core::Spaces::Ascii));
  if (!sig || sig->size() != 64)
    return core::Wrap(kStep, core::Error("malformed signature: want the base64 of 64 bytes"));
  std::array<std::uint8_t, 32> k;
  std::array<std::uint8_t, 64> s;
  std::copy(key.begin(), key.end(), k.begin());
  std::copy(sig->begin(), sig->end(), s.begin());
  if (auto st = platform::VerifyEd25519(k, manifest, s); !st) return core::Wrap(kStep, st.error());
  return {};
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < std::max(va->Numbers.size(), vb->Numbers.size()); ++i) {
    std::string_view na = i < va->Numbers.size() ? va->Numbers[i] : "0";
    std::string_view nb = i < vb->Numbers.size() ? vb->Numbers[i] : "0";
    if (int c = CompareNumbers(na, nb)) return c;
  }
  // A release follows its pre-releases.
  if (va->Pre.empty() || vb->Pre.empty()) return static_cast<int>(va->Pre.empty()) - static_cast<int>(vb->Pre.empty());
  for (std::size_t i = 0; i < std::min(va->Pre.size(), vb->Pre.size()); ++i) {
    std::string_view pa = va->Pre[i], pb = vb->Pre[i];
    const bool da = AllDigits(pa), db = AllDigits(pb);
    int c = da && db ? CompareNumbers(pa, pb) : da != db ? (da ? -1 : 1) : pa.compare(pb);
    if (c) return (c > 0) - (c < 0);
  }
  return (va->Pre.size() > vb->Pre.size()) - (va->Pre.size() < vb->Pre.size());
}

core::Status RefuseRollback(std::string_view remoteVersion, std::string_view installedVersion) {
  // Checked on a fresh installation too: the version it records must order the next release.
  if (!ParseVersion(remoteVersion))
    return core::Failf("refuse manifest version %q: not a version that can be ordered (like 1.2.0 or 1.2.0-rc.1)",
                       remoteVersion);
  if (core::Trim(installedVersion, core::Spaces::Unicode).empty()) return {};
  // An installed version that is not one (written before releases were signed) orders nothing.
  auto c = CompareVersions(remoteVersion, installedVersion);
  if (!c || *c >= 0) return {};
  return core::Failf("refuse manifest version %q: older than the installed version %q", remoteVersion,
                     installedVersion);
}

}  // namespace updater
