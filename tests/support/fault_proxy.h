// A fault-injecting TCP relay for tests: listens on 127.0.0.1 (a port chosen by the system) and
// forwards every connection to one target, spoiling the traffic the way a bad network does. The
// kernel's own traffic shaping (netem) is not available everywhere, so delays, trickles and cuts
// are made here, between the client under test and a loopback server.
//
//   testing_support::HttpServer srv;
//   testing_support::FaultProxy proxy(srv.Port(), {.Delay = 100ms});
//   client->Get(ctx, proxy.URL("http", "/manifest"), handlers);   // every chunk 100 ms late
//
//   proxy.SetFaults({.Cut = FaultProxy::Cut::Reset, .CutAfter = 1 << 20});   // later connections
//
// Faults:
//   delay          each chunk, in either direction, is passed on this long after it arrived (a
//                  delay line: latency, not a lower rate);
//   trickle        the server's bytes reach the client at most trickleBytes per trickleEvery;
//   cut, cutAfter  once cutAfter bytes of the server's stream have reached the client, the
//                  connection ends: Reset sends a TCP reset (SO_LINGER 0), Close a normal close,
//                  Freeze passes on nothing more either way and holds both sides open;
//   blackHole      connections are accepted and read, nothing is forwarded or answered.
// Counts and cuts are per connection. Faults changed with SetFaults apply to connections accepted
// afterwards. The destructor drops every connection and joins the relay's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

enum class FaultCut { None, Reset, Close, Freeze };

struct NetworkFaults {
  std::chrono::milliseconds Delay{0};
  std::size_t TrickleBytes = 0;  // 0: no trickle
  std::chrono::milliseconds TrickleEvery{0};
  FaultCut Cut = FaultCut::None;
  std::uint64_t CutAfter = 0;
  bool BlackHole = false;
};

class FaultProxy {
 public:
  using Cut = FaultCut;
  using Faults = NetworkFaults;

  // listenHost: the address to accept on (a benchmark's network namespace reaches the proxy
  // through a virtual link's address).
  explicit FaultProxy(std::uint16_t targetPort, Faults faults = {}, std::string targetHost = "127.0.0.1",
                      std::string listenHost = "127.0.0.1");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  void SetFaults(Faults faults);

  std::uint16_t Port() const;
  // scheme "://HOST:PORT" followed by path, HOST the listening address.
  std::string URL(std::string_view scheme, std::string_view path = "/") const;

  // Connections accepted so far; connections that were cut by a Reset, Close or Freeze.
  int Connections() const;
  int Cuts() const;
  // Bytes passed from the server to clients, all connections together.
  std::uint64_t BytesToClients() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
