// The HTTP client on WinHTTP (synchronous API, the system's TLS and certificate store).
//
// A client keeps one WinHTTP session per proxy it uses (usually one), and the session keeps the
// connections for reuse. Redirects are followed here
// rather than by WinHTTP, so that only http and https are ever followed, at most ten times, and
// the user's credentials from the URL stay with the host they were written for.
//
// The context reaches a request through its worker thread (see Exchange): the caller stops
// waiting the moment the context ends, and the worker ends with its blocking call, which is
// bounded by a WinHTTP time-out no longer than what is left of the deadline (at most the stall
// period); between reads the worker checks the context. A handle is never closed while a call
// uses it.
//
// An extra certificate (tests): the handshake accepts an unknown root, and before anything of the
// response is read the server's chain is checked against the system roots plus the extra ones,
// together with the host name and the dates. The request line and headers have reached the
// server by then; the option is meant for test servers only.
#include "platform/Windows/winhttp_common.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/format.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/http.h"

namespace platform {

namespace {

using winhttp::ErrorText;

constexpr std::size_t kPiece = 32 * 1024;
constexpr std::size_t kMinPiece = 1024;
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
  bool Tls = false;
  std::string Host;  // IPv6 without brackets
  INTERNET_PORT Port = 0;
  std::string Resource;  // path and query, "/" when the URL has no path
  std::string User, Password;
  bool HasUser = false;
};

core::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return core::Failf("invalid url: %s", u.error().message());
  Target t;
  std::string scheme = core::AsciiLower(u->scheme());
  if (scheme == "https") t.Tls = true;
  else if (scheme != "http") return core::Failf("unsupported protocol %q", scheme);
  t.Host = u->host_address();
  if (t.Host.empty()) return core::Fail("invalid url: missing host");
  unsigned long port = t.Tls ? 443 : 80;
  if (u->has_port() && !u->port().empty()) {
    port = u->port_number();
    if (port == 0) return core::Failf("invalid url: port %q", std::string(u->port()));
  }
  t.Port = static_cast<INTERNET_PORT>(port);
  t.Resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.Resource += "?" + std::string(u->encoded_query());
  if (u->has_userinfo()) {
    t.HasUser = true;
    t.User = u->user();
    t.Password = u->password();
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
  enum class Kind { Done, Redirect, CallerError, Failed, TimedOut } Kind = Kind::Done;
  std::string Location;  // Redirect
  std::optional<core::Error> Error;
};

// The client's WinHTTP sessions, one per proxy choice, opened on first use and kept: connections
// are reused within a session. Shared with the requests' workers, so that a worker still running
// after its client is gone finds its session open.
class Sessions {
 public:
  Sessions() = default;
  ~Sessions() {
    for (auto& [key, s] : sessions_) WinHttpCloseHandle(s);
  }
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  HINTERNET For(const winhttp::ProxyChoice& p) {
    std::wstring key = p.Kind == winhttp::ProxyChoice::Kind::System   ? L"system"
                       : p.Kind == winhttp::ProxyChoice::Kind::Direct ? L"direct"
                                                                      : L"proxy " + p.Server;
    std::lock_guard l(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    HINTERNET s = winhttp::OpenSession(p);
    if (!s) return nullptr;
    DWORD disable = WINHTTP_DISABLE_COOKIES;
    (void)WinHttpSetOption(s, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    sessions_.emplace(std::move(key), s);
    return s;
  }

 private:
  std::mutex mu_;  // guards sessions_
  std::map<std::wstring, HINTERNET> sessions_;
};

// One request, run on a worker thread of its own: a synchronous WinHTTP call cannot be stopped,
// and its handle may not be closed while it runs, so a caller whose context ends stops waiting
// instead (at once) and leaves the worker to end with its call. The worker then touches neither
// the caller's handlers nor anything else of the caller's, and closes the handles itself.
struct Exchange {
  Exchange(core::Context c, Target target, std::optional<std::string> a, std::shared_ptr<const winhttp::ExtraRoots> r,
           std::shared_ptr<Sessions> ss, const HttpHandlers* handlers)
      : Ctx(std::move(c)), T(std::move(target)), Auth(std::move(a)), Roots(std::move(r)), Sessions(std::move(ss)),
        H(handlers) {}

  const core::Context Ctx;
  const Target T;
  const std::optional<std::string> Auth;
  const std::shared_ptr<const winhttp::ExtraRoots> Roots;
  const std::shared_ptr<Sessions> Sessions;
  winhttp::Handles Hs;

  std::mutex Mu;  // guards done, outcome and head
  std::condition_variable Cv;
  bool Done = false;
  Outcome Final;
  HttpHead Head;

  // Held while a handler runs; abandoned is set under it, so no handler runs after the caller
  // has left.
  std::mutex HandlerMu;
  bool Abandoned = false;
  const HttpHandlers* H;  // only while !abandoned

  // Runs a handler of the caller unless the caller has left: its status, or nothing once left.
  template <class Fn>
  std::optional<core::Status> Call(Fn&& fn) {
    std::lock_guard l(HandlerMu);
    if (Abandoned) return std::nullopt;
    return fn(*H);
  }

  Outcome Run(const std::string& proxySetting, long stallSeconds);
};

Outcome Exchange::Run(const std::string& proxySetting, long stallSeconds) {
  auto failed = [&](std::string_view what, DWORD code) {
    Outcome o;
    // Wine reports the socket's own time-out code instead of WinHTTP's.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_TIMEOUT) {
      o.Kind = Outcome::Kind::TimedOut;
      return o;
    }
    o.Kind = Outcome::Kind::Failed;
    o.Error = core::Error(core::Sprintf("%s: %s", what, ErrorText(code)));
    return o;
  };
  auto failedText = [](std::string text) {
    Outcome o;
    o.Kind = Outcome::Kind::Failed;
    o.Error = core::Error(std::move(text));
    return o;
  };
  auto callerFailed = [](core::Error e) {
    Outcome o;
    o.Kind = Outcome::Kind::CallerError;
    o.Error = std::move(e);
    return o;
  };
  // What a worker whose caller has left (or is leaving) returns; nobody reads it.
  const Outcome left = failedText("interrupted");

  auto proxy = winhttp::ChooseProxy(proxySetting, T.Tls, T.Host);
  if (!proxy) return failedText(proxy.error().Text());
  HINTERNET session = Sessions->For(*proxy);
  if (!session) return failed("open a WinHTTP session", GetLastError());

  winhttp::Handles::Use use(Hs);
  if (!use) return left;
  const std::string where = (T.Host.find(':') != std::string::npos ? "[" + T.Host + "]" : T.Host) + ":" + std::to_string(T.Port);
  if (!Hs.Keep(Hs.Connect, WinHttpConnect(session, Wide(T.Host).c_str(), T.Port, 0))) return left;
  if (!Hs.Connect) return failed("connect " + where, GetLastError());
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (T.Tls ? WINHTTP_FLAG_SECURE : 0);
  if (!Hs.Keep(Hs.Request, WinHttpOpenRequest(Hs.Connect, L"GET", Wide(T.Resource).c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags)))
    return left;
  HINTERNET req = Hs.Request;
  if (!req) return failed("open request", GetLastError());

  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  (void)WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  (void)WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (Roots) {
    DWORD sec = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    (void)WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &sec, sizeof sec);
  }
  winhttp::NoAutomaticLogon(req);

