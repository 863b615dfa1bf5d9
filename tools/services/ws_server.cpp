/*
 * Runs a loopback WebSocket server as coroutines on a single thread, plus a ready-made handler
 * that answers login frames. An accept loop starts one coroutine per connection, which does TLS if
 * asked, reads the upgrade request, then loops: read a message, log it, ask the handler, carry out
 * the reply. The test's threads share the handler, logs and counters with that thread under one
 * mutex. The port is bound before the constructor returns, so a client can connect straight away,
 * and waiting for a connection to end before reading its close code is race-free.
 */
#include "services/ws_server.h"

#include "services/http_server.h"  // SharedTestCertificate, LAUNCHER_TEST_TLS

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

#include "services/listen.h"
#include "services/server_tls.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsServer::Impl {
  Options Opts;
#if LAUNCHER_TEST_TLS
  // Declared before the io_context so that it outlives the connections destroyed with it.
  std::optional<asio::ssl::context> Ssl;
#endif
  // One thread runs this context, so the connection coroutines never run at the same time and need
  // no strand. The mutex is there for the test's own threads.
  asio::io_context Io{1};
  tcp::acceptor Acceptor{Io};
  // Like Opts, set before the thread starts and not changed afterwards, so both are read without
  // the lock.
  std::uint16_t Port = 0;
  std::thread Thread;

  mutable std::mutex Mu;  // guards the fields below
  mutable std::condition_variable Cv;
  WsHandler Handler;
  std::vector<WsReceived> Messages;
  std::vector<WsHandshake> Handshakes;
  std::vector<int> CloseCodes;
  int Connections = 0;
  int Ended = 0;

  void MarkEnded() {
    std::lock_guard l(Mu);
    ++Ended;
    Cv.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket sock = co_await Acceptor.async_accept(asio::use_awaitable);
      auto ex = sock.get_executor();
#if LAUNCHER_TEST_TLS
      if (Ssl) {
        auto ws = std::make_shared<websocket::stream<asio::ssl::stream<tcp::socket>>>(std::move(sock), *Ssl);
        // The TLS handshake runs in the connection's own coroutine, so a slow client does not hold
        // up the accept loop. The shared_ptr keeps the stream alive until that coroutine finishes
        // or is destroyed.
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
      // Must finish before Serve, which reads the HTTP request through this layer. A client that
      // fails here leaves no trace in the logs or counters.
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // a client that refused our certificate
    }
    co_await Serve(ws);
  }
#endif

  // Waits until the server is destroyed.
  asio::awaitable<void> Forever() {
    // The expiry is the clock's maximum, so the wait suspends this coroutine while the thread goes
    // on serving others.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
  }

  template <class WS>
  asio::awaitable<void> Serve(std::shared_ptr<WS> ws) {
    if (Opts.StallHandshake) {
      co_await Forever();
      co_return;
    }
    // Stays 0 until the upgrade succeeds, so a connection that fails earlier counts neither in
    // Connections nor in Ended.
    int id = 0;
    try {
      beast::flat_buffer hb;
      http::request<http::string_body> req;
      // The request is read here rather than by async_accept so that its target and headers can be
      // logged.
      co_await http::async_read(ws->next_layer(), hb, req, asio::use_awaitable);
      WsHandshake h{std::string(req.target()), std::string(req[http::field::host]),
                    std::string(req[http::field::sec_websocket_protocol])};
      co_await ws->async_accept(req, asio::use_awaitable);
      {
        std::lock_guard l(Mu);
        Handshakes.push_back(std::move(h));
        id = ++Connections;
      }
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        co_await ws->async_read(buf, asio::use_awaitable);
        WsReceived m{id, ws->got_binary(), beast::buffers_to_string(buf.data())};
        WsHandler h2;
        {
          std::lock_guard l(Mu);
          // Logged before the handler runs and before any delay, so Messages() shows a message
          // whose reply is still pending.
          Messages.push_back(m);
          // The handler is copied under the lock and called outside it, so it may itself call
          // SetHandler or Messages() without deadlock. A replacement applies from the next
          // message.
          h2 = Handler;
        }
        WsReply r = h2 ? h2(m) : WsReply::Silent();
        if (r.Delay.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, r.Delay);
          co_await t.async_wait(asio::use_awaitable);
        }
        switch (r.Kind) {
          case WsReply::Type::Binary:
          case WsReply::Type::Text:
            ws->binary(r.Kind == WsReply::Type::Binary);
            co_await ws->async_write(asio::buffer(r.Data), asio::use_awaitable);
            break;
          case WsReply::Type::Close: {
            websocket::close_reason cr;
            cr.code = r.CloseCode;
            cr.reason = r.CloseReason;
            co_await ws->async_close(cr, asio::use_awaitable);
            // Returning here skips the code after the catch, so the end is counted once and the
            // client's echoed code is not logged. If async_close throws instead, the catch and the
            // final MarkEnded take over.
            MarkEnded();
            co_return;
          }
          case WsReply::Type::Silent:
            break;
          case WsReply::Type::Stall:
            // Nothing reads the socket from here on, so the client leaving goes unnoticed and
            // Ended does not rise.
            co_await Forever();
            co_return;
        }
      }
    } catch (const std::exception&) {
      // A close frame arrived, whether or not the closing handshake then completed.
      if (id && ws->reason().code != websocket::close_code::none) {
        std::lock_guard l(Mu);
        CloseCodes.push_back(ws->reason().code);
      }
    }
    // Comes after the close code is stored: when a client closes with 1000, WaitForEnded(1)
    // returns with 1000 already in CloseCodes(). A dropped connection or a std::exception from the
    // handler also ends up here.
    if (id) MarkEnded();
  }
};

