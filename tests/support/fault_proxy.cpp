/*
 * Relays TCP connections to a fixed target and spoils them on request: with a delay, a trickle, a
 * cut after a number of bytes, or a target that seems never to answer. Each accepted client gets a
 * Session with its own copy of the current faults and two Pipes. In a Pipe, Read queues what
 * arrives and Pump writes it out when it is due, and each calls the other to keep the flow going.
 * All socket work runs on one thread; the test's thread reaches it only through the mutex around
 * the faults and the atomic counters.
 */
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
  asio::io_context Ioc{1};
  tcp::acceptor Acceptor{Ioc};
  tcp::endpoint Target;
  std::uint16_t Port = 0;
  std::string ListenHost;
  std::thread Thread;

  mutable std::mutex Mu;
  Faults Active;  // guarded by Mu

  std::atomic<int> Connections{0};
  std::atomic<int> Cuts{0};
  std::atomic<std::uint64_t> ToClients{0};

  void Accept();
};

namespace {

// Reading stops while this much waits to be passed on (a trickle would otherwise buffer a whole
// download).
constexpr std::size_t kMaxQueued = 4 << 20;

// Every pending operation's handler holds a shared_ptr to the session, so it lives as long as some
// operation is outstanding. It must therefore be created by make_shared before Start is called.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FaultProxy::Impl& px, tcp::socket client, FaultProxy::Faults f)
      : px_(px), f_(f), client_(std::move(client)), server_(px.Ioc), up_(px.Ioc, client_, server_, false),
        down_(px.Ioc, server_, client_, true) {}

  void Start() {
    // The client is connected and its bytes are read, but the target is never dialled and nothing
    // is sent back.
    if (f_.BlackHole) {
      Discard(client_);
      return;
    }
    auto self = shared_from_this();
    server_.async_connect(px_.Target, [this, self](boost::system::error_code ec) {
      if (ec) return End();
      Read(up_);
      Read(down_);
    });
  }

 private:
  // Eof travels through the queue as a chunk of its own, so the end of the stream is passed on
  // after the data read before it and with the same delay. Off counts the bytes of Data already
  // written.
  struct Chunk {
    Clock::time_point Due;
    std::string Data;
    std::size_t Off = 0;
    bool Eof = false;
  };
  // One direction of the connection.
  struct Pipe {
    Pipe(asio::io_context& ioc, tcp::socket& from, tcp::socket& to, bool toClient)
        : From(from), To(to), ToClient(toClient), Timer(ioc) {}
    tcp::socket& From;
    tcp::socket& To;
    const bool ToClient;
    std::vector<char> Buf = std::vector<char>(64 * 1024);
    std::deque<Chunk> Queue;
    std::size_t Queued = 0;
    // Reading and Writing allow one read and one write at a time. Writing is also set while Timer
    // runs, so that a Pump called from Read cannot start a second wait or write.
    bool Reading = false, Writing = false, Finished = false;
    std::uint64_t Passed = 0;
    asio::steady_timer Timer;
  };

  void Read(Pipe& p) {
    if (ended_ || p.Reading || p.Queued >= kMaxQueued) return;
    p.Reading = true;
    auto self = shared_from_this();
    p.From.async_read_some(asio::buffer(p.Buf), [this, self, &p](boost::system::error_code ec, std::size_t n) {
      p.Reading = false;
      // This read was pending when the session ended. After a freeze it carries on as Discard, so
      // that the peer's departure is still noticed.
      if (ended_) {
        if (frozen_ && !ec) Discard(p.From);
        else if (frozen_) End();
        return;
      }
      // The delay counts from the moment of reading, so it shifts the stream without slowing it:
      // with 100 ms, chunks read at 0 and 10 ms fall due at 100 and 110 ms.
      Chunk c{Clock::now() + f_.Delay, {}, 0, false};
      if (ec) c.Eof = true;
      else c.Data.assign(p.Buf.data(), n);
      p.Queued += c.Data.size();
      p.Queue.push_back(std::move(c));
      Pump(p);
      if (!ec) Read(p);
    });
  }

