// The HTTP client on WinHTTP (synchronous API, the system's TLS and certificate store).
//
// A client keeps one WinHTTP session per proxy it uses (usually one), and the session keeps the
// connections for reuse. Redirects are followed here
// rather than by WinHTTP, so that only http and https are ever followed, at most ten times, and
// the user's credentials from the URL stay with the host they were written for.
//
// The context reaches a blocking call two ways: its end closes the request's handles, which on
// Windows makes the call return at once, and every call is bounded by a WinHTTP time-out no
// longer than what is left of the deadline, because under Wine closing the handle does not
// interrupt a blocked receive. Between reads the context is checked, so a cancellation under
// Wine takes effect with the next piece of data (or the stall period at the latest).
//
// An extra certificate (tests): the handshake accepts an unknown root, and before anything of the
// response is read the server's chain is checked against the system roots plus the extra ones,
// together with the host name and the dates. The request line and headers have reached the
// server by then; the option is meant for test servers only.
#include "platform/Windows/winhttp_common.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/http.h"

namespace platform {

namespace {

using winhttp::ErrorText;
using winhttp::Wide;

constexpr std::size_t kPiece = 32 * 1024;
constexpr int kMaxRedirects = 10;

// One header of the response as text; nothing when absent.
std::optional<std::wstring> QueryHeader(HINTERNET req, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &size, WINHTTP_NO_HEADER_INDEX)) return std::nullopt;
  v.resize(size / sizeof(wchar_t));
  return v;
}

struct Target {
  bool tls = false;
  std::string host;  // IPv6 without brackets
  INTERNET_PORT port = 0;
  std::string resource;  // path and query, "/" when the URL has no path
  std::string user, password;
  bool hasUser = false;
};

core::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return core::Failf("invalid url: %s", u.error().message());
  Target t;
  std::string scheme = core::AsciiLower(u->scheme());
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return core::Failf("unsupported protocol %q", scheme);
  t.host = u->host_address();
  if (t.host.empty()) return core::Fail("invalid url: missing host");
  unsigned long port = t.tls ? 443 : 80;
  if (u->has_port() && !u->port().empty()) {
    port = u->port_number();
    if (port == 0) return core::Failf("invalid url: port %q", std::string(u->port()));
  }
  t.port = static_cast<INTERNET_PORT>(port);
  t.resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.resource += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) {
    t.hasUser = true;
    t.user = u->user();
    t.password = u->password();
  }
  return t;
}

// Where a redirect leads: the Location resolved against the URL that answered.
core::Result<std::string> Resolve(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(location);
  if (!b || !r) return core::Failf("redirect to an invalid location %q", location);
  boost::urls::url dest;
  if (auto st = boost::urls::resolve(*b, *r, dest); !st) return core::Failf("redirect to an invalid location %q", location);
  return std::string(dest.buffer());
}

