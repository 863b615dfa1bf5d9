// Debian's tinyproxy on a loopback port, configured for one test (Linux; scripts/install-deps.sh
// installs it); extra lines go into its configuration ("BasicAuth user password"). Its log records
// each request it was asked for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/tempdir.h"

namespace testing_support {

class TinyProxy {
 public:
  explicit TinyProxy(const std::string& extra = {});
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool Ok() const { return ok_; }
  std::uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return dir_.Read("log"); }
  // How many CONNECT requests for host:port the log shows.
  int Connects(const std::string& hostPort) const;

 private:
  void Start(const std::string& extra);
  void Stop();

  TempDir dir_{"tinyproxy"};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace testing_support
