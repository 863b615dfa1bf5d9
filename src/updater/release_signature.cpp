#include "updater/release_signature.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <exception>

#include "core/base64.h"
#include "core/format.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/signature.h"

namespace updater {

namespace {

// A signature file is 89 bytes; anything far larger is not one.
constexpr std::size_t kMaxSignature = 4096;

core::Result<std::string> fetchSignature(const core::Context& ctx, platform::HttpClient& client, const std::string& url) {
  std::string body;
  platform::HttpHandlers h;
  h.onHead = [&](const platform::HttpHead& head) -> core::Status {
    if (head.status != 200) return core::Failf("HTTP %d: %s", head.status, head.statusText);
    if (head.contentLength > static_cast<long long>(kMaxSignature))
      return core::Failf("response body larger than %d bytes", static_cast<long long>(kMaxSignature));
    return {};
  };
  h.onData = [&](std::string_view piece) -> core::Status {
    if (body.size() + piece.size() > kMaxSignature)
      return core::Failf("response body larger than %d bytes", static_cast<long long>(kMaxSignature));
    body.append(piece);
    return {};
  };
  auto res = client.Get(ctx, url, h);
  if (!res) return std::unexpected(res.error());
  return body;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

core::Result<std::string> signatureURL(const std::string& manifestURL) {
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
  auto url = signatureURL(manifestURL);
  if (!url) return core::Wrap(kStep, url.error());
  auto body = fetchSignature(ctx, client, *url);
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

int CompareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s, bool& done) {
    if (done) return std::string_view("0");
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (dot == std::string_view::npos) done = true;
    else s.remove_prefix(dot + 1);
    return part;
  };
  bool doneA = false, doneB = false;
  while (!doneA || !doneB) {
    std::string_view pa = next(a, doneA), pb = next(b, doneB);
    if (AllDigits(pa) && AllDigits(pb)) {
      // Numerically, at any length: without leading zeros the longer number is the larger.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
      };
      pa = strip(pa);
      pb = strip(pb);
      if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    }
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

core::Status RefuseRollback(std::string_view remoteVersion, std::string_view installedVersion) {
  if (installedVersion.empty() || CompareVersions(remoteVersion, installedVersion) >= 0) return {};
  return core::Failf("refuse manifest version %q: older than the installed version %q", remoteVersion,
                     installedVersion);
}

}  // namespace updater