// How one request ended, for the caller to turn into the client's error texts.
struct Outcome {
  enum class Kind { Done, Redirect, CallerError, Failed, TimedOut } kind = Kind::Done;
  std::string location;  // Redirect
  std::optional<core::Error> error;
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions opts)
      : extraCaFile_(std::move(opts.extraCaFile)),
        proxy_(std::move(opts.proxy)),
        stallSeconds_(std::max<long>(1, static_cast<long>(opts.stallTimeout.count()))) {}
  ~WinHttpClient() override {
    std::lock_guard l(sessionMu_);
    for (auto& [key, s] : sessions_) WinHttpCloseHandle(s);
  }

  core::Result<HttpHead> Get(const core::Context& ctx, std::string_view url, const HttpHandlers& h) override {
    const std::string shown = core::RedactURL(url);
    const std::string step = core::Sprintf("Get %q", shown);
    auto fail = [&](const std::string& cause) { return core::Failf("Get %q: %s", shown, cause); };
    if (auto err = ctx.Err()) return core::Wrap(step, *err);

    std::shared_ptr<const winhttp::ExtraRoots> roots;
    if (!extraCaFile_.empty()) {
      auto r = Roots();
      if (!r) return core::Wrap(step, r.error());
      roots = *r;
    }

    auto first = ParseTarget(url);
    if (!first) return core::Wrap(step, first.error());
    std::string current(url);
    HttpHead head;
    for (int redirects = 0;; ++redirects) {
      auto t = ParseTarget(current);
      if (!t) return core::Wrap(step, t.error());
      // The URL's credentials go to the host they were written for, not to one redirected to.
      std::optional<std::string> auth;
      if (t->hasUser) auth = t->user + ":" + t->password;
      else if (first->hasUser && t->host == first->host && t->port == first->port) auth = first->user + ":" + first->password;

      Outcome out = Once(ctx, *t, auth, roots.get(), h, head);
      switch (out.kind) {
        case Outcome::Kind::Done:
          return head;
        case Outcome::Kind::CallerError:
          return std::unexpected(*out.error);
        case Outcome::Kind::TimedOut:
          // The time-out is the deadline's when the context has ended (or is about to).
          if (ctx.Deadline() && ctx.WaitFor(std::chrono::milliseconds(250))) return core::Wrap(step, *ctx.Err());
          return fail(core::Sprintf("stalled: no data for %d s", stallSeconds_));
        case Outcome::Kind::Failed:
          if (auto err = ctx.Err()) return core::Wrap(step, *err);
          return core::Wrap(step, *out.error);
        case Outcome::Kind::Redirect:
          break;
      }
      if (redirects + 1 > kMaxRedirects) return fail(core::Sprintf("stopped after %d redirects", kMaxRedirects));
      auto next = Resolve(current, out.location);
      if (!next) return core::Wrap(step, next.error());
      auto nt = boost::urls::parse_uri(*next);
      if (!nt) return fail(core::Sprintf("redirect to an invalid location %q", core::RedactURL(*next)));
      if (std::string s = core::AsciiLower(nt->scheme()); s != "http" && s != "https")
        return fail(core::Sprintf("redirect to unsupported protocol %q", s));
      current = std::move(*next);
      if (auto err = ctx.Err()) return core::Wrap(step, *err);
    }
  }

 private:
  // One request and, unless it is a redirect, its whole response.
  Outcome Once(const core::Context& ctx, const Target& t, const std::optional<std::string>& auth,
               const winhttp::ExtraRoots* roots, const HttpHandlers& h, HttpHead& head) {
    winhttp::Handles hs;
    auto failed = [&](std::string_view what, DWORD code) {
      Outcome o;
      // Wine reports the socket's own time-out code instead of WinHTTP's.
      if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_TIMEOUT) {
        o.kind = Outcome::Kind::TimedOut;
        return o;
      }
      o.kind = Outcome::Kind::Failed;
      o.error = core::Error(core::Sprintf("%s: %s", what, ErrorText(code)));
      return o;
    };
    auto failedText = [](std::string text) {
      Outcome o;
      o.kind = Outcome::Kind::Failed;
      o.error = core::Error(std::move(text));
      return o;
    };

    auto proxy = winhttp::ChooseProxy(proxy_, t.tls, t.host);
    if (!proxy) return failedText(proxy.error().text());
    HINTERNET session = Session(*proxy);
    if (!session) return failed("open a WinHTTP session", GetLastError());

    auto reg = ctx.OnDone([&hs] { hs.Abort(); });
    const std::string where = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
    if (!hs.Keep(hs.connect, WinHttpConnect(session, Wide(t.host).c_str(), t.port, 0)))
      return failedText("interrupted");
    if (!hs.connect) return failed("connect " + where, GetLastError());
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (t.tls ? WINHTTP_FLAG_SECURE : 0);
    if (!hs.Keep(hs.request, WinHttpOpenRequest(hs.connect, L"GET", Wide(t.resource).c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags)))
      return failedText("interrupted");
    HINTERNET req = hs.request;
    if (!req) return failed("open request", GetLastError());

    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    (void)WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    (void)WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (roots) {
      DWORD sec = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      (void)WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &sec, sizeof sec);
    }
    winhttp::ApplyProxyCredentials(req, *proxy);

    std::wstring headers;
    if (auth) headers = L"Authorization: Basic " + Wide(winhttp::Base64(*auth)) + L"\r\n";
    // Asked again of every server a redirect leads to.
    if (h.rangeTo >= 0)
      headers += L"Range: bytes=" + std::to_wstring(h.rangeFrom) + L"-" + std::to_wstring(h.rangeTo) + L"\r\n";
    else if (h.rangeFrom > 0)
      headers += L"Range: bytes=" + std::to_wstring(h.rangeFrom) + L"-\r\n";

    // Every blocking step gets what is left of the deadline, at most the stall period.
    const int stallMs = static_cast<int>(std::min<long>(stallSeconds_, 86400)) * 1000;
    auto bound = [&](HINTERNET r) { winhttp::SetTimeouts(r, winhttp::TimeoutMs(ctx, stallMs)); };
    bound(req);
    if (!WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return failed("connect " + where, GetLastError());
    if (roots && t.tls)
      if (auto st = roots->Verify(req, t.host); !st) return failedText(st.error().text());
    if (ctx.Done()) return failedText("interrupted");
    bound(req);
    if (!WinHttpReceiveResponse(req, nullptr)) return failed("receive response", GetLastError());

    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code,
                             &size, WINHTTP_NO_HEADER_INDEX))
      return failed("receive response", GetLastError());
    head = HttpHead{};
    head.status = static_cast<int>(code);
    std::string reason;
    if (auto r = QueryHeader(req, WINHTTP_QUERY_STATUS_TEXT)) reason = winhttp::Narrow(*r);
    head.statusText = StatusText(head.status, reason);
    if (auto len = QueryHeader(req, WINHTTP_QUERY_CONTENT_LENGTH)) {
      long long n = 0;
      std::size_t digits = 0;
      for (wchar_t c : *len) {
        if (c == L' ') continue;
        if (c < L'0' || c > L'9' || digits >= 18) break;
        n = n * 10 + (c - L'0');
        ++digits;
      }
      if (digits) head.contentLength = n;
    }
    if (auto range = QueryHeader(req, WINHTTP_QUERY_CONTENT_RANGE)) ParseContentRange(winhttp::Narrow(*range), head);

    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      if (auto loc = QueryHeader(req, WINHTTP_QUERY_LOCATION); loc && !loc->empty()) {
        Outcome o;
        o.kind = Outcome::Kind::Redirect;
        o.location = winhttp::Narrow(*loc);
        return o;
      }
    }

    auto callerFailed = [](core::Error e) {
      Outcome o;
      o.kind = Outcome::Kind::CallerError;
      o.error = std::move(e);
      return o;
    };
    if (h.onHead)
      if (auto st = h.onHead(head); !st) return callerFailed(st.error());

    std::vector<char> buf(kPiece);
    long long total = 0;
    for (;;) {
      if (ctx.Done()) return failedText("interrupted");
      bound(req);
      // Asking what has arrived first: a read for more than that would wait to fill the buffer
      // (it does under Wine), and a cancellation would wait with it.
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(req, &avail)) return failed("read body", GetLastError());
      if (avail == 0) break;
      if (ctx.Done()) return failedText("interrupted");
      DWORD n = 0;
      if (!WinHttpReadData(req, buf.data(), std::min<DWORD>(avail, static_cast<DWORD>(buf.size())), &n))
        return failed("read body", GetLastError());
      if (n == 0) break;
      total += n;
      if (h.onData)
        if (auto st = h.onData(std::string_view(buf.data(), n)); !st) return callerFailed(st.error());
    }
    if (head.contentLength >= 0 && total < head.contentLength)
      return failedText(core::Sprintf("read body: connection closed with %d bytes remaining to read",
                                      static_cast<long long>(head.contentLength - total)));
    return Outcome{};
  }

  // The session for a proxy choice, opened on first use and kept: connections are reused within
  // a session.
  HINTERNET Session(const winhttp::ProxyChoice& p) {
    std::wstring key = p.kind == winhttp::ProxyChoice::Kind::System   ? L"system"
                       : p.kind == winhttp::ProxyChoice::Kind::Direct ? L"direct"
                                                                      : L"proxy " + p.server;
    std::lock_guard l(sessionMu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    HINTERNET s = winhttp::OpenSession(p);
    if (!s) return nullptr;
    DWORD disable = WINHTTP_DISABLE_COOKIES;
    (void)WinHttpSetOption(s, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    sessions_.emplace(std::move(key), s);
    return s;
  }

  // Read once; a failure is kept and reported by every request.
  core::Result<std::shared_ptr<const winhttp::ExtraRoots>> Roots() {
    std::lock_guard l(caMu_);
    if (!caLoaded_) {
      caLoaded_ = true;
      auto r = winhttp::ExtraRoots::Load(extraCaFile_);
      if (r) roots_ = *r;
      else caError_ = r.error();
    }
    if (caError_) return std::unexpected(*caError_);
    return roots_;
  }

  const std::string extraCaFile_;
  const std::string proxy_;
  const long stallSeconds_;
  std::mutex sessionMu_;  // guards sessions_
  std::map<std::wstring, HINTERNET> sessions_;
  std::mutex caMu_;  // guards the CA fields
  bool caLoaded_ = false;
  std::shared_ptr<const winhttp::ExtraRoots> roots_;
  std::optional<core::Error> caError_;
};

}  // namespace

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static std::shared_ptr<HttpClient> c = std::make_shared<WinHttpClient>(HttpClientOptions{});
  return c;
}

std::shared_ptr<HttpClient> NewHttpClient(std::string extraCaFile) {
  HttpClientOptions opts;
  opts.extraCaFile = std::move(extraCaFile);
  return std::make_shared<WinHttpClient>(std::move(opts));
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions opts) {
  return std::make_shared<WinHttpClient>(std::move(opts));
}

}  // namespace platform
