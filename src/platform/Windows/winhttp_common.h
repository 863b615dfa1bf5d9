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
#include "platform/Windows/utf16.h"

namespace platform::winhttp {

// "cannot connect (WinHTTP 12029)": a short English cause for a WinHTTP or system error code.
std::string ErrorText(DWORD code);

// The proxy for one request. An explicit proxy URL wins; else the environment's variables with
// the rules of every client here (platform/proxy_env.h); else the system's proxy settings, which
// the session was opened with.
struct ProxyChoice {
  enum class Kind { System, Direct, Named } Kind = Kind::System;
  std::wstring Server;  // "host:port" for Named
  std::wstring User, Password;  // from the proxy URL, for the proxy alone
};
core::Result<ProxyChoice> ChooseProxy(std::string_view explicitProxy, bool tls, std::string_view host);

// Before a request is sent: the user's Windows logon never goes anywhere on its own (automatic
// logon off), so a server that asks for it gets nothing.
void NoAutomaticLogon(HINTERNET request);
// After a 407 from the proxy: gives the request what the proxy asked for, true when the request
// is worth sending again. The proxy URL's user and password when it has them, by the strongest
// scheme the proxy offers; else the user's own logon (default credentials) for Negotiate or
// NTLM, allowed for this request only. Nothing when the challenge is a server's.
bool AnswerProxyChallenge(HINTERNET request, const ProxyChoice& p);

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

// The handles of one exchange. WinHTTP forbids any use of a handle once it is closed, and a
// synchronous call on it cannot be stopped from outside; so a handle is closed only when no call
// is using it. Abort (any thread) stops new calls and closes the handles at once when none is
// running, else the last running call closes them as it returns (Use). The caller that gives up
// on a running call does not wait for it: the call ends with its data, its peer or its time-out.
class Handles {
 public:
  Handles() = default;
  ~Handles() { Abort(); }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // A running call's hold on the handles; false (nothing to call) once aborted.
  class Use {
   public:
    explicit Use(Handles& hs) : hs_(hs), ok_(hs.Enter()) {}
    ~Use() {
      if (ok_) hs_.Leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    Handles& hs_;
    const bool ok_;
  };

  // Stores a new handle; false (and the handle closed) when Abort already ran.
  bool Keep(HINTERNET& slot, HINTERNET h);
  void Abort();
  bool Aborted();

  HINTERNET Session = nullptr, Connect = nullptr, Request = nullptr, Socket = nullptr;
  // How far a request has come, from WinHTTP's status callback (see TrackProgress).
  std::atomic<int> Stage{kStageConnecting};
  static constexpr int kStageConnecting = 0, kStageConnected = 1, kStageSending = 2;

 private:
  bool Enter();
  void Leave();
  void CloseLocked();

  std::mutex mu_;  // guards the handles, aborted_ and users_
  bool aborted_ = false;
  int users_ = 0;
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
