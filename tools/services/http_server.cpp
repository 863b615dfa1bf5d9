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

TestCertificate MakeTestCertificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("certificate allocation");
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("launcher tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExt(cert, NID_ext_key_usage, "serverAuth");
  AddExt(cert, NID_subject_key_identifier, "hash");
  AddExt(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing");

  TestCertificate out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  out.certPem = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = BioText(kb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);

  std::filesystem::create_directories(dir);
  out.certFile = dir / "test-cert.pem";
  out.keyFile = dir / "test-key.pem";
  WriteText(out.certFile, out.certPem);
  WriteText(out.keyFile, out.keyPem);
  return out;
}

namespace {

struct SharedCert {
  std::filesystem::path dir;
  TestCertificate cert;
  SharedCert() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("launcher-test-cert-" + std::to_string(rd()));
    cert = MakeTestCertificate(dir);
  }
  ~SharedCert() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const TestCertificate& SharedTestCertificate() {
  static SharedCert c;
  return c.cert;
}
#else
TestCertificate MakeTestCertificate(const std::filesystem::path&) { throw std::runtime_error(kNoTls); }
const TestCertificate& SharedTestCertificate() { throw std::runtime_error(kNoTls); }
#endif

// ---------------------------------------------------------------------------------------------
// Requests

std::string HttpRequestInfo::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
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
  v = v.substr(6, v.size() - 7);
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
  if (!a || !b || *b < *a) return std::nullopt;
  return std::pair{*a, *b};
}

std::string ContentRange(std::uint64_t from, std::uint64_t size) {
  return "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

struct Route {
  enum Kind { Fixed, Handler, Dir } kind = Fixed;
  HttpReply reply;  // Fixed; for Dir the pacing
  HttpHandler handler;
  std::filesystem::path dir;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

struct HttpServer::Impl {
  Options opts;
#if LAUNCHER_TEST_TLS
  // Declared before the io_context so that it outlives the connections destroyed with it.
  std::optional<asio::ssl::context> ssl;
#endif
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  mutable std::mutex mu;  // guards the fields below
  mutable std::condition_variable cv;
  // Shared and immutable, so that answering never copies a body (some are many megabytes).
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> exact;
  std::vector<std::pair<std::string, std::shared_ptr<const Route>>> prefixes;
  std::vector<HttpRequestInfo> log;
  int connections = 0;
  bool ignoreRanges = false;

  // The range a request asks for, unless ranges are switched off.
  std::optional<std::uint64_t> WantedRange(const HttpRequestInfo& info) {
    {
      std::lock_guard l(mu);
      if (ignoreRanges) return std::nullopt;
    }
    return RangeFrom(info.Header("Range"));
  }

  // A plain 200 reply narrowed to the part a range request asks for.
  std::optional<HttpReply> Ranged(const HttpReply& r, const HttpRequestInfo& info) {
    if (r.status != 200 || r.stall != HttpReply::Stall::None || r.contentLength || r.chunked) return std::nullopt;
    const std::uint64_t size = r.body.size();
    if (auto closed = RangeClosed(info.Header("Range"))) {
      {
        std::lock_guard l(mu);
        if (ignoreRanges) return std::nullopt;
      }
      auto [first, last] = *closed;
      if (first >= size)
        return HttpReply().Status(416).Body("", "text/plain").Header("Content-Range", "bytes */" + std::to_string(size));
      last = std::min(last, size - 1);
      HttpReply out = r;
      out.status = 206;
      out.reason.clear();
      out.body = r.body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
      out.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(size));
      return out;
    }
    auto from = WantedRange(info);
    if (!from) return std::nullopt;
    if (*from >= size) {
      HttpReply out = HttpReply().Status(416).Body("", "text/plain").Header("Content-Range", "bytes */" + std::to_string(size));
      return out;
    }
    HttpReply out = r;
    out.status = 206;
    out.reason.clear();
    out.body = r.body.substr(static_cast<std::size_t>(*from));
    out.headers.emplace_back("Content-Range", ContentRange(*from, size));
    return out;
  }

  // Finds what answers a path; the shared route outlives a replacement made while answering.
  std::shared_ptr<const Route> Lookup(const std::string& path, std::string* rest) {
    std::lock_guard l(mu);
    if (auto it = exact.find(path); it != exact.end()) return it->second;
    const std::pair<std::string, std::shared_ptr<const Route>>* best = nullptr;
    for (const auto& p : prefixes)
      if (path.starts_with(p.first) && (!best || p.first.size() > best->first.size())) best = &p;
    if (!best) return nullptr;
    *rest = path.substr(best->first.size());
    return best->second;
  }

  void Record(HttpRequestInfo info) {
    std::lock_guard l(mu);
    log.push_back(std::move(info));
    cv.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      {
        std::lock_guard l(mu);
        ++connections;
      }
      sock.set_option(tcp::no_delay(true));
      auto ex = sock.get_executor();
#if LAUNCHER_TEST_TLS
      if (ssl) {
        auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *ssl);
        asio::co_spawn(ex, ServeTls(s), asio::detached);
        continue;
      }
#endif
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      asio::co_spawn(ex, Serve(s), asio::detached);
    }
  }

#if LAUNCHER_TEST_TLS
  asio::awaitable<void> ServeTls(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    try {
      co_await s->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // a client that refuses the certificate ends here
    }
    co_await Serve(s);
  }
#endif

  template <class Stream>
  asio::awaitable<void> Serve(std::shared_ptr<Stream> s) {
    try {
      beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(*s, buf, req, asio::use_awaitable);
        HttpRequestInfo info;
        info.method = std::string(req.method_string());
        info.target = std::string(req.target());
        auto q = info.target.find('?');
        info.path = info.target.substr(0, q);
        if (q != std::string::npos) info.query = info.target.substr(q + 1);
        for (const auto& f : req) info.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        Record(info);

        bool keep = req.keep_alive();
        std::string rest;
        auto route = Lookup(info.path, &rest);
        bool open = true;
        if (!route) {
          open = co_await Send(*s, HttpReply().Status(404).Body("404 page not found\n", "text/plain"), keep);
        } else if (route->kind == Route::Fixed) {
          if (auto part = Ranged(route->reply, info)) open = co_await Send(*s, *part, keep);
          else open = co_await Send(*s, route->reply, keep);
        } else if (route->kind == Route::Handler) {
          HttpReply r;
          try {
            r = route->handler(info);
          } catch (const std::exception& e) {
            r = HttpReply().Status(500).Body(e.what(), "text/plain");
          }
          open = co_await Send(*s, r, keep);
        } else {
          open = co_await SendFile(*s, route->dir, rest, route->reply, keep, WantedRange(info));
        }
        if (!open) break;
      }
    } catch (const std::exception&) {
      // The client went away or sent something that is not HTTP: the connection just ends.
    }
    beast::error_code ec;
    beast::get_lowest_layer(*s).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*s).close(ec);
  }

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Holds the connection without answering until the client closes it or the server stops.
  template <class Stream>
  asio::awaitable<void> Hold(Stream& s) {
    char c;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(s);
    for (;;) {
      co_await sock.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  static std::string Head(const HttpReply& r, std::optional<std::uint64_t> length, bool keep) {
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? ReasonOf(r.status) : r.reason) + "\r\n";
    if (!r.contentType.empty()) h += "Content-Type: " + r.contentType + "\r\n";
    if (r.chunked)
      h += "Transfer-Encoding: chunked\r\n";
    else if (length)
      h += "Content-Length: " + std::to_string(*length) + "\r\n";
    for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
    h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    h += "\r\n";
    return h;
  }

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
    co_await Sleep(r.headerDelay);
    if (r.stall == HttpReply::Stall::BeforeHeaders) {
      co_await Hold(s);
      co_return false;
    }
    bool lies = r.contentLength && *r.contentLength != r.body.size();
    keep = keep && !r.close && !lies;
    // A stalled body without a declared length is delimited by the connection's end, so the
    // client keeps waiting for more whatever the body holds.
    bool stalls = r.stall == HttpReply::Stall::AfterHeaders || r.stall == HttpReply::Stall::AfterBytes;
    std::optional<std::uint64_t> length = r.contentLength;
    if (!length && !stalls) length = r.body.size();
    co_await asio::async_write(s, asio::buffer(Head(r, length, keep && length)), asio::use_awaitable);
    if (r.stall == HttpReply::Stall::AfterHeaders) {
      co_await Hold(s);
      co_return false;
    }
    std::string_view body = r.body;
    std::size_t limit = r.stall == HttpReply::Stall::AfterBytes ? std::min(r.stallAfter, body.size()) : body.size();
    std::size_t piece = r.chunkSize ? r.chunkSize : std::max<std::size_t>(limit, 1);
    for (std::size_t off = 0; off < limit; off += piece) {
      if (off > 0) co_await Sleep(r.chunkPause);
      co_await Write(s, body.substr(off, std::min(piece, limit - off)), r.chunked);
    }
    if (r.stall == HttpReply::Stall::AfterBytes) {
      co_await Hold(s);
      co_return false;
    }
    if (r.chunked) co_await asio::async_write(s, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    co_return keep;
  }

  template <class Stream>
  asio::awaitable<bool> SendFile(Stream& s, const std::filesystem::path& dir, const std::string& rest,
                                 const HttpReply& pacing, bool keep, std::optional<std::uint64_t> from) {
    std::string rel = PercentDecode(rest);
    std::filesystem::path p = std::filesystem::path(rel);
    bool bad = rel.empty() || p.is_absolute();
    for (const auto& e : p)
      if (e == "." || e == "..") bad = true;
    if (bad) co_return co_await Send(s, HttpReply().Status(403).Body("forbidden\n", "text/plain"), keep);
    std::filesystem::path full = dir / p;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec))
      co_return co_await Send(s, HttpReply().Status(404).Body("404 page not found\n", "text/plain"), keep);
    std::uint64_t size = std::filesystem::file_size(full, ec);
