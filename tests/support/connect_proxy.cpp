/*
 * Runs a small proxy on one background thread, with a coroutine for each client connection. Accept
 * starts Serve for a new socket; Serve reads request heads until one is authorized, works out the
 * target, connects to it and then hands both sockets to two Pipe coroutines, one for each
 * direction. The test's thread reads the recorded targets and the challenge count while the proxy
 * runs, so both are kept under one mutex.
 */
#include "support/connect_proxy.h"

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/text.h"
#include "services/listen.h"

namespace testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The value of the first header of that name (any letter case) in a request head; empty when
// absent.
std::string HeaderOf(const std::string& head, std::string_view name) {
  // Starting at the first line break skips the request line. Each pass looks at one header line,
  // and the empty line that ends the head (end == start) stops the search.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    std::size_t start = at + 2, end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string_view line(head.data() + start, end - start);
    // The size check comes first so that line[name.size()] stays in range; the colon there keeps a
    // longer header name with the same beginning from matching.
    if (line.size() > name.size() && line[name.size()] == ':' && core::EqualFold(line.substr(0, name.size()), name))
      return std::string(core::Trim(line.substr(name.size() + 1), core::Spaces::Ascii));
    at = end;
  }
  return {};
}

}  // namespace

struct ConnectProxy::Impl {
  Options Opts;
  asio::io_context Io;
  tcp::acceptor Acceptor{Io};
  std::uint16_t Port = 0;
  std::thread Thread;
  mutable std::mutex Mu;  // guards targets and challenges
  std::vector<std::string> Targets;
  int Challenges = 0;

