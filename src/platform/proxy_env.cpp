/*
 * Chooses the proxy for one connection from environment variables, which are read through a lookup
 * function the caller can replace. The no-proxy list is checked first, and a match ends the search
 * before any proxy variable is read. Otherwise the first non-empty variable is parsed into an
 * endpoint, which can then give its authority and its Basic credentials. Nothing is kept between
 * calls.
 */
#include "platform/proxy_env.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include <array>
#include <cstdlib>

#include "core/base64.h"
#include "core/format.h"
#include "core/text.h"

namespace platform {

namespace {

// The 4 or 16 bytes of an address literal; empty for a host name.
std::string AddressBytes(std::string_view text) {
  // Comparing bytes instead of text makes different spellings of one address equal, such as "::1"
  // and "0:0:0:0:0:0:0:1".
  if (auto v4 = boost::urls::grammar::parse(text, boost::urls::ipv4_address_rule)) {
    auto b = v4->to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (auto v6 = boost::urls::grammar::parse(text, boost::urls::ipv6_address_rule)) {
    auto b = v6->to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return {};
}

// True when the address lies in net/bits (both of one family).
bool InNetwork(const std::string& addr, std::string_view net, std::string_view bitsText) {
  const std::string n = AddressBytes(net);
  // Differing lengths mean one address is IPv4 and the other IPv6. At most three digits are read,
  // enough for 128, so the sum below cannot overflow.
  if (n.empty() || n.size() != addr.size() || bitsText.empty() || bitsText.size() > 3) return false;
  std::size_t bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<std::size_t>(c - '0');
  }
  if (bits > addr.size() * 8) return false;
  for (std::size_t i = 0; i < addr.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    // For /20 the masks are 0xFF, 0xFF and, with 4 bits left, 0xF0; the loop then stops. With /0
    // it never runs, so every address of that family matches.
    const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((static_cast<unsigned char>(addr[i]) & mask) != (static_cast<unsigned char>(n[i]) & mask)) return false;
  }
  return true;
}

}  // namespace

std::string ProxyEndpoint::Authority() const {
  return (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":" + Port;
}

std::string ProxyEndpoint::BasicAuthorization() const {
  if (!HasCredentials) return {};
  return "Basic " + core::Base64Encode(User + ":" + Password);
}

core::Result<ProxyEndpoint> ParseProxyURL(std::string_view text) {
  std::string value(text);
  // Without this, "proxy:3128" would be parsed with "proxy" as its scheme.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto u = boost::urls::parse_uri(value);
  if (!u) return core::Failf("proxy: invalid url: %s", u.error().message());
  if (std::string scheme = core::AsciiLower(u->scheme()); scheme != "http")
    return core::Failf("proxy: unsupported scheme %q", scheme);
  ProxyEndpoint p;
  p.Host = u->host_address();
  if (p.Host.empty()) return core::Fail("proxy: invalid url: missing host");
  // A URL ending in a bare colon has a port that is empty, so it gets the default too.
  p.Port = u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string("1080");
  if (u->has_userinfo()) {
    p.HasCredentials = true;
    p.User = u->user();
    p.Password = u->password();
  }
  return p;
}

bool BypassesProxy(std::string_view list, std::string_view hostName) {
  if (core::Trim(list, core::Spaces::Ascii) == "*") return true;
  std::string host = core::AsciiLower(hostName);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  const std::string addr = AddressBytes(host);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t j = list.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = list.size();
    std::string tok = core::AsciiLower(list.substr(i, j - i));
    i = j + 1;
    if (!tok.empty() && tok.front() == '.') tok.erase(0, 1);
    if (tok.size() > 1 && tok.back() == '.') tok.pop_back();
    if (tok.size() > 2 && tok.front() == '[' && tok.back() == ']') tok = tok.substr(1, tok.size() - 2);
    if (tok.empty()) continue;
    // An address is compared only with addresses and ranges, never by name suffix. A token that is
    // no address yields empty bytes, which cannot equal addr.
    if (!addr.empty()) {
      if (auto slash = tok.find('/'); slash != std::string::npos) {
        if (InNetwork(addr, std::string_view(tok).substr(0, slash), std::string_view(tok).substr(slash + 1))) return true;
        continue;
      }
      if (AddressBytes(tok) == addr) return true;
      continue;
    }
    // The character before the suffix must be a dot: "example.com" covers "a.example.com" but not
    // "badexample.com".
    if (host == tok || (host.size() > tok.size() && host.ends_with(tok) && host[host.size() - tok.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool NoProxyNames(std::string_view host, const EnvLookup& env) {
  std::string noProxy = env("no_proxy");
  // The two lists are not merged: the upper-case one counts only when the lower-case one is empty.
  if (noProxy.empty()) noProxy = env("NO_PROXY");
  return !noProxy.empty() && BypassesProxy(noProxy, host);
}

core::Result<std::optional<ProxyEndpoint>> ProxyFromEnvironment(bool tls, std::string_view host, const EnvLookup& env) {
  if (NoProxyNames(host, env)) return std::optional<ProxyEndpoint>{};
  std::string value = tls ? env("https_proxy") : env("http_proxy");
  if (value.empty() && tls) value = env("HTTPS_PROXY");
  if (value.empty()) value = env("all_proxy");
  if (value.empty()) value = env("ALL_PROXY");
  if (value.empty()) return std::optional<ProxyEndpoint>{};
  auto p = ParseProxyURL(value);
  // A malformed value is reported as an error; it neither falls through to the next variable nor
  // means a direct connection.
  if (!p) return std::unexpected(p.error());
  return std::optional<ProxyEndpoint>(std::move(*p));
}

}  // namespace platform
