// The launcher's one HTTP client (GET only): the updater and both feeds use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace platform {

struct HttpHead {
  int Status = 0;
  std::string StatusText;  // the code and the reason phrase as received: "404 Not Found"
  // The body's declared length (Content-Length), -1 when the response declares none. A hint for
  // buffers only: the body that arrives may differ.
  long long ContentLength = -1;
  // From Content-Range, for a 206 answer to a range request: the first byte the body holds and
  // the whole file's length; -1 when absent or unreadable (the length also when given as "*").
  long long RangeStart = -1;
  long long RangeTotal = -1;
};

// HttpHead::statusText for a code and the reason phrase received: "404 Not Found". HTTP/2 and
// HTTP/3 carry no reason phrase; the text then gets the usual one, so that callers see the same
// text whatever the protocol (the code alone when it has none).
std::string StatusText(int code, std::string_view reason);

// Reads a Content-Range value ("bytes 100-199/1000", "bytes 100-199/*", or a 416's "bytes */1000"
// with the length alone) into head's range fields; anything else leaves them at -1.
inline void ParseContentRange(std::string_view v, HttpHead& head) {
  head.RangeStart = head.RangeTotal = -1;
  auto number = [&](long long& out) {
    std::size_t digits = 0;
    long long n = 0;
    while (!v.empty() && v.front() >= '0' && v.front() <= '9' && digits < 18) {
      n = n * 10 + (v.front() - '0');
      v.remove_prefix(1);
      ++digits;
    }
    if (digits) out = n;
    return digits > 0;
  };
  auto skipSpace = [&] {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  };
  skipSpace();
  if (v.size() < 6) return;
  for (std::size_t i = 0; i < 5; ++i)
    if ((v[i] | 0x20) != "bytes"[i]) return;
  v.remove_prefix(5);
  skipSpace();
  long long start = -1, end = -1, total = -1;
  if (v.starts_with("*/")) {
    v.remove_prefix(2);
    if (number(total)) head.RangeTotal = total;
    return;
  }
  if (!number(start) || v.empty() || v.front() != '-') return;
  v.remove_prefix(1);
  if (!number(end) || end < start || v.empty() || v.front() != '/') return;
  v.remove_prefix(1);
  if (!v.empty() && v.front() == '*') v.remove_prefix(1);
  else if (!number(total) || total <= end) return;
  head.RangeStart = start;
  head.RangeTotal = total;
}

struct HttpHandlers {
  // Called once the final response's status line and headers have arrived (redirects already
  // followed). An error stops the transfer without reading the body and is returned by Get.
  std::function<core::Status(const HttpHead&)> OnHead;
  // Called for every piece of the body, each at most 32 KiB (readPiece when set). An error aborts
  // the transfer and is returned by Get unchanged.
  std::function<core::Status(std::string_view)> OnData;
  // Above zero: the body is read from the connection in pieces of at most this many bytes (1 KiB
  // at least), each handed to onData before the next is read, over a connection of its own with a
  // receive buffer sized to match. For a caller that waits in onData (a rate cap): while it waits
  // nothing is read, and a server drops a connection it could not write to for its send time-out
  // (nginx: 60 s), so the wait for one piece must stay short.
  std::size_t ReadPiece = 0;
  // Above zero: asks for the body from this byte on ("Range: bytes=N-"). The server may answer
  // 206 with the part (HttpHead's range fields say where it starts) or ignore the request and
  // answer 200 with the whole body; the handlers see either as it comes.
  std::int64_t RangeFrom = 0;
  // At or above zero: the last byte wanted as well ("Range: bytes=rangeFrom-rangeTo"), from any
  // rangeFrom, 0 included.
  std::int64_t RangeTo = -1;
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

// "HTTP <status>: <status text>": the refusal of a response whose status was not the one wanted.
core::Error StatusError(const HttpHead& head);

// The whole body of a small document (a manifest, its signature, a feed) for GET url. A status
// other than 200 fails with refuse(head). A body over maxBody bytes, declared or sent, stops the
// transfer with "response body larger than <n> MiB" (in bytes where maxBody is no whole number of
// MiB), under tooLargeStep when one is given: a document far beyond its usual size is a broken or
// hostile peer, not something to keep in memory until the deadline. Transport errors come back
// unchanged.
core::Result<std::string> GetSmallBody(const core::Context& ctx, HttpClient& client, std::string_view url,
                                       std::size_t maxBody, const std::function<core::Error(const HttpHead&)>& refuse,
                                       std::string_view tooLargeStep = {});

// The whole body of a small document (a feed) for GET url through client (the shared client when
// null). A status other than 200 fails with "<what> HTTP <status text>"; a body over maxBody
// bytes stops the transfer with "decode <what>: response body larger than <n> MiB", since a
// document far beyond its usual size is a broken or hostile peer, not something to keep in memory
// until the deadline. Transport errors come back unchanged.
core::Result<std::string> GetDocument(const core::Context& ctx, HttpClient* client, std::string_view url,
                                      std::string_view what, std::size_t maxBody);

struct HttpClientOptions {
  // An extra PEM certificate to trust (tests); empty for none.
  std::string ExtraCaFile;
  // The proxy for every request ("http://host:port"); empty: the environment's (https_proxy,
  // http_proxy, all_proxy, no_proxy), as the library reads them.
  std::string Proxy;
  // A transfer (or a connection set-up) that receives nothing for this long fails as stalled.
  // It is the only time limit of the client's own: a slow but moving download goes on.
  std::chrono::seconds StallTimeout{30};
};

// The shared client with the default options (system CA store, proxy from the environment, no
// time limit but the stall period). Safe for concurrent use.
std::shared_ptr<HttpClient> DefaultHttpClient();

// A new client; extraCaFile names an extra PEM certificate to trust (tests), empty for none.
std::shared_ptr<HttpClient> NewHttpClient(std::string extraCaFile = {});
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions opts);

}  // namespace platform