  // Each socket is held by a shared_ptr because Serve, and later both Pipes, use it after this
  // loop has gone on to the next client.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(co_await Acceptor.async_accept(asio::use_awaitable));
      asio::co_spawn(Io, Serve(s), asio::detached);
    }
  }

  // Copies one direction until a read or write throws, which is also how end of stream arrives. It
  // then shuts down only the sending side of the target socket, so the opposite Pipe can still
  // deliver a reply. The sockets close when the last coroutine holding them ends.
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

  // The header value must match exactly, including the case of "Basic". For user "u" and password
  // "pw" it is "Basic dTpwdw==".
  bool Authorized(const std::string& head) const {
    if (Opts.User.empty()) return true;
    return HeaderOf(head, "Proxy-Authorization") == "Basic " + core::Base64Encode(Opts.User + ":" + Opts.Password);
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> client) {
    try {
      asio::streambuf buf;
      std::string head;
      // Requests are read until one may pass; a refused one leaves the connection open.
      for (;;) {
        // The read may take in more than the head; n counts only up to and including the blank
        // line. Bytes beyond it stay in buf, for the next head or for the target.
        std::size_t n = co_await asio::async_read_until(*client, buf, "\r\n\r\n", asio::use_awaitable);
        head.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        if (Authorized(head)) break;
        {
          std::lock_guard l(Mu);
          ++Challenges;
        }
        co_await asio::async_write(*client,
                                   asio::buffer(std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                                 "Proxy-Authenticate: Basic realm=\"loopback\"\r\n"
                                                                 "Content-Length: 0\r\n\r\n")),
                                   asio::use_awaitable);
      }
      // "CONNECT 127.0.0.1:4431 HTTP/1.1" or "GET http://127.0.0.1:8080/path HTTP/1.1"
      std::string line = head.substr(0, head.find("\r\n"));
      // The target lies between the first and the last space. With fewer than two spaces sp2 is
      // not greater than sp1, the target stays empty and the request ends in the 405 below.
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      const bool connect = line.rfind("CONNECT ", 0) == 0 && sp2 > sp1;
      std::string target = sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
      // Wine's WinHTTP sends its second try after a 407 in origin form ("GET /path"): the Host
      // header names the server then.
      if (!connect && sp2 > sp1 && target.rfind("/", 0) == 0 && !HeaderOf(head, "Host").empty())
        target = "http://" + HeaderOf(head, "Host") + target;
      const bool absolute = !connect && sp2 > sp1 && target.rfind("http://", 0) == 0;
      if (!connect && !absolute) {
        co_await asio::async_write(*client,
                                   asio::buffer(std::string_view("HTTP/1.1 405 Method Not Allowed\r\n"
                                                                 "Content-Length: 0\r\nConnection: close\r\n\r\n")),
                                   asio::use_awaitable);
        co_return;
      }
      std::string authority = target, forward;
      if (absolute) {
        // "http://host:port/path?q" -> "host:port" and the request in origin form. One request
        // per connection: the server is told to close after it, and so is the client.
        std::string rest = target.substr(7);
        auto slash = rest.find('/');
        authority = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
        if (authority.find(':') == std::string::npos) authority += ":80";
        const bool upgrade = !HeaderOf(head, "Upgrade").empty();
        forward = line.substr(0, sp1) + " " + path + line.substr(sp2) + "\r\n";
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
          std::size_t start = at + 2, end = head.find("\r\n", start);
          if (end == std::string::npos || end == start) break;
          std::string h = head.substr(start, end - start);
          std::string name = core::AsciiLower(h.substr(0, h.find(':')));
          // The client's Connection header is dropped because "Connection: close" replaces it
          // below. An upgrade keeps it, since a WebSocket handshake needs "Connection: Upgrade" to
          // reach the server.
          if (name.rfind("proxy-", 0) != 0 && (upgrade || name != "connection")) forward += h + "\r\n";
          at = end;
        }
        if (!upgrade) forward += "Connection: close\r\n";
        forward += "\r\n";
      }
      {
        // Recorded before resolving and connecting, so a target that cannot be reached is listed
        // too.
        std::lock_guard l(Mu);
        Targets.push_back(authority);
      }
      auto colon = authority.rfind(':');
      tcp::resolver resolver(Io);
      auto eps = co_await resolver.async_resolve(authority.substr(0, colon), authority.substr(colon + 1),
                                                 asio::use_awaitable);
      auto upstream = std::make_shared<tcp::socket>(Io);
      co_await asio::async_connect(*upstream, eps, asio::use_awaitable);
      // The 200 goes out only once the target is connected; if the connect fails, the client sees
      // its connection close with no status line.
      if (connect)
        co_await asio::async_write(*client,
                                   asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n"
                                                                 "Proxy-Agent: loopback-test-proxy\r\n\r\n")),
                                   asio::use_awaitable);
      else
        co_await asio::async_write(*upstream, asio::buffer(forward), asio::use_awaitable);
      // Bytes that arrived together with the head are no longer in the socket, where Pipe would
      // read them. They have to be sent before the Pipes start, or the stream would lose them or
      // get them out of order.
      if (buf.size()) co_await asio::async_write(*upstream, buf.data(), asio::use_awaitable);
      asio::co_spawn(Io, Pipe(client, upstream), asio::detached);
      asio::co_spawn(Io, Pipe(upstream, client), asio::detached);
    } catch (const std::exception&) {
      // A failed request just ends the client's connection.
    }
  }
};

ConnectProxy::ConnectProxy() : ConnectProxy(Options{}) {}

ConnectProxy::ConnectProxy(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->Opts = std::move(opts);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->Port = Listen(impl_->Acceptor, ep);
  // The accept is queued before the thread starts, because run() returns at once when the
  // io_context has no work. Port is also set by then, so it can be read without the lock.
  asio::co_spawn(impl_->Io, impl_->Accept(), asio::detached);
  impl_->Thread = std::thread([this] { impl_->Io.run(); });
}

ConnectProxy::~ConnectProxy() {
  // stop() makes run() return even with connections open; the join then ensures that no coroutine
  // is running while Impl is destroyed.
  impl_->Io.stop();
  impl_->Thread.join();
}

std::uint16_t ConnectProxy::Port() const { return impl_->Port; }

std::string ConnectProxy::URL(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? std::string() : userInfo + "@") + "127.0.0.1:" + std::to_string(impl_->Port);
}

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Targets;
}

int ConnectProxy::Challenges() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Challenges;
}

}  // namespace testing_support
