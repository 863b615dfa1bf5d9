/*
 * Accepts WebSocket connections on a thread of its own, records what clients send and answers as
 * the test's handler decides. Accept starts one coroutine per connection, which passes through
 * ServeTls first when TLS is on; Serve then does the upgrade and loops over read, record, handler
 * and reply. The test's thread sees the records through getters that copy them under the mutex,
 * and waits for connections to end on the condition variable. The second half encodes and decodes
 * the binary login frames, and LoginResponder joins the two as a ready-made handler.
 */
#include "support/ws_server.h"

#include <zlib.h>

#include "support/http_server.h"  // SharedTestCertificate, LAUNCHER_TEST_TLS

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#if LAUNCHER_TEST_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/listen.h"
#include "support/server_tls.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Once the thread runs, the coroutines all execute on it and take turns, so the lock is needed
// only for what the test's thread reads or sets.
struct WsServer::Impl {
  Options opts;
#if LAUNCHER_TEST_TLS
  // Declared before the io_context so that it outlives the connections destroyed with it.
  std::optional<asio::ssl::context> ssl;
#endif
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;  // guards the fields below
  mutable std::condition_variable cv;
  WsHandler handler;
  std::vector<WsReceived> messages;
  std::vector<WsHandshake> handshakes;
  std::vector<int> closeCodes;
  // Counts completed upgrades, not TCP connections, and supplies the connection ids.
  int connections = 0;
  int ended = 0;

  void MarkEnded() {
    std::lock_guard l(mu);
    ++ended;
    cv.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      // Taken before sock is moved into the stream.
      auto ex = sock.get_executor();
#if LAUNCHER_TEST_TLS
      if (ssl) {
        auto ws = std::make_shared<websocket::stream<asio::ssl::stream<tcp::socket>>>(std::move(sock), *ssl);
        asio::co_spawn(ex, ServeTls(ws), asio::detached);
        continue;
      }
#endif
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(sock));
      asio::co_spawn(ex, Serve(ws), asio::detached);
    }
  }

#if LAUNCHER_TEST_TLS
  asio::awaitable<void> ServeTls(std::shared_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> ws) {
    try {
      // Has to come before Serve, which reads the HTTP request through this layer.
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const std::exception&) {
      // Such a client appears in neither connections nor ended.
      co_return;  // a client that refused our certificate
    }
    co_await Serve(ws);
  }
#endif

  // Waits until the server is destroyed.
  asio::awaitable<void> Forever() {
    // A deadline that is never reached: the coroutine stays suspended, holding its connection
    // open, until the io_context is destroyed.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
  }

  template <class WS>
  asio::awaitable<void> Serve(std::shared_ptr<WS> ws) {
    // The client has its TCP connection, and TLS if used, but its upgrade request is never read or
    // answered.
    if (opts.stallHandshake) {
      co_await Forever();
      co_return;
    }
    int id = 0;
    try {
      beast::flat_buffer hb;
      http::request<http::string_body> req;
      // The upgrade request is read by hand so that its target, Host and subprotocol can be
      // recorded; async_accept then answers from the parsed request.
      co_await http::async_read(ws->next_layer(), hb, req, asio::use_awaitable);
      WsHandshake h{std::string(req.target()), std::string(req[http::field::host]),
                    std::string(req[http::field::sec_websocket_protocol])};
      co_await ws->async_accept(req, asio::use_awaitable);
      {
        std::lock_guard l(mu);
        handshakes.push_back(std::move(h));
        // The first id is 1, so 0 still means "no upgrade yet" in the code after the loop.
        id = ++connections;
      }
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        co_await ws->async_read(buf, asio::use_awaitable);
        WsReceived m{id, ws->got_binary(), beast::buffers_to_string(buf.data())};
        WsHandler h2;
        {
          std::lock_guard l(mu);
          messages.push_back(m);
          // Copied so that the handler runs unlocked and may itself call the server's locking
          // methods. One set meanwhile applies from the next message on.
          h2 = handler;
        }
        // Runs on the server's only thread, so a handler that blocks holds up every connection;
        // WsReply's delay does not.
        WsReply r = h2 ? h2(m) : WsReply::Silent();
        // Suspends this connection alone; its later messages are not read until the reply has gone
        // out.
        if (r.delay.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, r.delay);
          co_await t.async_wait(asio::use_awaitable);
        }
        switch (r.kind) {
          case WsReply::Kind::Binary:
          case WsReply::Kind::Text:
            // Sets the type of the next message written.
            ws->binary(r.kind == WsReply::Kind::Binary);
            co_await ws->async_write(asio::buffer(r.data), asio::use_awaitable);
            break;
          case WsReply::Kind::Close: {
            websocket::close_reason cr;
            cr.code = r.closeCode;
            cr.reason = r.closeReason;
            co_await ws->async_close(cr, asio::use_awaitable);
            // Needed because co_return skips the call at the end. If async_close throws instead,
            // that last call does the counting, so a connection is counted once either way.
            MarkEnded();
            co_return;
          }
          case WsReply::Kind::Silent:
            break;
          case WsReply::Kind::Stall:
            // Nothing more is read from this client, and the connection does not count as ended.
            co_await Forever();
            co_return;
        }
      }
    } catch (const std::exception&) {
      // A close frame arrived, whether or not the closing handshake then completed.
      if (id && ws->reason().code != websocket::close_code::none) {
        // The code is the one the client sent. A connection that merely broke off has none and
        // counts only as ended.
        std::lock_guard l(mu);
        closeCodes.push_back(ws->reason().code);
      }
    }
    // Comes after the close code is stored, so a test woken by WaitForEnded already finds it in
    // CloseCodes.
    if (id) MarkEnded();
  }
};

