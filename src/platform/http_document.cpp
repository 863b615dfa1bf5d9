// The one "GET a small document and check its status" step that the manifest, its signature and
// the feeds share; they differ in their caps and in how they word a refusal.
#include "core/format.h"
#include "platform/http.h"

namespace platform {

core::Error StatusError(const HttpHead& head) {
  return core::Error(core::Sprintf("HTTP %d: %s", head.Status, head.StatusText));
}

core::Result<std::string> GetSmallBody(const core::Context& ctx, HttpClient& client, std::string_view url,
                                       std::size_t maxBody, const std::function<core::Error(const HttpHead&)>& refuse,
                                       std::string_view tooLargeStep) {
  const auto cap = static_cast<long long>(maxBody);
  auto tooLarge = [&] {
    if (maxBody % (1 << 20) == 0) return core::Failf("response body larger than %d MiB", cap >> 20);
    return core::Failf("response body larger than %d bytes", cap);
  };
  std::string body;
  bool large = false;
  HttpHandlers h;
  h.OnHead = [&](const HttpHead& head) -> core::Status {
    if (head.Status != 200) return core::Fail(refuse(head));
    if (head.ContentLength > cap) {
      large = true;
      return tooLarge();
    }
    // A large document is read without growing the buffer piece by piece.
    if (head.ContentLength > 0) body.reserve(static_cast<std::size_t>(head.ContentLength));
    return {};
  };
  h.OnData = [&](std::string_view piece) -> core::Status {
    if (body.size() + piece.size() > maxBody) {
      large = true;
      return tooLarge();
    }
    body.append(piece);
    return {};
  };
  auto got = client.Get(ctx, url, h);
  if (!got) {
    if (large && !tooLargeStep.empty()) return core::Wrap(tooLargeStep, got.error());
    return core::Fail(got.error());
  }
  return body;
}

core::Result<std::string> GetDocument(const core::Context& ctx, HttpClient* client, std::string_view url,
                                      std::string_view what, std::size_t maxBody) {
  std::shared_ptr<HttpClient> shared;
  if (!client) {
    shared = DefaultHttpClient();
    client = shared.get();
  }
  return GetSmallBody(
      ctx, *client, url, maxBody,
      [&](const HttpHead& head) { return core::Error(std::string(what) + " HTTP " + head.StatusText); },
      "decode " + std::string(what));
}

}  // namespace platform
