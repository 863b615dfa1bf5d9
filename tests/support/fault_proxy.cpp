#include "support/fault_proxy.h"

#include <boost/asio.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "services/listen.h"

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct FaultProxy::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint target;
  std::uint16_t port = 0;
  std::string listenHost;
  std::thread thread;

  mutable std::mutex mu;
  Faults faults;  // guarded by mu

  std::atomic<int> connections{0};
  std::atomic<int> cuts{0};
  std::atomic<std::uint64_t> toClients{0};

  void Accept();
};

namespace {

// Reading stops while this much waits to be passed on (a trickle would otherwise buffer a whole
// download).
constexpr std::size_t kMaxQueued = 4 << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FaultProxy::Impl& px, tcp::socket client, FaultProxy::Faults f)
      : px_(px), f_(f), client_(std::move(client)), server_(px.ioc), up_(px.ioc, client_, server_, false),
        down_(px.ioc, server_, client_, true) {}

  void Start() {
    if (f_.blackHole) {
      Discard(client_);
      return;
    }
    auto self = shared_from_this();
    server_.async_connect(px_.target, [this, self](boost::system::error_code ec) {
      if (ec) return End();
      Read(up_);
      Read(down_);
    });
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string data;
    std::size_t off = 0;
    bool eof = false;
  };
  // One direction of the connection.
  struct Pipe {
    Pipe(asio::io_context& ioc, tcp::socket& from, tcp::socket& to, bool toClient)
        : from(from), to(to), toClient(toClient), timer(ioc) {}
    tcp::socket& from;
    tcp::socket& to;
    const bool toClient;
    std::vector<char> buf = std::vector<char>(64 * 1024);
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    bool reading = false, writing = false, finished = false;
    std::uint64_t passed = 0;
    asio::steady_timer timer;
  };

  void Read(Pipe& p) {
    if (ended_ || p.reading || p.queued >= kMaxQueued) return;
    p.reading = true;
    auto self = shared_from_this();
    p.from.async_read_some(asio::buffer(p.buf), [this, self, &p](boost::system::error_code ec, std::size_t n) {
      p.reading = false;
      if (ended_) {
        if (frozen_ && !ec) Discard(p.from);
        else if (frozen_) End();
        return;
      }
      Chunk c{Clock::now() + f_.delay, {}, 0, false};
      if (ec) c.eof = true;
      else c.data.assign(p.buf.data(), n);
      p.queued += c.data.size();
      p.queue.push_back(std::move(c));
      Pump(p);
      if (!ec) Read(p);
    });
  }

  void Pump(Pipe& p) {
    if (ended_ || p.writing || p.queue.empty()) return;
    auto self = shared_from_this();
    Chunk& c = p.queue.front();
    if (Clock::now() < c.due) {
      p.writing = true;
      p.timer.expires_at(c.due);
      p.timer.async_wait([this, self, &p](boost::system::error_code) {
        p.writing = false;
        Pump(p);
      });
      return;
    }
    if (c.eof) {
      p.queue.pop_front();
      boost::system::error_code ignored;
      p.to.shutdown(tcp::socket::shutdown_send, ignored);
      p.finished = true;
      if (up_.finished && down_.finished) End();
      return;
    }
    std::size_t n = c.data.size() - c.off;
    const bool cutting = p.toClient && f_.cut != FaultProxy::Cut::None;
    if (p.toClient && f_.trickleBytes) n = std::min(n, f_.trickleBytes);
    if (cutting) {
      if (p.passed >= f_.cutAfter) return Cut();
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, f_.cutAfter - p.passed));
    }
    p.writing = true;
    asio::async_write(p.to, asio::buffer(c.data.data() + c.off, n), [this, self, &p](boost::system::error_code ec, std::size_t k) {
      p.writing = false;
      if (ended_) return;
      if (ec) return End();
      Chunk& front = p.queue.front();
      front.off += k;
      p.queued -= k;
      p.passed += k;
      if (p.toClient) px_.toClients += k;
      if (front.off == front.data.size()) p.queue.pop_front();
      Read(p);
      if (p.toClient && f_.cut != FaultProxy::Cut::None && p.passed >= f_.cutAfter) return Cut();
      if (p.toClient && f_.trickleBytes) {
        p.writing = true;
        p.timer.expires_after(f_.trickleEvery);
        p.timer.async_wait([this, self, &p](boost::system::error_code) {
          p.writing = false;
          Pump(p);
        });
        return;
      }
      Pump(p);
    });
  }

  void Cut() {
    ++px_.cuts;
    boost::system::error_code ignored;
    switch (f_.cut) {
      case FaultProxy::Cut::Reset:
        client_.set_option(asio::socket_base::linger(true, 0), ignored);
        End();
        return;
      case FaultProxy::Cut::Close:
        End();
        return;
      case FaultProxy::Cut::Freeze:
      case FaultProxy::Cut::None:
        // Nothing more passes; both sides stay open until one of them goes away.
        ended_ = frozen_ = true;
        up_.timer.cancel();
        down_.timer.cancel();
        if (!up_.reading) Discard(client_);
        if (!down_.reading) Discard(server_);
        return;
    }
  }

  // Reads and drops everything until the peer goes away, then drops the whole connection.
  void Discard(tcp::socket& s) {
    auto self = shared_from_this();
    auto buf = std::make_shared<std::vector<char>>(16 * 1024);
    s.async_read_some(asio::buffer(*buf), [this, self, &s, buf](boost::system::error_code ec, std::size_t) {
      if (ec) return End();
      Discard(s);
    });
  }

  void End() {
    ended_ = true;
    boost::system::error_code ignored;
    up_.timer.cancel();
    down_.timer.cancel();
    client_.close(ignored);
    server_.close(ignored);
  }

  FaultProxy::Impl& px_;
  const FaultProxy::Faults f_;
  tcp::socket client_, server_;
  Pipe up_, down_;
  bool ended_ = false;
  bool frozen_ = false;
};

}  // namespace

void FaultProxy::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      return Accept();
    }
    ++connections;
    Faults f;
    {
      std::lock_guard l(mu);
      f = faults;
    }
    std::make_shared<Session>(*this, std::move(s), f)->Start();
    Accept();
  });
}

FaultProxy::FaultProxy(std::uint16_t targetPort, Faults faults, std::string targetHost, std::string listenHost)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = tcp::endpoint(asio::ip::make_address(targetHost), targetPort);
  impl_->faults = faults;
  impl_->listenHost = listenHost;
  tcp::endpoint ep(asio::ip::make_address(listenHost), 0);
  impl_->port = Listen(impl_->acceptor, ep);
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FaultProxy::~FaultProxy() {
  impl_->ioc.stop();
  impl_->thread.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Destroying the io_context destroys the sessions its pending operations hold, and with them
  // their sockets.
}

void FaultProxy::SetFaults(Faults faults) {
  std::lock_guard l(impl_->mu);
  impl_->faults = faults;
}

std::uint16_t FaultProxy::Port() const { return impl_->port; }

std::string FaultProxy::URL(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://" + impl_->listenHost + ":" + std::to_string(Port()) + std::string(path);
}

int FaultProxy::Connections() const { return impl_->connections; }
int FaultProxy::Cuts() const { return impl_->cuts; }
std::uint64_t FaultProxy::BytesToClients() const { return impl_->toClients; }

}  // namespace testing_support