WsServer::WsServer() : WsServer(Options{}) {}

WsServer::WsServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->Opts = opts;
  if (opts.Tls) {
#if LAUNCHER_TEST_TLS
    impl_->Ssl.emplace(MakeServerTlsContext(opts.CertFile, opts.KeyFile));
#else
    throw std::runtime_error(kNoTls);
#endif
  }
  // The address must be numeric: make_address throws on a name such as "localhost". The thread has
  // not started yet, so a failure here or in Listen leaves nothing to join.
  tcp::endpoint ep(asio::ip::make_address(opts.Address), opts.Port);
  impl_->Port = Listen(impl_->Acceptor, ep);
  // Queued before run() starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->Io, impl_->Accept(), asio::detached);
  impl_->Thread = std::thread([this] { impl_->Io.run(); });
}

WsServer::~WsServer() {
  // The accept loop always has work pending, so without stop() the join would never return. A
  // handler already running is waited for.
  impl_->Io.stop();
  impl_->Thread.join();
  // Destroying the io_context (with impl_) destroys the suspended connections and closes them.
}

std::uint16_t WsServer::Port() const { return impl_->Port; }

std::string WsServer::URL(std::string_view path) const {
  return std::string(impl_->Opts.Tls ? "wss" : "ws") + "://" + impl_->Opts.Address + ":" + std::to_string(impl_->Port) + std::string(path);
}

std::filesystem::path WsServer::CaFile() const {
  // Opts.Tls is not consulted: where TLS is built in, a plain ws server also returns a certificate
  // path.
  if (!kServersHaveTls) return impl_->Opts.CertFile;  // no certificate without TLS
  return impl_->Opts.CertFile.empty() ? SharedTestCertificate().CertFile : impl_->Opts.CertFile;
}

void WsServer::SetHandler(WsHandler handler) {
  std::lock_guard l(impl_->Mu);
  impl_->Handler = std::move(handler);
}

void WsServer::SetReply(WsReply reply) {
  SetHandler([reply](const WsReceived&) { return reply; });
}

std::vector<WsReceived> WsServer::Messages() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Messages;
}

std::vector<WsHandshake> WsServer::Handshakes() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Handshakes;
}

std::vector<int> WsServer::CloseCodes() const {
  std::lock_guard l(impl_->Mu);
  return impl_->CloseCodes;
}

int WsServer::Connections() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Connections;
}

int WsServer::Ended() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Ended;
}

bool WsServer::WaitForEnded(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->Mu);
  // The count is cumulative and checked before waiting: if one connection has already ended, n = 1
  // returns at once and waiting for another needs n = 2.
  return impl_->Cv.wait_for(l, timeout, [&] { return impl_->Ended >= n; });
}

WsHandler LoginResponder(LoginResponderOptions opts) {
  return [opts = std::move(opts)](const WsReceived& m) {
    // A text message is refused without being decoded.
    auto attempt = m.Binary ? DecodeLoginFrame(m.Data) : std::nullopt;
    if (!attempt) return WsReply::Close(1002, "not a login frame");
    // Starts as the refusal and is replaced whole by the first matching account. With alice/secret
    // listed, alice/wrong keeps the refusal, and the connection stays open for another attempt.
    LoginReplyBody body{opts.Refusal, "", {}, ""};
    for (const auto& a : opts.Accounts) {
      if (a.User == attempt->User && a.Password == attempt->Password) {
        body = {opts.Welcome, "", opts.Servers, a.SessionId};
        break;
      }
    }
    return WsReply::Binary(EncodeServerFrame(101, EncodeLoginReply(body), opts.Compress));
  };
}

}  // namespace testing_support