#ifdef _WIN32
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(_wfopen(full.c_str(), L"rb"), &std::fclose);
#else
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(full.c_str(), "rb"), &std::fclose);
#endif
    if (!f || ec)
      co_return co_await Send(s, HttpReply().Status(500).Body("cannot open\n", "text/plain"), keep);

    if (from && *from >= size) {
      co_return co_await Send(
          s, HttpReply().Status(416).Body("", "text/plain").Header("Content-Range", "bytes */" + std::to_string(size)), keep);
    }

    co_await Sleep(pacing.headerDelay);
    HttpReply head = pacing;
    head.status = 200;
    head.contentType = "application/octet-stream";
    head.chunked = false;
    std::uint64_t length = size;
    if (from) {
      if (std::fseek(f.get(), static_cast<long>(*from), SEEK_SET) != 0)
        co_return co_await Send(s, HttpReply().Status(500).Body("cannot seek\n", "text/plain"), keep);
      head.status = 206;
      head.headers.emplace_back("Content-Range", ContentRange(*from, size));
      length = size - *from;
    }
    keep = keep && !pacing.close;
    co_await asio::async_write(s, asio::buffer(Head(head, length, keep)), asio::use_awaitable);
    std::string buf(pacing.chunkSize ? pacing.chunkSize : 256 * 1024, '\0');
    bool first = true;
    for (;;) {
      std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
      if (n == 0) break;
      if (!first) co_await Sleep(pacing.chunkPause);
      first = false;
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
    co_return keep;
  }
};

