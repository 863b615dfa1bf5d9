// The proxy a connection takes from the environment, with the rules every client of the launcher
// follows (libcurl reads the same variables the same way): https_proxy or HTTPS_PROXY for TLS;
// for plain connections only the lower-case http_proxy (the upper-case name can be planted through
// a CGI request header); then all_proxy or ALL_PROXY; none when no_proxy or NO_PROXY names the
// host. A proxy URL without a scheme is an HTTP proxy; its port defaults to 1080.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

struct ProxyEndpoint {
  std::string Host;  // IPv6 without brackets
  std::string Port;
  // From the URL's user info, percent-decoded; only for the proxy, never for the server behind it.
  bool HasCredentials = false;
  std::string User, Password;

  // "host:port", IPv6 in brackets.
  std::string Authority() const;
  // The value of a Proxy-Authorization header for Basic ("Basic dXNlcjpwdw=="); empty without
  // credentials.
  std::string BasicAuthorization() const;
};

// Reads a proxy URL ("http://user:pw@host:port", "host:port"). Only HTTP proxies are known; error
// texts never show the URL, which may carry a password.
core::Result<ProxyEndpoint> ParseProxyURL(std::string_view value);

// True when a no_proxy list names host: "*" alone names every host; otherwise entries separated by
// commas or blanks, each a host name that also covers its subdomains (a leading dot changes
// nothing), an address, or an address range in CIDR form. Letter case does not matter.
bool BypassesProxy(std::string_view noProxy, std::string_view host);

// The environment's value of a variable, empty when unset (tests pass a table of their own).
using EnvLookup = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// True when no_proxy (or NO_PROXY) names host: it is reached directly, whatever else is set.
bool NoProxyNames(std::string_view host, const EnvLookup& env = ProcessEnv);

// The proxy for a connection to host (tls: https or wss), or none: no variable names one, or
// no_proxy names the host.
core::Result<std::optional<ProxyEndpoint>> ProxyFromEnvironment(bool tls, std::string_view host,
                                                                 const EnvLookup& env = ProcessEnv);

}  // namespace platform
