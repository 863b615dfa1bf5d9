// The listening side of the loopback servers and proxies (internal to the fixtures).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace testing_support {

// Opens, binds and listens on ep, with address reuse so that a fixed port is free again at once
// after a server on it ends; returns the port bound (the one chosen when ep's is 0).
inline std::uint16_t Listen(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& ep) {
  acceptor.open(ep.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace testing_support
