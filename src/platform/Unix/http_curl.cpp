// The HTTP client on libcurl. Each request runs on a multi handle so that the context can wake
// the wait at once (curl_multi_wakeup) instead of waiting for curl's next progress tick. Idle
// multi+easy pairs are pooled per client: the connection cache lives in the multi handle, so a
// pair that is reused keeps its connections alive across requests.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/fs.h"
#include "core/url.h"
#include "platform/http.h"

namespace platform {

namespace {

// Pieces handed to onData are at most kPiece; curl may read more at once (fewer system calls on
// a fast link), and the write callback splits what it gets. A caller's readPiece makes curl's
// buffer that small instead (libcurl takes no less than kMinReadBuffer).
constexpr std::size_t kPiece = 32 * 1024;
constexpr long kReadBuffer = 256 * 1024;
constexpr long kMinReadBuffer = 1024;
constexpr std::size_t kMaxIdle = 16;  // as many as an update's most download streams

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slot {
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
  Slot() : Multi(curl_multi_init()), Easy(curl_easy_init()) {}
  ~Slot() {
    if (Easy) curl_easy_cleanup(Easy);
    if (Multi) curl_multi_cleanup(Multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Everything one transfer's callbacks touch.
struct Transfer {
  CURL* Easy = nullptr;
  const HttpHandlers* H = nullptr;
  std::size_t Piece = kPiece;  // the most one onData call gets
  HttpHead Head;
  bool HeadDelivered = false;
  bool InHeaders = false;
  std::optional<core::Error> CallerError;  // from onHead/onData, given back unchanged

  core::Status DeliverHead() {
    if (HeadDelivered) return {};
    HeadDelivered = true;
    if (H->OnHead) return H->OnHead(Head);
    return {};
  }
};

// The value of a header line when its name (lower case, with the colon) matches in any case,
// without leading blanks and the line end.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((line[i] | 0x20) != name[i]) return std::nullopt;
  line.remove_prefix(name.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": a new response (after a redirect or a 100 Continue).
    std::string_view rest = line;
    // HTTP/2 lines read "HTTP/2 200 " with nothing after the code.
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    auto sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    int code = 0;
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
    // "404 Not Found": the reason phrase is what follows the code and its space.
    std::string_view reason = rest.substr(std::min(i + 1, rest.size()));
    t->Head.Status = code;
    t->Head.StatusText = StatusText(code, reason);
    t->Head.ContentLength = -1;
    t->Head.RangeStart = t->Head.RangeTotal = -1;
    t->InHeaders = true;
    return size * n;
  }
  if (t->InHeaders) {
    if (auto v = HeaderValue(line, "content-length:")) {
      long long len = 0;
      std::size_t i = 0, digits = 0;
      for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9' && digits < 18; ++i, ++digits)
        len = len * 10 + ((*v)[i] - '0');
      if (digits) t->Head.ContentLength = len;
      return size * n;
    }
    if (auto v = HeaderValue(line, "content-range:")) {
      ParseContentRange(*v, t->Head);
      return size * n;
    }
  }
  if (t->InHeaders && (line == "\r\n" || line == "\n")) {
    t->InHeaders = false;
    int code = t->Head.Status;
    // Informational answers and redirects are not final; a redirect that curl does not follow
    // (no Location) is delivered with its first body byte or at the end instead.
    if (code >= 100 && code < 200) return size * n;
    if (code >= 300 && code < 400) return size * n;
    // A proxy's answer to CONNECT is not the server's (curl is told not to pass it on; this
    // holds should one come through all the same): curl records the origin's code only once
    // the origin has answered.
    long origin = 0;
    curl_easy_getinfo(t->Easy, CURLINFO_RESPONSE_CODE, &origin);
    if (origin != code) return size * n;
    if (auto st = t->DeliverHead(); !st) {
      t->CallerError = st.error();
      return 0;  // aborts the transfer
    }
  }
  return size * n;
}

// With small reads asked for, the socket's receive buffer is kept small too: the kernel
// reopens a full receive window only once a sixteenth or so of its buffer is free, and a buffer
// grown for a fast start would take a slow reader minutes to drain that far, while the server
// waits to write. Two pieces' worth would starve a fast link; sixteen keep the window moving.
int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  const auto* t = static_cast<const Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->H->ReadPiece > 0) {
    int bytes = static_cast<int>(std::clamp<std::size_t>(t->Piece * 16, 16 * 1024, 512 * 1024));
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return CURL_SOCKOPT_OK;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (auto st = t->DeliverHead(); !st) {
    t->CallerError = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->H->OnData) return len;
  for (std::size_t off = 0; off < len; off += t->Piece) {
    std::size_t k = std::min(t->Piece, len - off);
    if (auto st = t->H->OnData(std::string_view(data + off, k)); !st) {
      t->CallerError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions opts)
      : extraCaFile_(std::move(opts.ExtraCaFile)),
        proxy_(std::move(opts.Proxy)),
        stallSeconds_(std::max<long>(1, static_cast<long>(opts.StallTimeout.count()))) {
    GlobalInit();
  }
  ~CurlClient() override {
    std::lock_guard l(mu_);
    idle_.clear();
  }

  core::Result<HttpHead> Get(const core::Context& ctx, std::string_view url, const HttpHandlers& h) override {
    std::string u(url);
    // Texts name the URL with its password masked.
    const std::string shown = core::RedactURL(u);
    auto fail = [&](const std::string& cause) { return core::Failf("Get %q: %s", shown, cause); };
    if (auto err = ctx.Err()) return core::Wrap(core::Sprintf("Get %q", shown), *err);

    std::string caBlob;
    if (!extraCaFile_.empty()) {
      auto b = CaBundle();
      if (!b) return fail(b.error().Text());
      caBlob = std::move(*b);
    }

    std::unique_ptr<Slot> slot = Take();
    if (!slot->Multi || !slot->Easy) return fail("cannot create a transfer");
    CURL* e = slot->Easy;
    curl_easy_reset(e);

    Transfer t;
    t.Easy = e;
    t.H = &h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_URL, u.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Only web schemes, for the first request and for every redirect.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    long buffer = kReadBuffer;
    if (h.ReadPiece > 0) {
      buffer = static_cast<long>(std::clamp<std::size_t>(h.ReadPiece, kMinReadBuffer, kReadBuffer));
      t.Piece = std::min(kPiece, static_cast<std::size_t>(buffer));
    }
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, buffer);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    if (h.ReadPiece > 0) {
      // A connection of its own, with the small receive buffer, not kept for others after.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // HTTP/2 where the server offers it during the TLS handshake; plain HTTP stays 1.1. Set here
    // because the reset above returns the handle to the library's own default.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Behind an HTTPS proxy the head is the server's, not the proxy's "200 Connection
    // established".
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy_.empty()) curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    // A proxy that asks for a login (407) gets the user and password of its URL, by the strongest
    // scheme it offers (Basic, Digest, NTLM, Negotiate); they go to the proxy only, never to the
    // server. Without them the 407 is the answer.
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    // A plain Range header rather than curl's resume: a server that ignores it answers 200 with
    // the whole body, which the caller takes instead of curl refusing it.
    const std::string range = h.RangeTo >= 0     ? std::to_string(h.RangeFrom) + "-" + std::to_string(h.RangeTo)
                              : h.RangeFrom > 0 ? std::to_string(h.RangeFrom) + "-"
                                                : std::string();
    if (!range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
    // A transfer that stops receiving fails instead of waiting for ever (a game download has no
    // deadline); a set-up that gets no answer in the same period counts as stalled too.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stallSeconds_);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, stallSeconds_);
    // Abandoning a transfer must not wait for a name lookup that is still running: the
    // resolver's thread is left to finish on its own instead of being joined.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    if (!caBlob.empty()) {
      curl_blob blob{caBlob.data(), caBlob.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    CURLM* m = slot->Multi;
    if (curl_multi_add_handle(m, e) != CURLM_OK) return fail("cannot start the transfer");

    std::atomic<bool> stop{false};
    CURLcode result = CURLE_OK;
    bool finished = false;
    {
      core::Context::Registration reg = ctx.OnDone([&] {
        stop.store(true);
        curl_multi_wakeup(m);
      });
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          result = CURLE_FAILED_INIT;
          std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
          finished = true;
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (finished || stop.load()) break;
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (stop.load()) break;
      }
      // Leaving the scope unregisters the callback and waits for a running one, so that the
      // multi handle is no longer touched from another thread after this point.
    }
    curl_multi_remove_handle(m, e);

    // The connection of an aborted transfer is not reusable; curl closes it itself. The pair
    // goes back to the pool either way.
    std::string curlText = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    Give(std::move(slot));

    // A transfer that completed counts even when the context ended in the same moment.
    if (!finished) {
      if (auto err = ctx.Err()) return core::Wrap(core::Sprintf("Get %q", shown), *err);
      return fail("transfer interrupted");
    }
    if (t.CallerError) return std::unexpected(*t.CallerError);
    if (result != CURLE_OK) {
      if (auto err = ctx.Err()) return core::Wrap(core::Sprintf("Get %q", shown), *err);
      // The stall period is the only timer the client sets.
      if (result == CURLE_OPERATION_TIMEDOUT) return fail(core::Sprintf("stalled: no data for %d s", stallSeconds_));
      return fail(curlText);
    }
    // An empty body never reached the write callback.
    if (auto st = t.DeliverHead(); !st) return std::unexpected(st.error());
    return t.Head;
  }

 private:
  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void Give(std::unique_ptr<Slot> s) {
    std::lock_guard l(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
  }

  // The system bundle followed by the extra certificate: curl's blob replaces its CA file, so
  // both go into the one blob. Read once; a failure is kept and reported by every request.
  core::Result<std::string> CaBundle() {
    std::lock_guard l(caMu_);
    if (!caLoaded_) {
      caLoaded_ = true;
      std::string bundle;
      std::string sysFile;
      if (CURL* e = curl_easy_init()) {
        char* p = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_CAINFO, &p) == CURLE_OK && p) sysFile = p;
        curl_easy_cleanup(e);
      }
      if (!sysFile.empty())
        if (auto sys = core::ReadFile(sysFile)) bundle = std::move(*sys) + "\n";
      auto extra = core::ReadFile(extraCaFile_);
      if (!extra)
        caError_ = core::Error(core::Sprintf("read CA file: %v", extra.error()));
      else
        caBundle_ = bundle + *extra;
    }
    if (caError_) return std::unexpected(*caError_);
    return caBundle_;
  }

  const std::string extraCaFile_;
  const std::string proxy_;
  const long stallSeconds_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Slot>> idle_;
  std::mutex caMu_;  // guards the CA fields
  bool caLoaded_ = false;
  std::string caBundle_;
  std::optional<core::Error> caError_;
};

}  // namespace

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static std::shared_ptr<HttpClient> c = std::make_shared<CurlClient>(HttpClientOptions{});
  return c;
}

std::shared_ptr<HttpClient> NewHttpClient(std::string extraCaFile) {
  HttpClientOptions opts;
  opts.ExtraCaFile = std::move(extraCaFile);
  return std::make_shared<CurlClient>(std::move(opts));
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions opts) {
  return std::make_shared<CurlClient>(std::move(opts));
}

}  // namespace platform
