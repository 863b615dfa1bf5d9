// What the HTTP client and the WebSocket on WinHTTP share: text conversion at the API, error
// texts, the proxy decision, the extra test certificate, and a handle set that another thread
// may close to interrupt a blocking call.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace platform::winhttp {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// "cannot connect (WinHTTP 12029)": a short English cause for a WinHTTP or system error code.
std::string ErrorText(DWORD code);

std::string Base64(std::string_view bytes);

// The proxy for one request. An explicit proxy URL wins; else the environment's variables with
// the rules of the Unix clients (https_proxy for TLS, lower-case http_proxy otherwise, then
// all_proxy; no_proxy names hosts reached directly); else the system's proxy settings, which
// the session was opened with.
struct ProxyChoice {
  enum class Kind { System, Direct, Named } kind = Kind::System;
  std::wstring server;  // "host:port" for Named
  std::wstring user, password;
};
core::Result<ProxyChoice> ChooseProxy(std::string_view explicitProxy, bool tls, std::string_view host);
// Gives a request the proxy's credentials, for when the proxy asks for them.
void ApplyProxyCredentials(HINTERNET request, const ProxyChoice& p);

// A session whose requests take the proxy chosen: for System, WinHTTP's automatic proxy where the
// system has it (Windows 8.1 and later), else the WinHTTP default configuration. The proxy is a
// session's, not set per request, because Wine ignores a request's own proxy option.
HINTERNET OpenSession(const ProxyChoice& p);

// Certificates from a PEM file that a TLS peer may chain to besides the system's roots.
class ExtraRoots {
 public:
  static core::Result<std::shared_ptr<const ExtraRoots>> Load(const std::string& pemFile);
  ~ExtraRoots();
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;
  // Checks the certificate the server of request presented for host: a chain to a system root
  // or to one of these certificates, valid now, naming host.
  core::Status Verify(HINTERNET request, std::string_view host) const;

 private:
  ExtraRoots() = default;
  HCERTSTORE store_ = nullptr;
};

// The handles of one exchange. Abort closes them from any thread: on Windows that ends a
// blocking call on them at once; under Wine it does not, which is why the callers also bound
// each blocking call by a time-out.
class Handles {
 public:
  Handles() = default;
  ~Handles() { Abort(); }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // Stores a handle; false (and the handle closed) when Abort already ran.
  bool Keep(HINTERNET& slot, HINTERNET h);
  // The handle in a slot, or null once aborted.
  HINTERNET Get(HINTERNET& slot);
  void Abort();
  bool Aborted();

  HINTERNET session = nullptr, connect = nullptr, request = nullptr, socket = nullptr;
  // How far a request has come, from WinHTTP's status callback (see TrackProgress).
  std::atomic<int> stage{kStageConnecting};
  static constexpr int kStageConnecting = 0, kStageConnected = 1, kStageSending = 2;

 private:
  std::mutex mu_;
  bool aborted_ = false;
};

// Has WinHTTP report into hs.stage when request has connected and when it starts sending (for
// TLS: once the handshake is done), so that a step interrupted inside one call is named right.
// Pass &hs as the context of WinHttpSendRequest.
void TrackProgress(HINTERNET request);

// The time left before ctx's deadline, in milliseconds for a WinHTTP time-out, at most cap and
// at least 1; cap when ctx has no deadline.
int TimeoutMs(const core::Context& ctx, int capMs);
// Sets every time-out of a request (name lookup, connect, send, receive, waiting for the
// response's head) to ms.
void SetTimeouts(HINTERNET request, int ms);

}  // namespace platform::winhttp
