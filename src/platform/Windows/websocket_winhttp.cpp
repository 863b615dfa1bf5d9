// The WebSocket client on WinHTTP's WebSocket API.
//
// Every blocking WinHTTP call runs on a helper thread while the caller waits for it or for its
// context, whichever ends first. When the context ends first, the caller returns at once and the
// connection is aborted (or, for a read, left open so that Close can still send its closing
// frame); the helper thread keeps what it needs alive and finishes on its own, and the handles
// are closed only once no helper uses them (WinHTTP forbids a closed handle's use). Such a helper
// ends when the peer answers or goes away, or the connection's receive time-out passes; the
// caller never waits for it.
//
// A proxy is chosen like the HTTP client chooses one (an HTTP proxy from the environment, else
// the system's); each connection has a WinHTTP session of its own, opened with that proxy.
// WinHTTP tunnels wss with CONNECT; a plain ws upgrade goes to the proxy as a request for the
// absolute URL, as WinHTTP does for every plain request through a proxy. A proxy that asks for a
// login gets it as the HTTP client gives it (winhttp::AnswerProxyChallenge).
#include "platform/Windows/winhttp_common.h"
#include "platform/Windows/websocket_imports.h"

#include <boost/url/parse.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "core/format.h"
#include "core/text.h"
#include "platform/websocket.h"