  void Pump(Pipe& p) {
    if (ended_ || p.Writing || p.Queue.empty()) return;
    auto self = shared_from_this();
    Chunk& c = p.Queue.front();
    if (Clock::now() < c.Due) {
      p.Writing = true;
      p.Timer.expires_at(c.Due);
      p.Timer.async_wait([this, self, &p](boost::system::error_code) {
        p.Writing = false;
        Pump(p);
      });
      return;
    }
    if (c.Eof) {
      p.Queue.pop_front();
      boost::system::error_code ignored;
      p.To.shutdown(tcp::socket::shutdown_send, ignored);
      p.Finished = true;
      if (up_.Finished && down_.Finished) End();
      return;
    }
    std::size_t n = c.Data.size() - c.Off;
    const bool cutting = p.ToClient && f_.Cut != FaultProxy::Cut::None;
    // Limits apply to the direction towards the client only. The write is cut down to the trickle
    // size, then to what is left before the cut: with CutAfter 1000, 900 passed and 500 waiting,
    // 100 bytes go out.
    if (p.ToClient && f_.TrickleBytes) n = std::min(n, f_.TrickleBytes);
    if (cutting) {
      if (p.Passed >= f_.CutAfter) return Cut();
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, f_.CutAfter - p.Passed));
    }
    p.Writing = true;
    asio::async_write(p.To, asio::buffer(c.Data.data() + c.Off, n), [this, self, &p](boost::system::error_code ec, std::size_t k) {
      p.Writing = false;
      if (ended_) return;
      if (ec) return End();
      Chunk& front = p.Queue.front();
      front.Off += k;
      p.Queued -= k;
      p.Passed += k;
      if (p.ToClient) px_.ToClients += k;
      if (front.Off == front.Data.size()) p.Queue.pop_front();
      // The write has made room, so reading resumes if it had stopped at kMaxQueued.
      Read(p);
      // Checked right after the write as well, so the cut comes as soon as the limit is reached
      // and does not wait for more data from the server.
      if (p.ToClient && f_.Cut != FaultProxy::Cut::None && p.Passed >= f_.CutAfter) return Cut();
      if (p.ToClient && f_.TrickleBytes) {
        p.Writing = true;
        p.Timer.expires_after(f_.TrickleEvery);
        p.Timer.async_wait([this, self, &p](boost::system::error_code) {
          p.Writing = false;
          Pump(p);
        });
        return;
      }
      Pump(p);
    });
  }

  void Cut() {
    ++px_.Cuts;
    boost::system::error_code ignored;
    switch (f_.Cut) {
      case FaultProxy::Cut::Reset:
        // A linger time of zero makes the close send a reset and not an orderly end of stream.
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
        up_.Timer.cancel();
        down_.Timer.cancel();
        if (!up_.Reading) Discard(client_);
        if (!down_.Reading) Discard(server_);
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

  // May run more than once: closing the sockets cancels pending operations, and their handlers can
  // call it again without effect.
  void End() {
    ended_ = true;
    boost::system::error_code ignored;
    up_.Timer.cancel();
    down_.Timer.cancel();
    client_.close(ignored);
    server_.close(ignored);
  }

  FaultProxy::Impl& px_;
  const FaultProxy::Faults f_;
  tcp::socket client_, server_;
  // Declared after the sockets, because each Pipe keeps references to both.
  Pipe up_, down_;
  bool ended_ = false;
  bool frozen_ = false;
};

}  // namespace

void FaultProxy::Impl::Accept() {
  Acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      // A closed acceptor ends the loop; after other errors it goes on accepting.
      if (ec == asio::error::operation_aborted || !Acceptor.is_open()) return;
      return Accept();
    }
    ++Connections;
    Faults f;
    {
      std::lock_guard l(Mu);
      // Copied once for each connection, so SetFaults changes only connections accepted later.
      f = Active;
    }
    std::make_shared<Session>(*this, std::move(s), f)->Start();
    Accept();
  });
}

FaultProxy::FaultProxy(std::uint16_t targetPort, Faults faults, std::string targetHost, std::string listenHost)
    : impl_(std::make_unique<Impl>()) {
  // make_address takes numeric addresses only and throws on a host name such as "localhost".
  impl_->Target = tcp::endpoint(asio::ip::make_address(targetHost), targetPort);
  impl_->Active = faults;
  impl_->ListenHost = listenHost;
  tcp::endpoint ep(asio::ip::make_address(listenHost), 0);
  impl_->Port = Listen(impl_->Acceptor, ep);
  impl_->Accept();
  impl_->Thread = std::thread([this] { impl_->Ioc.run(); });
}

FaultProxy::~FaultProxy() {
  // The thread has to be joined before the acceptor is closed, since its handlers use the acceptor
  // too.
  impl_->Ioc.stop();
  impl_->Thread.join();
  boost::system::error_code ignored;
  impl_->Acceptor.close(ignored);
  // Destroying the io_context destroys the sessions its pending operations hold, and with them
  // their sockets.
}

void FaultProxy::SetFaults(Faults faults) {
  std::lock_guard l(impl_->Mu);
  impl_->Active = faults;
}

std::uint16_t FaultProxy::Port() const { return impl_->Port; }

std::string FaultProxy::URL(std::string_view scheme, std::string_view path) const {
  // The path is appended as given and needs its own leading slash.
  return std::string(scheme) + "://" + impl_->ListenHost + ":" + std::to_string(Port()) + std::string(path);
}

int FaultProxy::Connections() const { return impl_->Connections; }
int FaultProxy::Cuts() const { return impl_->Cuts; }
std::uint64_t FaultProxy::BytesToClients() const { return impl_->ToClients; }

}  // namespace testing_support
