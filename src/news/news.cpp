#include "news/news.h"

#include <algorithm>
#include <utility>

#include <boost/url.hpp>

#include "core/format.h"
#include "core/json.h"

namespace news {

namespace {

namespace bj = boost::json;
namespace urls = boost::urls;

// News items are short texts; a body far beyond that is not kept in memory until the deadline.
constexpr std::size_t kMaxBody = 4 << 20;

core::Status DecodeItem(const bj::value& v, Item& it) {
  core::json::ObjectReader r(v, "Item");
  r.Str("id", it.ID)
      .Str("title", it.Title)
      .Str("body", it.Body)
      .Str("author", it.Author)
      .Str("image_key", it.ImageKey)
      .Str("image_url", it.ImageURL)
      .Custom("published_at", [&](const bj::value& t) -> core::Status {
        if (!t.is_string()) return r.TypeError("published_at", t, "RFC 3339 time");
        auto ts = core::ParseRFC3339(std::string_view(t.get_string()));
        if (!ts) return core::Fail(ts.error());
        it.PublishedAt = *ts;
        return {};
      });
  return r.Outcome();
}

}  // namespace

core::Result<std::string> WithLimit(const std::string& url, std::int64_t limit) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return core::Failf("parse %q: %s", url, parsed.error().message());
  if (limit <= 0) return url;
  try {
    // Decoded as a form would be ("+" is a blank), then written back in one canonical form:
    // sorted by name (keeping the order of repeated names), every part percent-encoded.
    urls::encoding_opts form;
    form.space_as_plus = true;
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& p : parsed->params(form)) {
      if (p.key.empty() && !p.has_value) continue;  // "a=1&&b=2"
      if (p.key == "limit") continue;
      params.emplace_back(p.key, p.value);
    }
    params.emplace_back("limit", std::to_string(limit));
    std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string query;
    for (const auto& [k, v] : params) {
      if (!query.empty()) query.push_back('&');
      query += urls::encode(k, urls::unreserved_chars);
      query.push_back('=');
      query += urls::encode(v, urls::unreserved_chars);
    }
    urls::url u(*parsed);
    u.set_encoded_query(query);
    return std::string(u.buffer());
  } catch (const std::exception& e) {
    return core::Failf("parse %q: %s", url, e.what());
  }
}

core::Result<std::vector<Item>> Fetch(const core::Context& ctx, const std::string& url, std::int64_t limit,
                                      platform::HttpClient* client) {
  if (url.empty()) return std::vector<Item>{};
  auto target = WithLimit(url, limit);
  if (!target) return core::Wrap("parse news url", target.error());
  auto body = platform::GetDocument(ctx, client, *target, "news", kMaxBody);
  if (!body) return std::unexpected(body.error());

  std::string nextCursor;  // read for the record's sake; paging is not used
  return core::json::DecodeList<Item>(*body, "news", DecodeItem,
                                      [&](core::json::ObjectReader& r) { r.Str("next_cursor", nextCursor); });
}

}  // namespace news
