#include "auth/auth.h"
#include "auth/online_client.h"

namespace auth {

// Construction touches no network: the first Login dials.
std::shared_ptr<Client> NewClient(const std::string& authURL) {
  if (authURL.empty()) return std::make_shared<OfflineClient>();
  return std::make_shared<WSClient>(authURL);
}

}  // namespace auth
