// The news feed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/rfc3339.h"
#include "platform/http.h"

namespace news {

struct Item {
  std::string ID;
  std::string Title;
  std::string Body;
  std::string Author;
  std::string ImageKey;
  std::string ImageURL;
  core::Timestamp PublishedAt;  // zero when the feed gave none
};

// The URL with "limit" set in canonical query form (sorted, percent-encoded); limit <= 0 leaves
// the URL unchanged.
core::Result<std::string> WithLimit(const std::string& url, std::int64_t limit);

// An empty URL gives no items and no error, without a request. client: the shared default when null.
core::Result<std::vector<Item>> Fetch(const core::Context& ctx, const std::string& url, std::int64_t limit,
                                      platform::HttpClient* client = nullptr);

}  // namespace news
