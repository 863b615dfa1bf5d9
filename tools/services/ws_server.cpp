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
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // a client that refused our certificate
    }
    co_await Serve(ws);
  }
#endif

  // Waits until the server is destroyed.
  asio::awaitable<void> Forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
  }

  template <class WS>
  asio::awaitable<void> Serve(std::shared_ptr<WS> ws) {
    if (opts.stallHandshake) {
      co_await Forever();
      co_return;
    }
    int id = 0;
    try {
      beast::flat_buffer hb;
      http::request<http::string_body> req;
      co_await http::async_read(ws->next_layer(), hb, req, asio::use_awaitable);
      WsHandshake h{std::string(req.target()), std::string(req[http::field::host]),
                    std::string(req[http::field::sec_websocket_protocol])};
      co_await ws->async_accept(req, asio::use_awaitable);
      {
        std::lock_guard l(mu);
        handshakes.push_back(std::move(h));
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
          h2 = handler;
        }
        WsReply r = h2 ? h2(m) : WsReply::Silent();
        if (r.delay.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, r.delay);
          co_await t.async_wait(asio::use_awaitable);
        }
        switch (r.kind) {
          case WsReply::Kind::Binary:
          case WsReply::Kind::Text:
            ws->binary(r.kind == WsReply::Kind::Binary);
            co_await ws->async_write(asio::buffer(r.data), asio::use_awaitable);
            break;
          case WsReply::Kind::Close: {
            websocket::close_reason cr;
            cr.code = r.closeCode;
            cr.reason = r.closeReason;
            co_await ws->async_close(cr, asio::use_awaitable);
            MarkEnded();
            co_return;
          }
          case WsReply::Kind::Silent:
            break;
          case WsReply::Kind::Stall:
            co_await Forever();
            co_return;
        }
      }
    } catch (const std::exception&) {
      // A close frame arrived, whether or not the closing handshake then completed.
      if (id && ws->reason().code != websocket::close_code::none) {
        std::lock_guard l(mu);
        closeCodes.push_back(ws->reason().code);
      }
    }
    if (id) MarkEnded();
  }
};

WsServer::WsServer() : WsServer(Options{}) {}

WsServer::WsServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  if (opts.tls) {
#if LAUNCHER_TEST_TLS
    impl_->ssl.emplace(MakeServerTlsContext(opts.certFile, opts.keyFile));
#else
    throw std::runtime_error(kNoTls);
#endif
  }
  tcp::endpoint ep(asio::ip::make_address(opts.address), opts.port);
  impl_->port = Listen(impl_->acceptor, ep);
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WsServer::~WsServer() {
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
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->ended >= n; });
}

WsHandler LoginResponder(LoginResponderOptions opts) {
  return [opts = std::move(opts)](const WsReceived& m) {
    auto attempt = m.binary ? DecodeLoginFrame(m.data) : std::nullopt;
    if (!attempt) return WsReply::Close(1002, "not a login frame");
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
