/*
 * Answers HTTP requests from a table of bodies, timing every write to find readers that have
 * stopped. One thread runs the io_context: Accept starts a Serve coroutine per connection, and
 * Serve answers request after request until a write times out or the socket fails. The test's
 * thread shares only the bodies and the two measurements with it, under Mu.
 */
#include "support/send_timeout_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>


namespace testing_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
// Small enough that a paused reader stops the writes at once (the kernel doubles it).
constexpr int kSocketBuffer = 8 * 1024;
// The most offered to the socket at once, so each timed wait covers a small piece: a 10,000-byte
// reply takes at least three writes.
constexpr std::size_t kWrite = 4 * 1024;
// Segments of an Ethernet path, not loopback's 64 KiB: the client's window then reopens after
// each few KiB it reads, as it does on a real network, rather than only after 64 KiB.
using MaxSegment = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>;
// 1500 bytes of Ethernet payload less 20 each for the IPv4 and TCP headers.
constexpr int kSegment = 1460;
}  // namespace

// Io is declared before Acceptor, which is built on it and must be destroyed first.
struct SendTimeoutServer::Impl {
  explicit Impl(std::chrono::milliseconds t) : Timeout(t) {}
  const std::chrono::milliseconds Timeout;
  asio::io_context Io;
  tcp::acceptor Acceptor{Io};
  std::uint16_t Port = 0;
  std::thread Thread;
  mutable std::mutex Mu;  // guards bodies and the counters
  std::map<std::string, std::string> Bodies;
  int Dropped = 0;
  std::chrono::milliseconds Longest{0};

  asio::awaitable<void> Accept() {
    for (;;) {
      // Shared so that the socket lives in Serve's coroutine after this loop has gone on to the
      // next client.
      auto s = std::make_shared<tcp::socket>(co_await Acceptor.async_accept(asio::use_awaitable));
      asio::co_spawn(Io, Serve(s), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> s) {
    try {
      s->set_option(asio::socket_base::send_buffer_size(kSocketBuffer));
      for (;;) {
        asio::streambuf buf;
        std::size_t n = co_await asio::async_read_until(*s, buf, "\r\n\r\n", asio::use_awaitable);
        // n ends just after the blank line; the buffer may hold more than that.
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        // "GET /path HTTP/1.1"
        auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        // For "GET /big.bin HTTP/1.1", sp1 is 3 and sp2 is 12, so this takes 8 characters from
        // position 4: "/big.bin".
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        {
          // The body is copied into reply and the lock released before anything is awaited, so
          // SetBody can replace it while the old one is still being sent.
          std::lock_guard l(Mu);
          if (auto it = Bodies.find(path); it != Bodies.end())
            reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(it->second.size()) + "\r\n\r\n" + it->second;
        }
        std::size_t off = 0;
        asio::steady_timer timer(Io);
        while (off < reply.size()) {
          // Restarted for every piece: a slow client that keeps taking bytes stays connected
          // however long the whole reply lasts.
          timer.expires_after(Timeout);
          const auto started = std::chrono::steady_clock::now();
          auto piece = asio::buffer(reply.data() + off, std::min(kWrite, reply.size() - off));
          // Whichever finishes first cancels the other. Index 0 carries the number of bytes
          // written, index 1 means the timer ran out.
          auto r = co_await (s->async_write_some(piece, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
          {
            std::lock_guard l(Mu);
            // Noted before the outcome is looked at, so the wait of a write that timed out counts
            // as well.
            Longest = std::max(Longest, waited);
          }
          if (r.index() == 1) {
            // As nginx: "client timed out ... while sending response to client", and the
            // connection is closed.
            {
              std::lock_guard l(Mu);
              ++Dropped;
            }
            boost::system::error_code ec;
            s->close(ec);
            co_return;
          }
          // The socket may take less than the piece offered; the next round starts at the first
          // byte not taken.
          off += std::get<0>(r);
        }
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }
};

SendTimeoutServer::SendTimeoutServer(std::chrono::milliseconds sendTimeout) : impl_(std::make_unique<Impl>(sendTimeout)) {
  // Port 0 lets the system choose; the real number is read back once the acceptor is bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->Acceptor.open(ep.protocol());
  impl_->Acceptor.set_option(MaxSegment(kSegment));  // inherited by every connection accepted
  impl_->Acceptor.bind(ep);
  impl_->Acceptor.listen();
  impl_->Port = impl_->Acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it finds no work.
  asio::co_spawn(impl_->Io, impl_->Accept(), asio::detached);
  impl_->Thread = std::thread([this] { impl_->Io.run(); });
}

SendTimeoutServer::~SendTimeoutServer() {
  // stop() makes run() return with connections still suspended; the join then ensures that no
  // coroutine is running when impl_ is destroyed.
  impl_->Io.stop();
  impl_->Thread.join();
}

void SendTimeoutServer::SetBody(const std::string& path, std::string body) {
  std::lock_guard l(impl_->Mu);
  impl_->Bodies[path] = std::move(body);
}

std::string SendTimeoutServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->Port) + path;
}

int SendTimeoutServer::Dropped() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Dropped;
}

std::chrono::milliseconds SendTimeoutServer::LongestWait() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Longest;
}

}  // namespace testing_support