WsServer::WsServer() : WsServer(Options{}) {}

// Prepares everything on the caller's thread and starts the server's thread last, with Accept
// already queued so that run() has work.
WsServer::WsServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  if (opts.tls) {
#if LAUNCHER_TEST_TLS
    // Must be in place before Accept runs, which picks TLS or plain by whether ssl holds a
    // context.
    impl_->ssl.emplace(MakeServerTlsContext(opts.certFile, opts.keyFile));
#else
    // Thrown before the thread exists, so there is nothing to join.
    throw std::runtime_error(kNoTls);
#endif
  }
  tcp::endpoint ep(asio::ip::make_address(opts.address), opts.port);
  impl_->port = Listen(impl_->acceptor, ep);
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsServer::~WsServer() {
  // Without stop() the join would never return, as Accept always waits for another client.
  impl_->io.stop();
  impl_->thread.join();
  // Destroying the io_context (with impl_) destroys the suspended connections and closes them.
}

std::uint16_t WsServer::Port() const { return impl_->port; }

std::string WsServer::URL(std::string_view path) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://" + impl_->opts.address + ":" + std::to_string(impl_->port) + std::string(path);
}

std::filesystem::path WsServer::CaFile() const {
  if (!kServersHaveTls) return impl_->opts.certFile;  // no certificate without TLS
  return impl_->opts.certFile.empty() ? SharedTestCertificate().certFile : impl_->opts.certFile;
}

void WsServer::SetHandler(WsHandler handler) {
  std::lock_guard l(impl_->mu);
  impl_->handler = std::move(handler);
}

void WsServer::SetReply(WsReply reply) {
  SetHandler([reply](const WsReceived&) { return reply; });
}

std::vector<WsReceived> WsServer::Messages() const {
  std::lock_guard l(impl_->mu);
  return impl_->messages;
}

std::vector<WsHandshake> WsServer::Handshakes() const {
  std::lock_guard l(impl_->mu);
  return impl_->handshakes;
}

std::vector<int> WsServer::CloseCodes() const {
  std::lock_guard l(impl_->mu);
  return impl_->closeCodes;
}

int WsServer::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->connections;
}

int WsServer::Ended() const {
  std::lock_guard l(impl_->mu);
  return impl_->ended;
}

bool WsServer::WaitForEnded(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // The count is checked before waiting, so connections that ended earlier satisfy it at once;
  // false means the timeout passed first.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->ended >= n; });
}

// ---------------------------------------------------------------------------------------------
// Frame protocol

