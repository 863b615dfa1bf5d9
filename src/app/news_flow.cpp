// News rows for the page.
#include <chrono>

#include "core/log.h"
#include "core/rfc3339.h"
#include "news/news.h"
#include "app/app.h"

namespace app {

using namespace std::chrono_literals;

std::optional<std::vector<NewsItemDto>> App::FetchNews(std::int64_t limit) {
  if (cfg_.NewsURL.empty()) return std::nullopt;
  // Derived from life_, so Shutdown cancels a fetch under way instead of waiting out the 8
  // seconds.
  core::ScopedContext ctx(life_.WithTimeout(8s));
  auto items = news::Fetch(ctx, cfg_.NewsURL, limit, http_.get());
  if (!items) {
    core::Logf("ui: news fetch failed: %v", items.error());
    return std::nullopt;
  }
  // An empty feed gives the same answer as a failed fetch, so returned rows are never empty.
  if (items->empty()) return std::nullopt;
  std::vector<NewsItemDto> rows;
  rows.reserve(items->size());
  for (const auto& it : *items) {
    NewsItemDto r{it.ID, it.Title, it.Body, it.Author, "", core::FormatRFC3339(it.PublishedAt)};
    // A full URL wins over a key. The key is joined with no separator: "img/" and "a.png" give
    // "img/a.png".
    if (!it.ImageURL.empty()) r.ImageURL = it.ImageURL;
    else if (!it.ImageKey.empty() && !cfg_.ImageBase.empty()) r.ImageURL = cfg_.ImageBase + it.ImageKey;
    rows.push_back(std::move(r));
  }
  return rows;
}

void App::StartFetchNews(std::int64_t limit, std::function<void(std::optional<std::vector<NewsItemDto>>)> done) {
  // The task captures a copy of done, which leaves this one callable when RunTask refuses.
  if (!RunTask([this, limit, done] { done(FetchNews(limit)); })) done(std::nullopt);
}

}  // namespace app
