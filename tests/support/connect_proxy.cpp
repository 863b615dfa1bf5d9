#include "support/connect_proxy.h"

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "support/listen.h"

namespace testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mu;  // guards targets
  std::vector<std::string> targets;

  asio::awaitable<void> Accept() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
      asio::co_spawn(io, Serve(s), asio::detached);
    }
  }

  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16 * 1024];
    try {
      for (;;) {
        std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(*to, asio::buffer(buf, n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> client) {
    try {
      asio::streambuf buf;
      std::size_t n = co_await asio::async_read_until(*client, buf, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      // "CONNECT 127.0.0.1:4431 HTTP/1.1"
      std::string line = head.substr(0, head.find("\r\n"));
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (line.rfind("CONNECT ", 0) != 0 || sp2 <= sp1) {
        co_await asio::async_write(*client,
                                   asio::buffer(std::string_view("HTTP/1.1 405 Method Not Allowed\r\n"
                                                                 "Content-Length: 0\r\nConnection: close\r\n\r\n")),
                                   asio::use_awaitable);
        co_return;
      }
      std::string authority = line.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard l(mu);
        targets.push_back(authority);
      }
      auto colon = authority.rfind(':');
      tcp::resolver resolver(io);
      auto eps = co_await resolver.async_resolve(authority.substr(0, colon), authority.substr(colon + 1),
                                                 asio::use_awaitable);
      auto upstream = std::make_shared<tcp::socket>(io);
      co_await asio::async_connect(*upstream, eps, asio::use_awaitable);
      co_await asio::async_write(*client,
                                 asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n"
                                                               "Proxy-Agent: loopback-test-proxy\r\n\r\n")),
                                 asio::use_awaitable);
      if (buf.size()) co_await asio::async_write(*upstream, buf.data(), asio::use_awaitable);
      asio::co_spawn(io, Pipe(client, upstream), asio::detached);
      asio::co_spawn(io, Pipe(upstream, client), asio::detached);
    } catch (const std::exception&) {
      // A failed CONNECT just ends the client's connection.
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->port = Listen(impl_->acceptor, ep);
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ConnectProxy::Port() const { return impl_->port; }

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard l(impl_->mu);
  return impl_->targets;
}

}  // namespace testing_support