namespace platform {

namespace {

using winhttp::ErrorText;
using winhttp::Handles;

// How long Close may spend on the closing handshake before it drops the connection.
constexpr auto kCloseBudget = std::chrono::seconds(1);
// The receive time-out of an open connection: only a bound for a helper thread abandoned under
// Wine; reads are bounded by their contexts.
constexpr DWORD kIdleReceiveMs = 5 * 60 * 1000;
// Handshake steps without a deadline still end some time.
constexpr int kHandshakeCapMs = 60 * 1000;

struct Target {
  bool Tls = false;
  std::string Host;  // IPv6 without brackets
  INTERNET_PORT Port = 0;
  std::string Resource;
};

core::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return core::Failf("invalid url: %s", u.error().message());
  Target t;
  std::string scheme = core::AsciiLower(u->scheme());
  if (scheme == "wss" || scheme == "https") t.Tls = true;
  else if (scheme != "ws" && scheme != "http") return core::Failf("unsupported url scheme %q", scheme);
  t.Host = u->host_address();
  if (t.Host.empty()) return core::Fail("invalid url: missing host");
  unsigned long port = t.Tls ? 443 : 80;
  if (u->has_port() && !u->port().empty()) {
    port = u->port_number();
    if (port == 0) return core::Failf("invalid port %q", std::string(u->port()));
  }
  t.Port = static_cast<INTERNET_PORT>(port);
  t.Resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.Resource += "?" + std::string(u->encoded_query());
  return t;
}

// One blocking call on a helper thread. The state is shared so that a caller that stops waiting
// leaves the thread something valid to finish with.
struct Op {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Done = false;
  core::Status Result;
  // Read's output.
  std::string Data;
  bool Binary = true;
};

// Waits for op or for ctx; false when ctx ended first.
bool WaitFor(const core::Context& ctx, const std::shared_ptr<Op>& op) {
  auto reg = ctx.OnDone([op] {
    std::lock_guard l(op->Mu);
    op->Cv.notify_all();
  });
  std::unique_lock l(op->Mu);
  op->Cv.wait(l, [&] { return op->Done || ctx.Done(); });
  return op->Done;
}

// Runs fn on a helper thread and waits for it or for ctx; false when ctx ended first.
bool Await(const core::Context& ctx, const std::shared_ptr<Op>& op, std::function<core::Status()> fn) {
  try {
    std::thread([op, fn = std::move(fn)] {
      core::Status st = fn();
      std::lock_guard l(op->Mu);
      op->Result = std::move(st);
      op->Done = true;
      op->Cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard l(op->Mu);
    op->Result = core::Fail(e.what());
    op->Done = true;
    return true;
  }
  return WaitFor(ctx, op);
}

class Conn final : public WebSocket {
 public:
  Conn(std::shared_ptr<Handles> hs, std::size_t maxMessage) : hs_(std::move(hs)), maxMessage_(maxMessage) {}
  ~Conn() override { hs_->Abort(); }

  core::Status SendBinary(const core::Context& ctx, std::string_view data) override {
    if (auto st = Usable(ctx); !st) return st;
    auto op = std::make_shared<Op>();
    auto hs = hs_;
    std::string copy(data);
    bool finished = Await(ctx, op, [hs, copy = std::move(copy)]() -> core::Status {
      Handles::Use use(*hs);
      if (!use) return core::Fail("connection closed");
      HINTERNET s = hs->Socket;
      DWORD rc = WinHttpWebSocketSend(s, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, const_cast<char*>(copy.data()),
                                      static_cast<DWORD>(copy.size()));
      if (rc != NO_ERROR) return core::Fail(ErrorText(rc));
      return core::Ok();
    });
    if (!finished) {
      // A send cut short leaves the stream in an unknown state: nothing more can go out.
      broken_ = true;
      hs_->Abort();
      return core::Fail(*ctx.Err());
    }
    if (!op->Result) broken_ = true;
    return op->Result;
  }

  core::Result<WsMessage> Read(const core::Context& ctx) override {
    if (auto st = Usable(ctx); !st) return core::Fail(st.error());
    auto op = std::make_shared<Op>();
    auto hs = hs_;
    const std::size_t limit = maxMessage_;
    bool finished = Await(ctx, op, [hs, op, limit]() -> core::Status {
      Handles::Use use(*hs);
      if (!use) return core::Fail("connection closed");
      HINTERNET s = hs->Socket;
      std::string msg;
      std::string buf(64 * 1024, '\0');
      for (;;) {
        DWORD n = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
        DWORD rc = WinHttpWebSocketReceive(s, buf.data(), static_cast<DWORD>(buf.size()), &n, &type);
        if (rc != NO_ERROR) {
          if (rc == ERROR_WINHTTP_CONNECTION_ERROR) return core::Fail("connection closed by peer");
          return core::Fail(ErrorText(rc));
        }
        if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
          USHORT code = 0;
          char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
          DWORD reasonLen = 0;
          if (WinHttpWebSocketQueryCloseStatus(s, &code, reason, sizeof reason, &reasonLen) != NO_ERROR) code = 0;
          // Answer the close, as the peer expects.
          (void)WinHttpWebSocketShutdown(s, code ? code : 1000, nullptr, 0);
          return core::Failf("received close frame: code %d, reason %q", static_cast<int>(code), std::string(reason, reasonLen));
        }
        if (msg.size() + n > limit) {
          // As a server would be told: the message is too big to process (RFC 6455 7.4.1).
          (void)WinHttpWebSocketShutdown(s, 1009, nullptr, 0);
          return core::Failf("message larger than %d bytes", limit);
        }
        msg.append(buf.data(), n);
        if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
          std::lock_guard l(op->Mu);
          op->Binary = type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
          op->Data = std::move(msg);
          return core::Ok();
        }
      }
    });
    if (!finished) {
      // The read stays pending; the connection can still send its closing frame.
      pendingRead_ = op;
      return core::Fail(*ctx.Err());
    }
    if (!op->Result) {
      broken_ = true;
      return core::Fail(op->Result.error());
    }
    WsMessage m;
    m.Binary = op->Binary;
    m.Data = std::move(op->Data);
    return m;
  }

  void Close(const core::Context& ctx, std::uint16_t code, std::string_view reason) override {
    core::ScopedContext budget(ctx.WithTimeout(kCloseBudget));
    const bool mayWait = !budget.Get().Done();
    std::string why(reason.substr(0, 123));  // a close frame carries at most 125 bytes
    if (!broken_ && !hs_->Aborted()) {
      auto hs = hs_;
      auto op = std::make_shared<Op>();
      if (mayWait && !pendingRead_) {
        // Sends the close frame and waits for the peer's.
        (void)Await(budget, op, [hs, code, why]() -> core::Status {
          Handles::Use use(*hs);
          if (!use) return core::Ok();
          HINTERNET s = hs->Socket;
          (void)WinHttpWebSocketClose(s, code, const_cast<char*>(why.data()), static_cast<DWORD>(why.size()));
          return core::Ok();
        });
      } else {
        // The frame only: a pending read gets the peer's answer, which is waited for while the
        // budget lasts; with no time left the frame is not waited on at all.
        const bool sent = Await(mayWait ? budget.Get() : core::Context::Background(), op, [hs, code, why]() -> core::Status {
          Handles::Use use(*hs);
          if (!use) return core::Ok();
          HINTERNET s = hs->Socket;
          (void)WinHttpWebSocketShutdown(s, code, const_cast<char*>(why.data()), static_cast<DWORD>(why.size()));
          return core::Ok();
        });
        if (sent && mayWait && pendingRead_) (void)WaitFor(budget, pendingRead_);
      }
    }
    broken_ = true;
    hs_->Abort();
  }

 private:
  core::Status Usable(const core::Context& ctx) {
    if (auto st = ctx.Check(); !st) return st;
    if (broken_ || pendingRead_ || hs_->Aborted()) return core::Fail("connection no longer usable");
    return core::Ok();
  }

  std::shared_ptr<Handles> hs_;
  const std::size_t maxMessage_;
  // Touched only by the connection's user.
  bool broken_ = false;
  std::shared_ptr<Op> pendingRead_;  // a read whose context ended before it did
};

// The handshake, run on a helper thread: the request, the upgrade, the WebSocket handle.
core::Status Handshake(const std::shared_ptr<Handles>& hs, const Target& t, const winhttp::ProxyChoice& proxy,
                       const std::shared_ptr<const winhttp::ExtraRoots>& roots, int timeoutMs) {
  const std::string where = (t.Host.find(':') != std::string::npos ? "[" + t.Host + "]" : t.Host) + ":" + std::to_string(t.Port);
  // The handles stay open while this thread uses them, whoever aborts.
  Handles::Use use(*hs);
  if (!use) return core::Fail("interrupted");
  if (!hs->Keep(hs->Session, winhttp::OpenSession(proxy))) return core::Fail("interrupted");
  if (!hs->Session) return core::Failf("websocket: cannot open a WinHTTP session: %s", ErrorText(GetLastError()));
  if (!hs->Keep(hs->Connect, WinHttpConnect(hs->Session, Wide(t.Host).c_str(), t.Port, 0))) return core::Fail("interrupted");
  if (!hs->Connect) return core::Failf("connect %s: %s", where, ErrorText(GetLastError()));
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (t.Tls ? WINHTTP_FLAG_SECURE : 0);
  if (!hs->Keep(hs->Request, WinHttpOpenRequest(hs->Connect, L"GET", Wide(t.Resource).c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags)))
    return core::Fail("interrupted");
  HINTERNET req = hs->Request;
  if (!req) return core::Failf("connect %s: %s", where, ErrorText(GetLastError()));
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  (void)WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  if (roots) {
    DWORD sec = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    (void)WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &sec, sizeof sec);
  }
  winhttp::NoAutomaticLogon(req);
  if (!WinHttpSetOption(req, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
    return core::Failf("websocket handshake: %s", ErrorText(GetLastError()));
  winhttp::SetTimeouts(req, timeoutMs);
  winhttp::TrackProgress(req);

  DWORD code = 0;
  // Sent again, at most twice, when the proxy asks for a login that can be given.
  for (int proxyAuth = 0;; ++proxyAuth) {
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(hs.get()))) {
      DWORD e = GetLastError();
      const bool viaProxy = proxy.Kind == winhttp::ProxyChoice::Kind::Named;
      if (e == ERROR_WINHTTP_NAME_NOT_RESOLVED && !viaProxy) return core::Failf("lookup %s: %s", t.Host, ErrorText(e));
      if (e == ERROR_WINHTTP_CANNOT_CONNECT && viaProxy)
        return core::Failf("connect to proxy %s: %s", Narrow(proxy.Server), ErrorText(e));
      if (e >= ERROR_WINHTTP_SECURE_CHANNEL_ERROR && e <= ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE)
        return core::Failf("tls handshake: %s", ErrorText(e));
      if (e == ERROR_WINHTTP_SECURE_FAILURE || e == ERROR_WINHTTP_SECURE_INVALID_CA || e == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
          e == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID)
        return core::Failf("tls handshake: %s", ErrorText(e));
      return core::Failf("connect %s: %s", where, ErrorText(e));
    }
    if (roots && t.Tls)
      if (auto st = roots->Verify(req, t.Host); !st) return core::Wrap("tls handshake", st.error());
    hs->Stage.store(Handles::kStageSending);
    if (!WinHttpReceiveResponse(req, nullptr)) return core::Failf("websocket handshake: %s", ErrorText(GetLastError()));
    DWORD size = sizeof code;
    code = 0;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (code != 407 || proxyAuth >= 2 || !winhttp::AnswerProxyChallenge(req, proxy)) break;
  }
  if (code != 101) {
    std::wstring text(256, L'\0');
    DWORD len = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &len,
                            WINHTTP_NO_HEADER_INDEX))
      text.resize(len / sizeof(wchar_t));
    else
      text.clear();
    // A proxy that refuses the tunnel answers for the server.
    if (code == 407 || (proxy.Kind == winhttp::ProxyChoice::Kind::Named && t.Tls && code != 0))
      return core::Failf("proxy CONNECT: %d %s", static_cast<int>(code), Narrow(text));
    return core::Failf("websocket handshake: server answered %d %s", static_cast<int>(code), Narrow(text));
  }
  DWORD idle = kIdleReceiveMs;
  (void)WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &idle, sizeof idle);
  HINTERNET ws = WinHttpWebSocketCompleteUpgrade(req, 0);
  if (!ws) return core::Failf("websocket handshake: %s", ErrorText(GetLastError()));
  if (!hs->Keep(hs->Socket, ws)) return core::Fail("interrupted");
  return core::Ok();
}

