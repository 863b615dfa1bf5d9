// The server status feed: live player counts polled while the player is signed in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/http.h"

namespace servers {

struct Snapshot {
  std::string ID;
  std::string Name;
  std::int64_t Online = 0;
  std::string Status;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// An empty URL gives no rows and no error, without a request. client: the shared default when null.
core::Result<std::vector<Snapshot>> Fetch(const core::Context& ctx, const std::string& url,
                                          platform::HttpClient* client = nullptr);

}  // namespace servers