#if LAUNCHER_TEST_TLS
boost::asio::ssl::context MakeServerTlsContext(const std::filesystem::path& certFile,
                                               const std::filesystem::path& keyFile) {
  asio::ssl::context ssl(asio::ssl::context::tls_server);
  if (!certFile.empty()) {
    ssl.use_certificate_chain_file(certFile.string());
    ssl.use_private_key_file(keyFile.string(), asio::ssl::context::pem);
  } else {
    const auto& c = SharedTestCertificate();
    ssl.use_certificate_chain(asio::buffer(c.certPem));
    ssl.use_private_key(asio::buffer(c.keyPem), asio::ssl::context::pem);
  }
  return ssl;
}
#endif

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(TlsTag) : HttpServer([] {
  Options o;
  o.tls = true;
  return o;
}()) {}

HttpServer::HttpServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  if (opts.tls) {
#if LAUNCHER_TEST_TLS
    impl_->ssl.emplace(MakeServerTlsContext(opts.certFile, opts.keyFile));
#else
    throw std::runtime_error(kNoTls);
#endif
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opts.port);
  impl_->port = Listen(impl_->acceptor, ep);
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  for (int i = 0; i < std::max(1, opts.threads); ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  // Destroying the io_context (with impl_) destroys the suspended connections and closes them.
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::BaseURL() const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpServer::URL(std::string_view pathAndQuery) const { return BaseURL() + std::string(pathAndQuery); }

std::filesystem::path HttpServer::CaFile() const {
  if (!kServersHaveTls) return impl_->opts.certFile;  // no certificate without TLS
  return impl_->opts.certFile.empty() ? SharedTestCertificate().certFile : impl_->opts.certFile;
}

void HttpServer::SetReply(const std::string& path, HttpReply reply) {
  std::lock_guard l(impl_->mu);
  auto r = std::make_shared<Route>();
  r->reply = std::move(reply);
  impl_->exact[path] = std::move(r);
}

void HttpServer::SetBody(const std::string& path, std::string body, std::string contentType) {
  SetReply(path, HttpReply().Body(std::move(body), std::move(contentType)));
}

void HttpServer::SetStatus(const std::string& path, int status, std::string reason, std::string body) {
  SetReply(path, HttpReply().Status(status, std::move(reason)).Body(std::move(body), "text/plain"));
}

void HttpServer::SetRedirect(const std::string& path, std::string location, int status) {
  SetReply(path, HttpReply().Status(status).Body("", "text/plain").Header("Location", std::move(location)));
}

void HttpServer::SetHandler(const std::string& path, HttpHandler handler) {
  std::lock_guard l(impl_->mu);
  auto r = std::make_shared<Route>();
  r->kind = Route::Handler;
  r->handler = std::move(handler);
  impl_->exact[path] = std::move(r);
}

void HttpServer::ServeDir(const std::string& prefix, std::filesystem::path dir, HttpReply pacing) {
  std::lock_guard l(impl_->mu);
  std::erase_if(impl_->prefixes, [&](const auto& p) { return p.first == prefix; });
  auto r = std::make_shared<Route>();
  r->kind = Route::Dir;
  r->reply = std::move(pacing);
  r->dir = std::move(dir);
  impl_->prefixes.emplace_back(prefix, std::move(r));
}

void HttpServer::IgnoreRanges(bool ignore) {
  std::lock_guard l(impl_->mu);
  impl_->ignoreRanges = ignore;
}

void HttpServer::Remove(const std::string& path) {
  std::lock_guard l(impl_->mu);
  impl_->exact.erase(path);
  std::erase_if(impl_->prefixes, [&](const auto& p) { return p.first == path; });
}

std::vector<HttpRequestInfo> HttpServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->log;
}

int HttpServer::Count(std::string_view path) const {
  std::lock_guard l(impl_->mu);
  int n = 0;
  for (const auto& r : impl_->log)
    if (r.path == path) ++n;
  return n;
}

bool HttpServer::WaitForCount(std::string_view path, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] {
    int c = 0;
    for (const auto& r : impl_->log)
      if (r.path == path) ++c;
    return c >= n;
  });
}

void HttpServer::ClearLog() {
  std::lock_guard l(impl_->mu);
  impl_->log.clear();
}

int HttpServer::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->connections;
}

}  // namespace testing_support
