// The launcher's one HTTP client (GET only): the updater and both feeds use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace platform {

struct HttpHead {
  int status = 0;
  std::string statusText;  // the code and the reason phrase as received: "404 Not Found"
  // The body's declared length (Content-Length), -1 when the response declares none. A hint for
  // buffers only: the body that arrives may differ.
  long long contentLength = -1;
};

struct HttpHandlers {
  // Called once the final response's status line and headers have arrived (redirects already
  // followed). An error stops the transfer without reading the body and is returned by Get.
  std::function<core::Status(const HttpHead&)> onHead;
  // Called for every piece of the body, each at most 32 KiB. An error aborts the transfer and is
  // returned by Get unchanged.
  std::function<core::Status(std::string_view)> onData;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GET url bound to ctx: its cancellation or deadline aborts the transfer at any point
  // (resolving the name, connecting, waiting, reading the body). Transport errors read
  // "Get \"<url>\": <cause>", the URL's password masked; a cancelled or expired context gives
  // its kind (Errc::canceled, Errc::deadline_exceeded). A transfer that receives nothing for the
  // client's stall period fails with the cause "stalled: no data for <n> s". Returns the head of
  // the origin server's final response, never a proxy's answer to CONNECT.
  virtual core::Result<HttpHead> Get(const core::Context& ctx, std::string_view url, const HttpHandlers& h) = 0;
};

// The whole body of a small document (a feed) for GET url through client (the shared client when
// null). A status other than 200 fails with "<what> HTTP <status text>"; a body over maxBody
// bytes stops the transfer with "decode <what>: response body larger than <n> MiB", since a
// document far beyond its usual size is a broken or hostile peer, not something to keep in memory
// until the deadline. Transport errors come back unchanged.
core::Result<std::string> GetDocument(const core::Context& ctx, HttpClient* client, std::string_view url,
                                      std::string_view what, std::size_t maxBody);

struct HttpClientOptions {
  // An extra PEM certificate to trust (tests); empty for none.
  std::string extraCaFile;
  // The proxy for every request ("http://host:port"); empty: the environment's (https_proxy,
  // http_proxy, all_proxy, no_proxy), as the library reads them.
  std::string proxy;
  // A transfer (or a connection set-up) that receives nothing for this long fails as stalled.
  // It is the only time limit of the client's own: a slow but moving download goes on.
  std::chrono::seconds stallTimeout{30};
};

// The shared client with the default options (system CA store, proxy from the environment, no
// time limit but the stall period). Safe for concurrent use.
std::shared_ptr<HttpClient> DefaultHttpClient();

// A new client; extraCaFile names an extra PEM certificate to trust (tests), empty for none.
std::shared_ptr<HttpClient> NewHttpClient(std::string extraCaFile = {});
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions opts);

}  // namespace platform