  std::size_t readPiece = 0;
  std::int64_t rangeFrom = 0, rangeTo = -1;
  if (!Call([&](const HttpHandlers& handlers) {
        readPiece = handlers.ReadPiece;
        rangeFrom = handlers.RangeFrom;
        rangeTo = handlers.RangeTo;
        return core::Ok();
      }))
    return left;
  std::wstring headers;
  if (Auth) headers = L"Authorization: Basic " + Wide(core::Base64Encode(*Auth)) + L"\r\n";
  // Asked again of every server a redirect leads to.
  if (rangeTo >= 0)
    headers += L"Range: bytes=" + std::to_wstring(rangeFrom) + L"-" + std::to_wstring(rangeTo) + L"\r\n";
  else if (rangeFrom > 0)
    headers += L"Range: bytes=" + std::to_wstring(rangeFrom) + L"-\r\n";

  // Every blocking step gets what is left of the deadline, at most the stall period.
  const int stallMs = static_cast<int>(std::min<long>(stallSeconds, 86400)) * 1000;
  auto bound = [&](HINTERNET r) { winhttp::SetTimeouts(r, winhttp::TimeoutMs(Ctx, stallMs)); };
  DWORD code = 0;
  // Sent again, at most twice, when the proxy asks for a login that can be given.
  for (int proxyAuth = 0;; ++proxyAuth) {
    bound(req);
    if (!WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return failed("connect " + where, GetLastError());
    if (Roots && T.Tls)
      if (auto st = Roots->Verify(req, T.Host); !st) return failedText(st.error().Text());
    if (Ctx.Done()) return left;
    bound(req);
    if (!WinHttpReceiveResponse(req, nullptr)) return failed("receive response", GetLastError());
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code,
                             &size, WINHTTP_NO_HEADER_INDEX))
      return failed("receive response", GetLastError());
    if (code != 407 || proxyAuth >= 2 || !winhttp::AnswerProxyChallenge(req, *proxy)) break;
  }

  HttpHead got;
  got.Status = static_cast<int>(code);
  std::string reason;
  if (auto r = QueryHeader(req, WINHTTP_QUERY_STATUS_TEXT)) reason = Narrow(*r);
  got.StatusText = StatusText(got.Status, reason);
  if (auto len = QueryHeader(req, WINHTTP_QUERY_CONTENT_LENGTH)) {
    long long n = 0;
    std::size_t digits = 0;
    for (wchar_t c : *len) {
      if (c == L' ') continue;
      if (c < L'0' || c > L'9' || digits >= 18) break;
      n = n * 10 + (c - L'0');
      ++digits;
    }
    if (digits) got.ContentLength = n;
  }
  if (auto range = QueryHeader(req, WINHTTP_QUERY_CONTENT_RANGE)) ParseContentRange(Narrow(*range), got);
  {
    std::lock_guard l(Mu);
    Head = got;
  }

