// Signing in: the client interface, its records and the offline client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace auth {

struct Session {
  std::string Token;
  std::string UserName;
};

struct Server {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Host;  // address and port joined by a colon
  std::int64_t PlayersOnline = 0;
  std::string Status;  // "online", "offline" or "maintenance"
  friend bool operator==(const Server&, const Server&) = default;
};

// The shared error for an empty user name or password.
const core::Error& ErrInvalidCredentials();

class Client {
 public:
  virtual ~Client() = default;
  virtual core::Result<Session> Login(const core::Context& ctx, const std::string& user,
                                      const std::string& password) = 0;
  virtual core::Result<std::vector<Server>> ListServers(const core::Context& ctx, const std::string& token) = 0;
};

// Answers with fixed data and no network: used when no authentication URL is configured.
class OfflineClient : public Client {
 public:
  core::Result<Session> Login(const core::Context& ctx, const std::string& user, const std::string& password) override;
  core::Result<std::vector<Server>> ListServers(const core::Context& ctx, const std::string& token) override;
};

// The WebSocket client for a non-empty URL, else the offline client.
std::shared_ptr<Client> NewClient(const std::string& authURL);

}  // namespace auth
