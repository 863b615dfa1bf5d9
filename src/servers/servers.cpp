#include "servers/servers.h"

#include "core/format.h"
#include "core/json.h"

namespace servers {

namespace {

namespace bj = boost::json;

// The feed lists a handful of servers; a body far beyond that is a broken or hostile peer, not
// something to keep in memory until the deadline.
constexpr std::size_t kMaxBody = 4 << 20;

core::Status DecodeItem(const bj::value& v, Snapshot& s) {
  core::json::ObjectReader r(v, "serverJSON");
  r.Str("id", s.ID).Str("name", s.Name).Int("online", s.Online).Str("status", s.Status);
  return r.Outcome();
}

}  // namespace

core::Result<std::vector<Snapshot>> Fetch(const core::Context& ctx, const std::string& url, platform::HttpClient* client) {
  if (url.empty()) return std::vector<Snapshot>{};
  auto body = platform::GetDocument(ctx, client, url, "servers", kMaxBody);
  if (!body) return std::unexpected(body.error());

  return core::json::DecodeList<Snapshot>(*body, "servers", DecodeItem);
}

}  // namespace servers