core::Result<std::unique_ptr<WebSocket>> DialImpl(const core::Context& ctx, std::string_view url, const WsDialOptions& opts) {
  auto t = ParseTarget(url);
  if (!t) return core::Fail(t.error());
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto proxy = winhttp::ChooseProxy({}, t->Tls, t->Host);
  if (!proxy) return core::Fail(proxy.error());
  std::shared_ptr<const winhttp::ExtraRoots> roots;
  if (!opts.ExtraCaFile.empty() && t->Tls) {
    auto r = winhttp::ExtraRoots::Load(opts.ExtraCaFile);
    if (!r) return core::Failf("tls setup: load %s: %s", opts.ExtraCaFile, r.error().Text());
    roots = *r;
  }

  auto hs = std::make_shared<Handles>();
  auto op = std::make_shared<Op>();
  const int timeoutMs = winhttp::TimeoutMs(ctx, kHandshakeCapMs);
  bool finished = Await(ctx, op, [hs, t = *t, p = *proxy, roots, timeoutMs] { return Handshake(hs, t, p, roots, timeoutMs); });
  // The step a context's end interrupts: WinHTTP connects, completes TLS for wss and sends the
  // upgrade request in one call, then waits for the answer.
  auto interrupted = [&](const core::Error& err) {
    const int stage = hs->Stage.load();
    hs->Abort();
    std::string step = stage == Handles::kStageConnecting ? core::Sprintf("connect %s:%d", t->Host, static_cast<int>(t->Port))
                       : stage == Handles::kStageConnected && t->Tls ? std::string("tls handshake")
                                                                      : std::string("websocket handshake");
    return core::Wrap(step, err);
  };
  if (!finished) return interrupted(*ctx.Err());
  if (!op->Result) {
    if (auto err = ctx.Err()) return interrupted(*err);
    hs->Abort();
    return core::Fail(op->Result.error());
  }
  return std::unique_ptr<WebSocket>(std::make_unique<Conn>(hs, opts.MaxMessageBytes));
}

}  // namespace

core::Result<std::unique_ptr<WebSocket>> DialWebSocket(const core::Context& ctx, std::string_view url, const WsDialOptions& opts) {
  try {
    return DialImpl(ctx, url, opts);
  } catch (const std::exception& e) {
    return core::Failf("websocket: %s", e.what());
  }
}

}  // namespace platform
