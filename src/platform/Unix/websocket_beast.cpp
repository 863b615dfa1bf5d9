// The WebSocket client on Boost.Beast over Asio, with OpenSSL for wss.
//
// Each connection owns a private io_context that runs only on the calling thread while one
// operation is in flight, so the connection needs no thread of its own. A context's end reaches a
// running operation through Context::OnDone: the callback posts an abort into the io_context,
// which makes the pending Asio/Beast operation complete at once. Connecting, handshakes and sends
// are aborted by closing the socket; a read only by cancelling it, so that Close can still send
// its closing frame to a peer that simply did not answer in time. Name resolution runs on a
// detached helper thread because getaddrinfo cannot be interrupted; a caller whose context ends
// stops waiting for it. A proxy from the environment is crossed with a CONNECT tunnel before
// TLS and the upgrade.
#include <netdb.h>
#include <sys/socket.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "platform/proxy_env.h"
#include "platform/websocket.h"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// How long Close may spend on the closing handshake before it drops the connection. Long enough
// for any live peer to echo the close, short enough not to hold a sign-in that already ended.
constexpr auto kCloseBudget = std::chrono::seconds(1);

struct Target {
  bool Tls = false;
  std::string Host;        // for connecting, TLS name checks and SNI (IPv6 without brackets)
  std::string Port;
  std::string HostHeader;  // the URL's host and port as written
  std::string Resource;    // path and query, "/" when the URL has no path
};

