// The online sign-in client: one login frame out and one reply in over a WebSocket per Login.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.h"

namespace auth {

class WSClient : public Client {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kDefaultDialTimeout = std::chrono::seconds(10);
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(15);
  static constexpr std::size_t kMaxMessageBytes = 65536;

  WSClient() = default;
  explicit WSClient(std::string authURL) : AuthURL(std::move(authURL)) {}

  // Set before the first call; not guarded.
  std::string AuthURL;
  Duration DialTimeout{0};  // connection handshake; 0 means kDefaultDialTimeout
  Duration Timeout{0};      // sending the frame, and separately waiting for the reply; 0 means kDefaultTimeout
  std::string ExtraCAFile;  // tests only: an extra PEM certificate to trust for wss

  // Signs in; every wait is bounded by ctx as well as by the limits above. Errors never carry the
  // password or the session id.
  core::Result<Session> Login(const core::Context& ctx, const std::string& user, const std::string& password) override;
  // A copy of the server list of the last successful Login (empty before one); never fails.
  core::Result<std::vector<Server>> ListServers(const core::Context& ctx, const std::string& token) override;

 private:
  std::mutex mu_;  // guards lastServers only
  std::vector<Server> lastServers_;
};

}  // namespace auth