  if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
    if (auto loc = QueryHeader(req, WINHTTP_QUERY_LOCATION); loc && !loc->empty()) {
      Outcome o;
      o.Kind = Outcome::Kind::Redirect;
      o.Location = Narrow(*loc);
      return o;
    }
  }

  auto st = Call([&](const HttpHandlers& handlers) { return handlers.OnHead ? handlers.OnHead(got) : core::Ok(); });
  if (!st) return left;
  if (!*st) return callerFailed(st->error());

  // A caller's readPiece bounds every read (1 KiB at least), so that it leaves the connection
  // unread no longer than one small piece's wait.
  std::vector<char> buf(readPiece > 0 ? std::clamp<std::size_t>(readPiece, kMinPiece, kPiece) : kPiece);
  long long total = 0;
  for (;;) {
    if (Ctx.Done()) return left;
    bound(req);
    // Asking what has arrived first: a read for more than that would wait to fill the buffer
    // (it does under Wine), and a cancellation would wait with it.
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(req, &avail)) return failed("read body", GetLastError());
    if (avail == 0) break;
    if (Ctx.Done()) return left;
    DWORD n = 0;
    if (!WinHttpReadData(req, buf.data(), std::min<DWORD>(avail, static_cast<DWORD>(buf.size())), &n))
      return failed("read body", GetLastError());
    if (n == 0) break;
    total += n;
    const std::string_view piece(buf.data(), n);
    auto dst = Call([&](const HttpHandlers& handlers) { return handlers.OnData ? handlers.OnData(piece) : core::Ok(); });
    if (!dst) return left;
    if (!*dst) return callerFailed(dst->error());
  }
  if (got.ContentLength >= 0 && total < got.ContentLength)
    return failedText(core::Sprintf("read body: connection closed with %d bytes remaining to read",
                                    static_cast<long long>(got.ContentLength - total)));
  return Outcome{};
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HttpClientOptions opts)
      : extraCaFile_(std::move(opts.ExtraCaFile)),
        proxy_(std::move(opts.Proxy)),
        stallSeconds_(std::max<long>(1, static_cast<long>(opts.StallTimeout.count()))) {}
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
      if (t->HasUser) auth = t->User + ":" + t->Password;
      else if (first->HasUser && t->Host == first->Host && t->Port == first->Port) auth = first->User + ":" + first->Password;

      Outcome out = Once(ctx, *t, auth, roots, h, head);
      switch (out.Kind) {
        case Outcome::Kind::Done:
          return head;
        case Outcome::Kind::CallerError:
          return std::unexpected(*out.Error);
        case Outcome::Kind::TimedOut:
          // The time-out is the deadline's when the context has ended (or is about to).
          if (ctx.Deadline() && ctx.WaitFor(std::chrono::milliseconds(250))) return core::Wrap(step, *ctx.Err());
          return fail(core::Sprintf("stalled: no data for %d s", stallSeconds_));
        case Outcome::Kind::Failed:
          if (auto err = ctx.Err()) return core::Wrap(step, *err);
          return core::Wrap(step, *out.Error);
        case Outcome::Kind::Redirect:
          break;
      }
      if (redirects + 1 > kMaxRedirects) return fail(core::Sprintf("stopped after %d redirects", kMaxRedirects));
      auto next = Resolve(current, out.Location);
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
  // One request and, unless it is a redirect, its whole response, on a worker; the caller waits
  // for it or for ctx, whichever ends first.
  Outcome Once(const core::Context& ctx, const Target& t, const std::optional<std::string>& auth,
               std::shared_ptr<const winhttp::ExtraRoots> roots, const HttpHandlers& h, HttpHead& head) {
    auto x = std::make_shared<Exchange>(ctx, t, auth, std::move(roots), sessions_, &h);
    try {
      std::thread([x, proxy = proxy_, stall = stallSeconds_] {
        Outcome o = x->Run(proxy, stall);
        std::lock_guard l(x->Mu);
        x->Final = std::move(o);
        x->Done = true;
        x->Cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      Outcome o;
      o.Kind = Outcome::Kind::Failed;
      o.Error = core::Error(core::Sprintf("start a request: %s", e.what()));
      return o;
    }
    {
      auto reg = ctx.OnDone([x] {
        std::lock_guard l(x->Mu);
        x->Cv.notify_all();
      });
      std::unique_lock l(x->Mu);
      x->Cv.wait(l, [&] { return x->Done || ctx.Done(); });
      if (x->Done) {
        head = x->Head;
        return x->Final;
      }
    }
    // Left while the worker still runs: once a handler that is running returns, none runs again.
    {
      std::lock_guard l(x->HandlerMu);
      x->Abandoned = true;
    }
    x->Hs.Abort();
    Outcome o;
    o.Kind = Outcome::Kind::Failed;
    o.Error = core::Error("interrupted");
    return o;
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
  const std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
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
  opts.ExtraCaFile = std::move(extraCaFile);
  return std::make_shared<WinHttpClient>(std::move(opts));
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions opts) {
  return std::make_shared<WinHttpClient>(std::move(opts));
}

}  // namespace platform