core::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // The caller's error text already shows the URL.
  if (!u) return core::Failf("invalid url: %s", u.error().message());
  Target t;
  std::string scheme = core::AsciiLower(u->scheme());
  if (scheme == "wss" || scheme == "https") t.Tls = true;
  else if (scheme != "ws" && scheme != "http") return core::Failf("unsupported url scheme %q", scheme);
  t.Host = u->host_address();
  if (t.Host.empty()) return core::Fail("invalid url: missing host");
  t.Port = u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string(t.Tls ? "443" : "80");
  t.HostHeader = u->encoded_host_and_port();
  t.Resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.Resource += "?" + std::string(u->encoded_query());
  return t;
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// getaddrinfo on a detached thread; the caller waits for it or for ctx, whichever ends first.
core::Result<std::vector<tcp::endpoint>> Resolve(const core::Context& ctx, const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (p == 0 || p > 65535) return core::Failf("invalid port %q", port);
    return std::vector<tcp::endpoint>{tcp::endpoint(addr, static_cast<unsigned short>(p))};
  }
  struct Shared {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Done = false;
    bool Abandoned = false;
    std::vector<tcp::endpoint> Eps;
    std::string Err;
  };
  auto sh = std::make_shared<Shared>();
  try {
    std::thread([sh, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      std::vector<tcp::endpoint> eps;
      std::string err;
      if (rc != 0) {
        err = core::Sprintf("lookup %s: %s", host, ::gai_strerror(rc));
      } else {
        for (addrinfo* a = res; a; a = a->ai_next) {
          tcp::endpoint ep;
          if (a->ai_addrlen > ep.capacity()) continue;
          std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
          ep.resize(a->ai_addrlen);
          eps.push_back(ep);
        }
        ::freeaddrinfo(res);
        if (eps.empty()) err = core::Sprintf("lookup %s: no addresses", host);
      }
      std::lock_guard l(sh->Mu);
      sh->Eps = std::move(eps);
      sh->Err = std::move(err);
      sh->Done = true;
      sh->Cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return core::Failf("lookup %s: %s", host, e.what());
  }
  auto reg = ctx.OnDone([sh] {
    std::lock_guard l(sh->Mu);
    sh->Abandoned = true;
    sh->Cv.notify_all();
  });
  std::unique_lock l(sh->Mu);
  sh->Cv.wait(l, [&] { return sh->Done || sh->Abandoned; });
  if (!sh->Done) {
    l.unlock();
    return core::Fail(*ctx.Err());
  }
  if (!sh->Err.empty()) return core::Fail(sh->Err);
  return sh->Eps;
}

template <class Next>
class Conn final : public WebSocket {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  explicit Conn(std::unique_ptr<ssl::context> sslCtx) : sslCtx_(std::move(sslCtx)), ws_(MakeStream()) {}

  ~Conn() override {
    boost::system::error_code ec;
    Lowest().close(ec);
  }

  core::Status Dial(const core::Context& ctx, const Target& t, const ProxyEndpoint* proxy, const std::vector<tcp::endpoint>& eps,
                    std::size_t maxMessage) {
    auto ec = Run(ctx, [&](auto done) { asio::async_connect(Lowest(), eps, [done](auto e, const auto&) { done(e); }); });
    if (ec && proxy) return Failure(ctx, ec, core::Sprintf("connect to proxy %s:%s: ", proxy->Host, proxy->Port));
    if (ec) return Failure(ctx, ec, core::Sprintf("connect %s:%s: ", t.Host, t.Port));
    if (proxy)
      if (auto st = Tunnel(ctx, t, *proxy); !st) return st;
    if constexpr (kTls) {
      auto& tlsStream = ws_.next_layer();
      // SNI names hosts only; an address literal must not be sent (RFC 6066).
      if (!IsIpLiteral(t.Host) && !SSL_set_tlsext_host_name(tlsStream.native_handle(), t.Host.c_str()))
        return core::Failf("tls handshake: cannot set server name %q", t.Host);
      tlsStream.set_verify_mode(ssl::verify_peer);
      tlsStream.set_verify_callback(ssl::host_name_verification(t.Host));
      ec = Run(ctx, [&](auto done) { tlsStream.async_handshake(ssl::stream_base::client, done); });
      if (ec) return Failure(ctx, ec, "tls handshake: ");
    }
    ws_.read_message_max(maxMessage);
    websocket::response_type res;
    ec = Run(ctx, [&](auto done) { ws_.async_handshake(res, t.HostHeader, t.Resource, done); });
    if (ec == websocket::error::upgrade_declined)
      return core::Failf("websocket handshake: server answered %d %s", res.result_int(), std::string(res.reason()));
    if (ec) return Failure(ctx, ec, "websocket handshake: ");
    return core::Ok();
  }

  core::Status SendBinary(const core::Context& ctx, std::string_view data) override {
    try {
      ws_.binary(true);
      auto ec = Run(ctx, [&](auto done) {
        ws_.async_write(asio::buffer(data.data(), data.size()), [done](auto e, std::size_t) { done(e); });
      });
      if (ec) return Failure(ctx, ec, "");
      return core::Ok();
    } catch (const std::exception& e) {
      return core::Fail(e.what());
    }
  }

  core::Result<WsMessage> Read(const core::Context& ctx) override {
    try {
      beast::flat_buffer buf;
      // Only interrupted, not closed: the write side stays usable for the closing frame.
      auto ec = Run(ctx, [&](auto done) { ws_.async_read(buf, [done](auto e, std::size_t) { done(e); }); }, Abort::Interrupt);
      if (ec) {
        readInterrupted_ = ctx.Done() && Lowest().is_open();
        return Failure(ctx, ec, "");
      }
      WsMessage m;
      m.Binary = ws_.got_binary();
      m.Data = beast::buffers_to_string(buf.data());
      return m;
    } catch (const std::exception& e) {
      return core::Fail(e.what());
    }
  }

  void Close(const core::Context& ctx, std::uint16_t code, std::string_view reason) override {
    try {
      // The closing handshake spends the caller's time, at most kCloseBudget of it; with none
      // left the frame is still written when the socket takes it at once, but not waited on.
      core::ScopedContext budget(ctx.WithTimeout(kCloseBudget));
      const bool mayWait = !budget.Get().Done();
      if (Lowest().is_open() && ws_.is_open()) {
        websocket::close_reason cr;
        cr.code = code;
        cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
        auto start = [&](auto done) { ws_.async_close(cr, done); };
        if (mayWait) Run(budget, start);
        else RunWithoutWaiting(start);
      } else if (Lowest().is_open() && readInterrupted_) {
        CloseAfterInterruptedRead(budget, mayWait, code, reason);
      }
    } catch (const std::exception&) {
      // Best effort: the socket is closed below either way.
    }
    boost::system::error_code ec;
    Lowest().close(ec);
  }

 private:
  websocket::stream<Next> MakeStream() {
    if constexpr (kTls) return websocket::stream<Next>(ioc_, *sslCtx_);
    else return websocket::stream<Next>(ioc_);
  }

  tcp::socket& Lowest() { return beast::get_lowest_layer(ws_); }

  enum class Abort { Close, Interrupt };

  // Starts one operation and runs the io_context until it completes. The context's end aborts
  // it: Close shuts the socket, Interrupt cancels the pending socket operation and repeats that
  // every few milliseconds until the operation gives up (a completion already queued could
  // otherwise start a fresh wait that nothing cancels). An abort posted for an earlier operation
  // finds a newer generation and does nothing.
  template <class Start>
  boost::system::error_code Run(const core::Context& ctx, Start&& start, Abort how = Abort::Close) {
    if (ctx.Done()) return asio::error::operation_aborted;
    boost::system::error_code result;
    const unsigned long gen = ++gen_;
    opFinished_ = false;
    abortHow_ = how;
    ioc_.restart();
    auto reg = ctx.OnDone([this, gen] { asio::post(ioc_, [this, gen] { AbortOp(gen); }); });
    start([this, &result](boost::system::error_code ec) {
      result = ec;
      opFinished_ = true;
      retry_.cancel();
    });
    ioc_.run();
    reg.Reset();
    ++gen_;
    return result;
  }

  // Starts one operation, runs only what completes without waiting (a write the socket accepts
  // at once), then shuts the socket, which ends whatever is still pending.
  template <class Start>
  void RunWithoutWaiting(Start&& start) {
    ++gen_;
    ioc_.restart();
    start([](boost::system::error_code) {});
    ioc_.poll();
    boost::system::error_code ignored;
    Lowest().close(ignored);
    ioc_.restart();
    ioc_.run();
    ++gen_;
  }

  // Asks the proxy for a tunnel to the target (RFC 9110 9.3.6); on success the connection
  // carries the target's bytes from here on.
  core::Status Tunnel(const core::Context& ctx, const Target& t, const ProxyEndpoint& p) {
    const std::string authority = (t.Host.find(':') != std::string::npos ? "[" + t.Host + "]" : t.Host) + ":" + t.Port;
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    // Basic from the proxy URL's user info, to the proxy only: the tunnel's bytes never carry it.
    if (p.HasCredentials) req += "Proxy-Authorization: " + p.BasicAuthorization() + "\r\n";
    req += "\r\n";
    auto ec = Run(ctx, [&](auto done) {
      asio::async_write(Lowest(), asio::buffer(req), [done](auto e, std::size_t) { done(e); });
    });
    if (ec) return Failure(ctx, ec, "proxy CONNECT: ");
    std::string head;
    std::size_t headLen = 0;
    ec = Run(ctx, [&](auto done) {
      asio::async_read_until(Lowest(), asio::dynamic_buffer(head, 16384), "\r\n\r\n", [done, &headLen](auto e, std::size_t n) {
        headLen = n;
        done(e);
      });
    });
    if (ec == asio::error::not_found) return core::Fail("proxy CONNECT: reply header too long");
    if (ec) return Failure(ctx, ec, "proxy CONNECT: ");
    // "HTTP/1.1 200 Connection established"
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    auto sp = line.find(' ');
    if (!line.starts_with("HTTP/") || sp == std::string_view::npos || line.size() < sp + 4 ||
        !std::isdigit(static_cast<unsigned char>(line[sp + 1])) || !std::isdigit(static_cast<unsigned char>(line[sp + 2])) ||
        !std::isdigit(static_cast<unsigned char>(line[sp + 3])))
      return core::Failf("proxy CONNECT: malformed reply %q", std::string(line.substr(0, 80)));
    const int status = std::stoi(std::string(line.substr(sp + 1, 3)));
    std::string_view why = line.size() > sp + 5 ? line.substr(sp + 5) : std::string_view();
    if (status < 200 || status > 299) return core::Failf("proxy CONNECT: %d %s", status, std::string(why));
    // Neither TLS nor the upgrade lets the server speak first.
    if (head.size() != headLen) return core::Fail("proxy CONNECT: unexpected data after the reply");
    return core::Ok();
  }

  void AbortOp(unsigned long gen) {
    if (gen != gen_ || opFinished_) return;
    boost::system::error_code ignored;
    if (abortHow_ == Abort::Close) {
      Lowest().close(ignored);
      return;
    }
    Lowest().cancel(ignored);
    retry_.expires_after(std::chrono::milliseconds(10));
    retry_.async_wait([this, gen](boost::system::error_code ec) {
      if (!ec) AbortOp(gen);
    });
  }

  // Beast refuses every operation once one has failed, so after an interrupted read the closing
  // frame is written by hand (RFC 6455 5.5.1: FIN + close opcode, masked as a client must), then
  // the peer's answer is awaited until it ends the connection or the budget runs out.
  void CloseAfterInterruptedRead(const core::Context& budget, bool mayWait, std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason.substr(0, 123));  // a control frame carries at most 125 bytes
    std::array<unsigned char, 4> mask{};
    RAND_bytes(mask.data(), static_cast<int>(mask.size()));
    std::string frame;
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(0x80 | payload.size()));
    frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    auto start = [&](auto done) {
      asio::async_write(ws_.next_layer(), asio::buffer(frame), [done](auto e, std::size_t) { done(e); });
    };
    if (!mayWait) return RunWithoutWaiting(start);
    auto ec = Run(budget, start);
    if (ec) return;
    std::array<char, 4096> sink;
    while (!ec) {
      ec = Run(budget, [&](auto done) {
        ws_.next_layer().async_read_some(asio::buffer(sink), [done](auto e, std::size_t) { done(e); });
      });
    }
  }

  // The context's own error when it ended the operation, else the transport's, with a prefix.
  core::Error FailureError(const core::Context& ctx, boost::system::error_code ec, std::string_view prefix) {
    if (auto e = ctx.Err()) return core::Error(std::string(prefix) + e->Text(), e->Kind());
    std::string why;
    if (ec == websocket::error::closed)
      why = core::Sprintf("received close frame: code %d, reason %q", static_cast<int>(ws_.reason().code),
                          std::string(ws_.reason().reason.c_str()));
    else if (ec == websocket::error::message_too_big)
      why = core::Sprintf("message larger than %d bytes", ws_.read_message_max());
    else if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      why = "connection closed by peer";
    else
      why = ec.message();
    return core::Error(std::string(prefix) + why);
  }
  std::unexpected<core::Error> Failure(const core::Context& ctx, boost::system::error_code ec, std::string_view prefix) {
    return core::Fail(FailureError(ctx, ec, prefix));
  }

  asio::io_context ioc_{1};
  std::unique_ptr<ssl::context> sslCtx_;  // before ws_: the TLS stream refers to it
  websocket::stream<Next> ws_;
  asio::steady_timer retry_{ioc_};
  // Touched only on the calling thread.
  unsigned long gen_ = 0;
  bool opFinished_ = false;
  Abort abortHow_ = Abort::Close;
  bool readInterrupted_ = false;  // the last read was ended by its context, the socket is intact
};

