/*
 * Runs a small HTTP/1.1 server on the loopback address for tests, optionally over TLS with a
 * self-signed certificate made at run time. Accept starts one coroutine per connection; Serve
 * reads a request, records it, looks up its route and answers with a fixed reply, a handler's
 * reply or a file, with delays, stalls and wrong lengths on request. Routes, log and counters are
 * shared between the test's threads and the server's under one mutex, which is not held while a
 * handler runs or a coroutine waits. The constructor listens before it starts its threads, and the
 * destructor joins them before the connections are destroyed.
 */
#include "services/http_server.h"

#if LAUNCHER_TEST_TLS
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <atomic>
#include <boost/asio.hpp>
#if LAUNCHER_TEST_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "services/listen.h"
#include "services/server_tls.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Certificate

#if LAUNCHER_TEST_TLS
namespace {

// The pointer BIO_get_mem_data gives still belongs to the BIO, so the text is copied out here and
// the caller can then free the BIO.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

void WriteText(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Issuer and subject are the same certificate in the context, as it signs itself. X509_add_ext
// stores a copy, which is why ext is freed here; -1 appends it at the end.
void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

// Makes a P-256 key and a certificate signed by that same key, returns both as PEM text and writes
// them to two files in dir, replacing earlier ones there. A client that is to accept the server
// has to be given this certificate as a trusted root, hence CA:TRUE together with serverAuth.
TestCertificate MakeTestCertificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("certificate allocation");
  // X.509 numbers its versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so that the serial number stays positive and within 16 bytes in its DER
  // form.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Valid from an hour ago, which tolerates a clock that is slightly behind, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("launcher tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued; the name must be complete
  // before it is copied here.
  X509_set_issuer_name(cert, name);
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(cert, NID_ext_key_usage, "serverAuth");
  // "hash" is computed from the public key, so X509_set_pubkey has to come earlier.
  AddExt(cert, NID_subject_key_identifier, "hash");
  // Clients match the host they connect to against these names, so a test may use the loopback
  // address or localhost, but no other name.
  AddExt(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // The signature covers all the fields above, so nothing in the certificate may change after this
  // call.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing");

  TestCertificate out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  out.CertPem = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyPem = BioText(kb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);

  std::filesystem::create_directories(dir);
  out.CertFile = dir / "test-cert.pem";
  out.KeyFile = dir / "test-key.pem";
  WriteText(out.CertFile, out.CertPem);
  WriteText(out.KeyFile, out.KeyPem);
  return out;
}

namespace {

// Owns the certificate that a test process shares, and the folder it lies in. The random suffix
// keeps processes that run at the same time out of each other's folders.
struct SharedCert {
  std::filesystem::path Dir;
  TestCertificate Cert;
  SharedCert() {
    std::random_device rd;
    Dir = std::filesystem::temp_directory_path() / ("launcher-test-cert-" + std::to_string(rd()));
    Cert = MakeTestCertificate(Dir);
  }
  ~SharedCert() {
    // The error code overload is used so that a failed removal does not throw out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

}  // namespace

// The certificate is made on the first call, which the language makes thread-safe for a local
// static, and reused after that. Its files are removed at process exit, so their paths must not be
// used later.
const TestCertificate& SharedTestCertificate() {
  static SharedCert c;
  return c.Cert;
}
#else
// Without TLS support both functions still link, but calling them throws.
TestCertificate MakeTestCertificate(const std::filesystem::path&) { throw std::runtime_error(kNoTls); }
const TestCertificate& SharedTestCertificate() { throw std::runtime_error(kNoTls); }
#endif

// ---------------------------------------------------------------------------------------------
// Requests

std::string HttpRequestInfo::Header(std::string_view name) const {
  // Names are compared without regard to case, as HTTP requires, and the first match wins. An
  // absent header and one with an empty value both give an empty string.
  for (const auto& [k, v] : Headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

namespace {

std::string ReasonOf(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r.data(), r.size());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs, so "a%20b" becomes "a b". A percent sign without two hexadecimal digits after
// it is kept as it stands, and "+" is not turned into a space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// N of a "bytes=N-" range; nothing for any other form.
std::optional<std::uint64_t> RangeFrom(const std::string& header) {
  std::string_view v = header;
  if (!v.starts_with("bytes=") || !v.ends_with("-")) return std::nullopt;
  // Cuts the six characters of the prefix and the final dash: "bytes=500-" is 10 long, and the 3
  // characters from index 6 are "500".
  v = v.substr(6, v.size() - 7);
  // Eighteen digits stay below 2^64, so the sum below cannot overflow.
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// N and M of a "bytes=N-M" range (answered for fixed bodies); nothing for any other form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeClosed(const std::string& header) {
  std::string_view v = header;
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  // A dash at either end means an open or a suffix range, which this function leaves alone.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == v.size()) return std::nullopt;
  auto number = [](std::string_view d) -> std::optional<std::uint64_t> {
    if (d.empty() || d.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  auto a = number(v.substr(0, dash)), b = number(v.substr(dash + 1));
  // A range that ends before it starts counts as no range, so the whole body is sent.
  if (!a || !b || *b < *a) return std::nullopt;
  return std::pair{*a, *b};
}

// The last position is inclusive: from 4 of 10 bytes gives "bytes 4-9/10". Callers have already
// refused from >= size, so size is at least 1 and size - 1 does not wrap.
std::string ContentRange(std::uint64_t from, std::uint64_t size) {
  return "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

// How one path or prefix is answered; Kind tells which of the other fields are used. A route is
// filled in completely before it is published under the lock, and is not changed afterwards.
struct Route {
  enum class Serve { Fixed, Handler, Dir } Kind = Serve::Fixed;
  HttpReply Reply;  // Fixed; for Dir the pacing
  HttpHandler Handler;
  std::filesystem::path Dir;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

struct HttpServer::Impl {
  // Set once in the constructor and then read without the lock, so it must not change while the
  // server runs.
  Options Opts;
#if LAUNCHER_TEST_TLS
  // Declared before the io_context so that it outlives the connections destroyed with it.
  std::optional<asio::ssl::context> Ssl;
#endif
  asio::io_context Io;
  tcp::acceptor Acceptor{Io};
  // The port really bound, written before the threads start.
  std::uint16_t Port = 0;
  std::vector<std::thread> Threads;

  mutable std::mutex Mu;  // guards the fields below
  // Notified for each recorded request; WaitForCount sleeps on it.
  mutable std::condition_variable Cv;
  // Shared and immutable, so that answering never copies a body (some are many megabytes).
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> Exact;
  // Folder routes, one entry per prefix; their order does not matter, as Lookup takes the longest
  // match.
  std::vector<std::pair<std::string, std::shared_ptr<const Route>>> Prefixes;
  // Grows with every request until ClearLog.
  std::vector<HttpRequestInfo> Log;
  int Connections = 0;
  bool IgnoreRanges = false;

  // The range a request asks for, unless ranges are switched off.
  std::optional<std::uint64_t> WantedRange(const HttpRequestInfo& info) {
    {
      std::lock_guard l(Mu);
      if (IgnoreRanges) return std::nullopt;
    }
    return RangeFrom(info.Header("Range"));
  }

  // A plain 200 reply narrowed to the part a range request asks for.
  std::optional<HttpReply> Ranged(const HttpReply& r, const HttpRequestInfo& info) {
    // Only an ordinary reply is narrowed. One that stalls, is chunked or declares its own length
    // is sent just as the test set it up.
    if (r.Status != 200 || r.Stall != HttpReply::StallPoint::None || r.ContentLength || r.Chunked) return std::nullopt;
    const std::uint64_t size = r.Body.size();
    if (auto closed = RangeClosed(info.Header("Range"))) {
      {
        std::lock_guard l(Mu);
        if (IgnoreRanges) return std::nullopt;
      }
      auto [first, last] = *closed;
      // No byte of the range exists, so the answer is 416 with the real size; an empty body ends
      // here for any range.
      if (first >= size)
        return HttpReply().WithStatus(416).WithBody("", "text/plain").Header("Content-Range", "bytes */" + std::to_string(size));
      // A range may reach past the end: "bytes=6-99" of a 10-byte body becomes 6 to 9, which is 4
      // bytes.
      last = std::min(last, size - 1);
      HttpReply out = r;
      out.Status = 206;
      // An empty reason makes Head use the standard text of the new status.
      out.Reason.clear();
      out.Body = r.Body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
      out.Headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(size));
      return out;
    }
    // Not a closed range, so try the open form "bytes=N-", which runs to the end of the body.
    auto from = WantedRange(info);
    if (!from) return std::nullopt;
    if (*from >= size) {
      HttpReply out = HttpReply().WithStatus(416).WithBody("", "text/plain").Header("Content-Range", "bytes */" + std::to_string(size));
      return out;
    }
    HttpReply out = r;
    out.Status = 206;
    out.Reason.clear();
    out.Body = r.Body.substr(static_cast<std::size_t>(*from));
    out.Headers.emplace_back("Content-Range", ContentRange(*from, size));
    return out;
  }

  // Finds what answers a path; the shared route outlives a replacement made while answering.
  std::shared_ptr<const Route> Lookup(const std::string& path, std::string* rest) {
    // An exact path wins over any prefix, and among prefixes the longest wins: with "/a/" and
    // "/a/b/", the path "/a/b/c.txt" goes to the second and rest becomes "c.txt". For an exact
    // match rest is left untouched.
    std::lock_guard l(Mu);
    if (auto it = Exact.find(path); it != Exact.end()) return it->second;
    const std::pair<std::string, std::shared_ptr<const Route>>* best = nullptr;
    for (const auto& p : Prefixes)
      if (path.starts_with(p.first) && (!best || p.first.size() > best->first.size())) best = &p;
    if (!best) return nullptr;
    *rest = path.substr(best->first.size());
    return best->second;
  }

  // Adds to the log and wakes the waiting tests in one locked step. It runs before the answer is
  // sent, so a test that sees the request cannot conclude that the reply has arrived.
  void Record(HttpRequestInfo info) {
    std::lock_guard l(Mu);
    Log.push_back(std::move(info));
    Cv.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket sock = co_await Acceptor.async_accept(asio::use_awaitable);
      {
        // Counted before the TLS handshake, so a client that then refuses the certificate is
        // included.
        std::lock_guard l(Mu);
        ++Connections;
      }
      // Sends small pieces at once instead of letting the system merge them, which would blur the
      // pauses between paced pieces.
      sock.set_option(tcp::no_delay(true));
      auto ex = sock.get_executor();
#if LAUNCHER_TEST_TLS
      if (Ssl) {
        // The coroutine holds a share of the stream, which therefore lives exactly as long as the
        // connection is served. The loop does not wait for it and accepts the next client.
        auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *Ssl);
        asio::co_spawn(ex, ServeTls(s), asio::detached);
        continue;
      }
#endif
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      asio::co_spawn(ex, Serve(s), asio::detached);
    }
  }

#if LAUNCHER_TEST_TLS
  // Completes the handshake and then hands the encrypted stream to the same Serve that plain
  // sockets use.
  asio::awaitable<void> ServeTls(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    try {
      co_await s->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // a client that refuses the certificate ends here
    }
    co_await Serve(s);
  }
#endif

  // Serves one connection until the client leaves, a reply asks for a close or reading fails.
  // Requests are handled strictly one after another, so a stalled reply holds back only this
  // connection's later requests.
  template <class Stream>
  asio::awaitable<void> Serve(std::shared_ptr<Stream> s) {
    try {
      // Lives outside the loop because a read may take in the beginning of the next request, which
      // has to be kept for the next round.
      beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(*s, buf, req, asio::use_awaitable);
        HttpRequestInfo info;
        info.Method = std::string(req.method_string());
        info.Target = std::string(req.target());
        auto q = info.Target.find('?');
        // Without a "?" q is npos, and substr then gives the whole target.
        info.Path = info.Target.substr(0, q);
        if (q != std::string::npos) info.Query = info.Target.substr(q + 1);
        for (const auto& f : req) info.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        Record(info);

        bool keep = req.keep_alive();
        std::string rest;
        // The shared pointer keeps the route alive through the whole answer, even if a test
        // replaces or removes it meanwhile.
        auto route = Lookup(info.Path, &rest);
        bool open = true;
        if (!route) {
          open = co_await Send(*s, HttpReply().WithStatus(404).WithBody("404 page not found\n", "text/plain"), keep);
        } else if (route->Kind == Route::Serve::Fixed) {
          if (auto part = Ranged(route->Reply, info)) open = co_await Send(*s, *part, keep);
          else open = co_await Send(*s, route->Reply, keep);
        } else if (route->Kind == Route::Serve::Handler) {
          HttpReply r;
          try {
            // Called on a server thread without the lock, so a handler may itself use the server's
            // methods. One that blocks occupies that thread; with a single thread it stops every
            // connection.
            r = route->Handler(info);
          } catch (const std::exception& e) {
            // An exception from a handler becomes a 500 with its message as the body, so the test
            // can see the cause and the connection goes on.
            r = HttpReply().WithStatus(500).WithBody(e.what(), "text/plain");
          }
          open = co_await Send(*s, r, keep);
        } else {
          // Only the open range form is passed on, so a file asked for with "bytes=0-99" is sent
          // whole with status 200.
          open = co_await SendFile(*s, route->Dir, rest, route->Reply, keep, WantedRange(info));
        }
        if (!open) break;
      }
    } catch (const std::exception&) {
      // The client went away or sent something that is not HTTP: the connection just ends.
    }
    // Reached after a normal end and after an exception alike. Errors are ignored, since the
    // client may already be gone. The TCP socket is closed directly, without a TLS closing
    // message.
    beast::error_code ec;
    beast::get_lowest_layer(*s).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*s).close(ec);
  }

  // Waits on a timer instead of blocking the thread, so other connections go on; zero or less
  // returns at once.
  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Holds the connection without answering until the client closes it or the server stops.
  template <class Stream>
  asio::awaitable<void> Hold(Stream& s) {
    // What the client still sends is read and dropped, because only a failing read shows that it
    // has closed.
    char c;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(s);
    for (;;) {
      co_await sock.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Builds the status line and headers. Chunked takes precedence over a length, as the two exclude
  // each other; with neither, the body ends when the connection does.
  static std::string Head(const HttpReply& r, std::optional<std::uint64_t> length, bool keep) {
    std::string h = "HTTP/1.1 " + std::to_string(r.Status) + " " + (r.Reason.empty() ? ReasonOf(r.Status) : r.Reason) + "\r\n";
    if (!r.ContentType.empty()) h += "Content-Type: " + r.ContentType + "\r\n";
    if (r.Chunked)
      h += "Transfer-Encoding: chunked\r\n";
    else if (length)
      h += "Content-Length: " + std::to_string(*length) + "\r\n";
    for (const auto& [k, v] : r.Headers) h += k + ": " + v + "\r\n";
    h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    h += "\r\n";
    return h;
  }

  // Writes one piece of a body. In chunked form its size goes before it in hexadecimal, so 26
  // bytes are announced as "1a". The buffers point into this coroutine's frame and the caller's
  // data, both of which stay in place until the write completes.
  template <class Stream>
  asio::awaitable<void> Write(Stream& s, std::string_view data, bool chunked) {
    if (chunked) {
      if (data.empty()) co_return;  // an empty chunk would end the body
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size, n), asio::buffer(data.data(), data.size()),
                                             asio::buffer("\r\n", 2)};
      co_await asio::async_write(s, bufs, asio::use_awaitable);
    } else {
      co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::use_awaitable);
    }
  }

  // Gives false when the connection must close after this reply.
  template <class Stream>
  asio::awaitable<bool> Send(Stream& s, const HttpReply& r, bool keep) {
    co_await Sleep(r.HeaderDelay);
    if (r.Stall == HttpReply::StallPoint::BeforeHeaders) {
      co_await Hold(s);
      co_return false;
    }
    // With a wrong declared length the client can no longer tell where the next reply starts, so
    // the connection has to close. Declaring 100 for a body of 40 bytes thus shows the client a
    // download that breaks off.
    bool lies = r.ContentLength && *r.ContentLength != r.Body.size();
    keep = keep && !r.Close && !lies;
    // A stalled body without a declared length is delimited by the connection's end, so the
    // client keeps waiting for more whatever the body holds.
    bool stalls = r.Stall == HttpReply::StallPoint::AfterHeaders || r.Stall == HttpReply::StallPoint::AfterBytes;
    std::optional<std::uint64_t> length = r.ContentLength;
    if (!length && !stalls) length = r.Body.size();
    // Keep-alive is announced only with a known length, since otherwise the connection's end marks
    // the end of the body.
    co_await asio::async_write(s, asio::buffer(Head(r, length, keep && length)), asio::use_awaitable);
    if (r.Stall == HttpReply::StallPoint::AfterHeaders) {
      co_await Hold(s);
      co_return false;
    }
    std::string_view body = r.Body;
    // A stall after more bytes than the body has comes after the whole body.
    std::size_t limit = r.Stall == HttpReply::StallPoint::AfterBytes ? std::min(r.StallAfter, body.size()) : body.size();
    // Without a chunk size everything goes out in one piece. With size 4 and a limit of 10 the
    // pieces are 4, 4 and 2 bytes, with a pause before the second and the third.
    std::size_t piece = r.ChunkSize ? r.ChunkSize : std::max<std::size_t>(limit, 1);
    for (std::size_t off = 0; off < limit; off += piece) {
      if (off > 0) co_await Sleep(r.ChunkPause);
      co_await Write(s, body.substr(off, std::min(piece, limit - off)), r.Chunked);
    }
    if (r.Stall == HttpReply::StallPoint::AfterBytes) {
      co_await Hold(s);
      co_return false;
    }
    // The zero-size chunk ends the body. A reply that stalls returns earlier and does not send it,
    // so its client keeps waiting.
    if (r.Chunked) co_await asio::async_write(s, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    co_return keep;
  }

  // Sends a file below dir, from the byte in from when given, reading it piece by piece so that
  // large files are not held in memory. Delays, extra headers and closing come from pacing;
  // status, type and length are set here. Gives false when the connection must close.
  template <class Stream>
  asio::awaitable<bool> SendFile(Stream& s, const std::filesystem::path& dir, const std::string& rest,
                                 const HttpReply& pacing, bool keep, std::optional<std::uint64_t> from) {
    // Decoded before the checks, so that "%2e%2e" is seen as ".." and refused. On POSIX systems a
    // rest that starts with a slash is absolute and refused as well, so a prefix should end in a
    // slash.
    std::string rel = PercentDecode(rest);
    std::filesystem::path p = std::filesystem::path(rel);
    bool bad = rel.empty() || p.is_absolute();
    for (const auto& e : p)
      if (e == "." || e == "..") bad = true;
    if (bad) co_return co_await Send(s, HttpReply().WithStatus(403).WithBody("forbidden\n", "text/plain"), keep);
    std::filesystem::path full = dir / p;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec))
      co_return co_await Send(s, HttpReply().WithStatus(404).WithBody("404 page not found\n", "text/plain"), keep);
    std::uint64_t size = std::filesystem::file_size(full, ec);
#ifdef _WIN32
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(_wfopen(full.c_str(), L"rb"), &std::fclose);
#else
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(full.c_str(), "rb"), &std::fclose);
#endif
    // ec still holds the result of file_size, so a size that could not be read ends here too,
    // before size is used.
    if (!f || ec)
      co_return co_await Send(s, HttpReply().WithStatus(500).WithBody("cannot open\n", "text/plain"), keep);

    // Also true for an empty file with any range, which keeps size - 1 in ContentRange from
    // wrapping.
    if (from && *from >= size) {
      co_return co_await Send(
          s, HttpReply().WithStatus(416).WithBody("", "text/plain").Header("Content-Range", "bytes */" + std::to_string(size)), keep);
    }

    co_await Sleep(pacing.HeaderDelay);
    HttpReply head = pacing;
    head.Status = 200;
    head.ContentType = "application/octet-stream";
    // The body is written below without chunk framing, so the header must not announce it.
    head.Chunked = false;
    std::uint64_t length = size;
    if (from) {
      if (std::fseek(f.get(), static_cast<long>(*from), SEEK_SET) != 0)
        co_return co_await Send(s, HttpReply().WithStatus(500).WithBody("cannot seek\n", "text/plain"), keep);
      head.Status = 206;
      head.Headers.emplace_back("Content-Range", ContentRange(*from, size));
      // From byte 400 of 1000 the remaining 600 are announced.
      length = size - *from;
    }
    keep = keep && !pacing.Close;
    co_await asio::async_write(s, asio::buffer(Head(head, length, keep)), asio::use_awaitable);
    // The buffer size is also the pace: one read, one write, then a pause. Without a chunk size it
    // is 256 KiB.
    std::string buf(pacing.ChunkSize ? pacing.ChunkSize : 256 * 1024, '\0');
    bool first = true;
    for (;;) {
      std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
      if (n == 0) break;
      // Pauses only between pieces; HeaderDelay has already covered the wait before the first.
      if (!first) co_await Sleep(pacing.ChunkPause);
      first = false;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
    co_return keep;
  }
};

#if LAUNCHER_TEST_TLS
// Loads the given certificate and key files, or the shared test certificate from memory when
// certFile is empty; keyFile is then ignored. Files that cannot be read or parsed make it throw.
boost::asio::ssl::context MakeServerTlsContext(const std::filesystem::path& certFile,
                                               const std::filesystem::path& keyFile) {
  asio::ssl::context ssl(asio::ssl::context::tls_server);
  if (!certFile.empty()) {
    ssl.use_certificate_chain_file(certFile.string());
    ssl.use_private_key_file(keyFile.string(), asio::ssl::context::pem);
  } else {
    const auto& c = SharedTestCertificate();
    ssl.use_certificate_chain(asio::buffer(c.CertPem));
    ssl.use_private_key(asio::buffer(c.KeyPem), asio::ssl::context::pem);
  }
  return ssl;
}
#endif

HttpServer::HttpServer() : HttpServer(Options{}) {}

// Delegates with default options except for TLS, so the shared test certificate is used.
HttpServer::HttpServer(TlsTag) : HttpServer([] {
  Options o;
  o.Tls = true;
  return o;
}()) {}

// The order matters: TLS is set up and the port is bound before any thread exists, so a failure
// there throws with nothing to join, and clients can connect as soon as the constructor returns.
HttpServer::HttpServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->Opts = opts;
  if (opts.Tls) {
#if LAUNCHER_TEST_TLS
    impl_->Ssl.emplace(MakeServerTlsContext(opts.CertFile, opts.KeyFile));
#else
    throw std::runtime_error(kNoTls);
#endif
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts.Port);
  impl_->Port = Listen(impl_->Acceptor, ep);
  // Queued before the threads start, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->Io, impl_->Accept(), asio::detached);
  for (int i = 0; i < std::max(1, opts.Threads); ++i) impl_->Threads.emplace_back([this] { impl_->Io.run(); });
}

// Stopping makes run() return without finishing pending work, so held or delayed replies do not
// keep the destructor waiting. A handler that is still running is waited for by the join.
HttpServer::~HttpServer() {
  impl_->Io.stop();
  for (auto& t : impl_->Threads) t.join();
  // Destroying the io_context (with impl_) destroys the suspended connections and closes them.
}

std::uint16_t HttpServer::Port() const { return impl_->Port; }

std::string HttpServer::BaseURL() const {
  return std::string(impl_->Opts.Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->Port);
}

std::string HttpServer::URL(std::string_view pathAndQuery) const { return BaseURL() + std::string(pathAndQuery); }

// The file a client should trust to accept this server: the configured certificate, or else the
// shared one, which is created by this call if nothing has needed it yet.
std::filesystem::path HttpServer::CaFile() const {
  if (!kServersHaveTls) return impl_->Opts.CertFile;  // no certificate without TLS
  return impl_->Opts.CertFile.empty() ? SharedTestCertificate().CertFile : impl_->Opts.CertFile;
}

// Replaces whatever answered this exact path, handlers included. A request already being answered
// keeps the old route; the next one gets the new.
void HttpServer::SetReply(const std::string& path, HttpReply reply) {
  std::lock_guard l(impl_->Mu);
  auto r = std::make_shared<Route>();
  r->Reply = std::move(reply);
  impl_->Exact[path] = std::move(r);
}

// Takes no lock itself, as SetReply does so and the mutex is not recursive; the same holds for
// SetStatus and SetRedirect.
void HttpServer::SetBody(const std::string& path, std::string body, std::string contentType) {
  SetReply(path, HttpReply().WithBody(std::move(body), std::move(contentType)));
}

void HttpServer::SetStatus(const std::string& path, int status, std::string reason, std::string body) {
  SetReply(path, HttpReply().WithStatus(status, std::move(reason)).WithBody(std::move(body), "text/plain"));
}

void HttpServer::SetRedirect(const std::string& path, std::string location, int status) {
  SetReply(path, HttpReply().WithStatus(status).WithBody("", "text/plain").Header("Location", std::move(location)));
}

// Shares the table of exact paths with SetReply, so the last call for a path decides.
void HttpServer::SetHandler(const std::string& path, HttpHandler handler) {
  std::lock_guard l(impl_->Mu);
  auto r = std::make_shared<Route>();
  r->Kind = Route::Serve::Handler;
  r->Handler = std::move(handler);
  impl_->Exact[path] = std::move(r);
}

// An earlier folder under the same prefix is dropped and the new one added under a single lock, so
// no request finds the prefix missing in between.
void HttpServer::ServeDir(const std::string& prefix, std::filesystem::path dir, HttpReply pacing) {
  std::lock_guard l(impl_->Mu);
  std::erase_if(impl_->Prefixes, [&](const auto& p) { return p.first == prefix; });
  auto r = std::make_shared<Route>();
  r->Kind = Route::Serve::Dir;
  r->Reply = std::move(pacing);
  r->Dir = std::move(dir);
  impl_->Prefixes.emplace_back(prefix, std::move(r));
}

// When on, a request with a Range header gets the full reply with status 200, as from a server
// without range support.
void HttpServer::IgnoreRanges(bool ignore) {
  std::lock_guard l(impl_->Mu);
  impl_->IgnoreRanges = ignore;
}

// Drops the exact route and the folder route of that name. Paths below a removed prefix may then
// fall to a shorter prefix, or else get a 404.
void HttpServer::Remove(const std::string& path) {
  std::lock_guard l(impl_->Mu);
  impl_->Exact.erase(path);
  std::erase_if(impl_->Prefixes, [&](const auto& p) { return p.first == path; });
}

// A copy, so the caller can go through it while further requests arrive.
std::vector<HttpRequestInfo> HttpServer::Requests() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Log;
}

// Compares the path without its query, so "/a?x=1" counts for "/a".
int HttpServer::Count(std::string_view path) const {
  std::lock_guard l(impl_->Mu);
  int n = 0;
  for (const auto& r : impl_->Log)
    if (r.Path == path) ++n;
  return n;
}

// Waits until the log holds at least n requests for path, and gives false on timeout. Requests
// from before the call count too, so a test that waits for new ones clears the log first or raises
// n.
bool HttpServer::WaitForCount(std::string_view path, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->Mu);
  return impl_->Cv.wait_for(l, timeout, [&] {
    int c = 0;
    for (const auto& r : impl_->Log)
      if (r.Path == path) ++c;
    return c >= n;
  });
}

// Resets what Count and WaitForCount see; the number of connections is kept.
void HttpServer::ClearLog() {
  std::lock_guard l(impl_->Mu);
  impl_->Log.clear();
}

// Connections accepted since the start, not those open now. Fewer connections than requests shows
// that the client reused them.
int HttpServer::Connections() const {
  std::lock_guard l(impl_->Mu);
  return impl_->Connections;
}

}  // namespace testing_support
