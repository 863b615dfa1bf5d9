// A loopback HTTP proxy for tests: it answers "CONNECT host:port" with "200 Connection
// established" (the line real proxies send), then relays bytes both ways; a request for an
// absolute URL ("GET http://host:port/path", what clients send a proxy for plain HTTP and ws) is
// passed on in origin form, without the proxy's own headers, then relayed likewise. Anything else
// gets "405 Method Not Allowed". With a user set, a request without its Basic credentials gets
// "407 Proxy Authentication Required" (the connection stays open for the next try). Runs on its
// own thread from construction to destruction.
//
//   testing_support::ConnectProxy proxy;
//   opts.proxy = proxy.URL();                              // "http://127.0.0.1:PORT"
//   EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"127.0.0.1:4431"});
//
//   testing_support::ConnectProxy locked({.User = "u", .Password = "pw"});
//   opts.proxy = locked.URL("u:pw");                       // "http://u:pw@127.0.0.1:PORT"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class ConnectProxy {
 public:
  struct Options {
    // Non-empty: Basic proxy authentication with this user and password is required.
    std::string User, Password;
  };
  ConnectProxy();
  explicit ConnectProxy(Options opts);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT", or with userInfo "http://<userInfo>@127.0.0.1:PORT".
  std::string URL(const std::string& userInfo = {}) const;
  // The authority of every request passed on so far (CONNECT or absolute URL), in order.
  std::vector<std::string> Targets() const;
  // How many requests were answered with 407.
  int Challenges() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
