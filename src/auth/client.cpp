#include "auth/auth.h"

namespace auth {

// Placeholder until the WebSocket client lands: every client is the offline one.
std::shared_ptr<Client> NewClient(const std::string&) { return std::make_shared<MockClient>(); }

}  // namespace auth