namespace {

// High byte first, as all numbers in these frames: 258 becomes the bytes 1 and 2.
void Put16(std::string& w, std::uint16_t v) {
  w.push_back(static_cast<char>(v >> 8));
  w.push_back(static_cast<char>(v));
}

void Put32(std::string& w, std::uint32_t v) {
  w.push_back(static_cast<char>(v >> 24));
  w.push_back(static_cast<char>(v >> 16));
  w.push_back(static_cast<char>(v >> 8));
  w.push_back(static_cast<char>(v));
}

void PutStr(std::string& w, std::string_view s) {
  // The length prefix has 16 bits; a longer string would be written with a wrapped length.
  if (s.size() > 0xFFFF) throw std::length_error("string field over 65535 bytes");
  Put16(w, static_cast<std::uint16_t>(s.size()));
  w.append(s);
}

// Does no bounds check: the caller ensures four bytes from at. The casts keep bytes of 0x80 and
// above from being sign-extended.
std::uint32_t Get32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

// Skips anything that is not a hex digit, even between the two digits of a byte: "0a f f" gives
// 0x0A and 0xFF. An odd last digit is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The fields have no tags, so their order is the format. With empty strings and no servers the
// body is 2 + 2 + 4 + 2 = 10 bytes; each server adds 13 plus its ip and name.
std::string EncodeLoginReply(const LoginReplyBody& body) {
  std::string w;
  PutStr(w, body.msg);
  PutStr(w, body.vcode);
  Put32(w, static_cast<std::uint32_t>(body.servers.size()));
  for (const auto& s : body.servers) {
    Put32(w, static_cast<std::uint32_t>(s.id));
    PutStr(w, s.ip);
    Put32(w, static_cast<std::uint32_t>(s.port));
    PutStr(w, s.name);
    w.push_back(static_cast<char>(s.state));
  }
  PutStr(w, body.sessionId);
  return w;
}

std::string EncodeRawServerFrame(std::uint8_t flag, std::string_view payload) {
  std::string f;
  // The length counts the flag and payload but not itself: a 5-byte payload gives 6, and a frame
  // of 10 bytes.
  Put32(f, static_cast<std::uint32_t>(1 + payload.size()));
  f.push_back(static_cast<char>(flag));
  f.append(payload);
  return f;
}

// The action number belongs to the payload and is compressed with the body; only the length and
// flag stay readable.
std::string EncodeServerFrame(std::int32_t action, std::string_view body, bool compress) {
  std::string payload;
  Put32(payload, static_cast<std::uint32_t>(action));
  payload.append(body);
  if (!compress) return EncodeRawServerFrame(0, payload);
  // The upper limit for the compressed size; compress2 replaces n with the size really used, and z
  // is cut to that.
  uLongf n = compressBound(payload.size());
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(payload.data()), payload.size(),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("compress2 failed");
  z.resize(n);
  return EncodeRawServerFrame(1, z);
}

std::optional<LoginAttempt> DecodeLoginFrame(std::string_view f) {
  // Client frames carry no flag byte: the length is followed directly by the action. User "ab" and
  // password "xyz" make 4 + 4 + 2 + 2 + 2 + 3 = 17 bytes, with 13 as the length.
  if (f.size() < 8 || Get32(f, 0) != f.size() - 4 || Get32(f, 4) != 101) return std::nullopt;
  std::size_t at = 8;
  auto field = [&](std::string& out) {
    // at never passes f.size(), so this unsigned subtraction cannot wrap.
    if (f.size() - at < 2) return false;
    std::size_t n = (std::size_t(static_cast<unsigned char>(f[at])) << 8) | static_cast<unsigned char>(f[at + 1]);
    at += 2;
    if (f.size() - at < n) return false;
    out.assign(f.substr(at, n));
    at += n;
    return true;
  };
  LoginAttempt a;
  // Bytes left over after the password make the frame invalid too.
  if (!field(a.user) || !field(a.password) || at != f.size()) return std::nullopt;
  return a;
}

// The returned handler owns its options, so it can outlive the caller's copy.
WsHandler LoginResponder(LoginResponderOptions opts) {
  return [opts = std::move(opts)](const WsReceived& m) {
    auto attempt = m.binary ? DecodeLoginFrame(m.data) : std::nullopt;
    if (!attempt) return WsReply::Close(1002, "not a login frame");
    // Starts as a refusal without servers or session; the first account matching both user and
    // password replaces it whole.
    LoginReplyBody body{opts.refusal, "", {}, ""};
    for (const auto& a : opts.accounts) {
      if (a.user == attempt->user && a.password == attempt->password) {
        body = {opts.welcome, "", opts.servers, a.sessionId};
        break;
      }
    }
    return WsReply::Binary(EncodeServerFrame(101, EncodeLoginReply(body), opts.compress));
  };
}

}  // namespace testing_support
