/*
 * Signs in without a network: any non-empty user name and password give a session named after the
 * user, and the server list is fixed.
 */
#include "auth/auth.h"

#include "config/config.h"

namespace auth {

const core::Error& ErrInvalidCredentials() {
  // Built on the first call and kept until the program exits, so callers may hold the reference;
  // the online client returns this same error for empty input.
  static const core::Error e("неверный логин или пароль", core::Errc::InvalidCredentials);
  return e;
}

core::Result<Session> OfflineClient::Login(const core::Context&, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return core::Fail(ErrInvalidCredentials());
  return Session{"mock-" + user, user};
}

core::Result<std::vector<Server>> OfflineClient::ListServers(const core::Context&, const std::string&) {
  const std::string host = config::kDefaultServiceHost;
  return std::vector<Server>{
      {"velmor-candrel", "VELMOR · Кандрел", "EU", host + ":30101", 1247, "online"},
      {"durnask", "ДУРНАСК · Запад", "EU", host + ":30102", 432, "online"},
      {"sandbox", "ПЕСОЧНИЦА", "DEV", "127.0.0.1:30101", 0, "maintenance"},
  };
}

}  // namespace auth
