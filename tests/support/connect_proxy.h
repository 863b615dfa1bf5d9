// A loopback HTTPS proxy for tests: it answers "CONNECT host:port" with "200 Connection
// established" (the line real proxies send), then relays bytes both ways. Anything else gets
// "405 Method Not Allowed". Runs on its own thread from construction to destruction.
//
//   testing_support::ConnectProxy proxy;
//   opts.proxy = proxy.URL();                              // "http://127.0.0.1:PORT"
//   EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"127.0.0.1:4431"});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t Port() const;
  std::string URL() const;
  // The authority of every CONNECT received so far, in order.
  std::vector<std::string> Targets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
