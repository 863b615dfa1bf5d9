// The one "GET a small document and check its status" step that the feeds share.
#include "core/format.h"
#include "platform/http.h"

namespace platform {

core::Result<std::string> GetDocument(const core::Context& ctx, HttpClient* client, std::string_view url,
                                      std::string_view what, std::size_t maxBody) {
  std::shared_ptr<HttpClient> shared;
  if (!client) {
    shared = DefaultHttpClient();
    client = shared.get();
  }
  std::string body;
  bool tooLarge = false;
  HttpHandlers h;
  h.onHead = [&](const HttpHead& head) -> core::Status {
    if (head.status != 200) return core::Fail(std::string(what) + " HTTP " + head.statusText);
    return {};
  };
  h.onData = [&](std::string_view piece) -> core::Status {
    if (body.size() + piece.size() > maxBody) {
      tooLarge = true;
      return core::Failf("response body larger than %d MiB", static_cast<long long>(maxBody >> 20));
    }
    body.append(piece);
    return {};
  };
  auto got = client->Get(ctx, url, h);
  if (!got) {
    if (tooLarge) return core::Wrap(core::Sprintf("decode %s", std::string(what)), got.error());
    return core::Fail(got.error());
  }
  return body;
}

}  // namespace platform