core::Result<std::unique_ptr<WebSocket>> DialImpl(const core::Context& ctx, std::string_view url, const WsDialOptions& opts) {
  auto t = ParseTarget(url);
  if (!t) return core::Fail(t.error());
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto proxy = ProxyFromEnvironment(t->Tls, t->Host);
  if (!proxy) return core::Fail(proxy.error());
  const ProxyEndpoint* via = *proxy ? &**proxy : nullptr;
  auto eps = via ? Resolve(ctx, via->Host, via->Port) : Resolve(ctx, t->Host, t->Port);
  if (!eps) return core::Fail(eps.error());

  if (!t->Tls) {
    auto c = std::make_unique<Conn<tcp::socket>>(nullptr);
    if (auto st = c->Dial(ctx, *t, via, *eps, opts.MaxMessageBytes); !st) return core::Fail(st.error());
    return std::unique_ptr<WebSocket>(std::move(c));
  }
  auto sslCtx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(sslCtx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  sslCtx->set_default_verify_paths(ec);
  if (ec) return core::Failf("tls setup: system certificates: %s", ec.message());
  if (!opts.ExtraCaFile.empty()) {
    sslCtx->load_verify_file(opts.ExtraCaFile, ec);
    if (ec) return core::Failf("tls setup: load %s: %s", opts.ExtraCaFile, ec.message());
  }
  auto c = std::make_unique<Conn<ssl::stream<tcp::socket>>>(std::move(sslCtx));
  if (auto st = c->Dial(ctx, *t, via, *eps, opts.MaxMessageBytes); !st) return core::Fail(st.error());
  return std::unique_ptr<WebSocket>(std::move(c));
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
