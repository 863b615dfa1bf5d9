// A loopback HTTP and HTTPS server for tests (Boost.Beast over Asio, 127.0.0.1, a port chosen by
// the system), running on its own threads from construction to destruction.
//
//   testing_support::HttpServer srv;                       // plain HTTP
//   srv.SetBody("/manifest", R"({"version":"1"})", "application/json");
//   srv.SetStatus("/gone", 404);                           // "HTTP/1.1 404 Not Found"
//   srv.SetRedirect("/old", "/manifest");                  // 302 with Location
//   srv.ServeDir("/files/", dir);                          // /files/a/b.bin from dir/a/b.bin
//   srv.SetHandler("/echo", [](const HttpRequestInfo& r) { return HttpReply().WithBody(r.query); });
//   srv.SetReply("/slow", HttpReply().WithBody(big).Paced(1024, 50ms));          // paced body
//   srv.SetReply("/hang", HttpReply().Stalled(HttpReply::StallPoint::AfterHeaders));
//   srv.IgnoreRanges(true);                                // answer "Range: bytes=N-" with 200
//   client->Get(ctx, srv.URL("/manifest"), handlers);
//   EXPECT_EQ(srv.Count("/manifest"), 1);
//
//   testing_support::HttpServer tls(HttpServer::kTls);    // HTTPS with SharedTestCertificate()
//   auto client = platform::NewHttpClient(tls.CaFile().string());
//
// Routes match the request path exactly (the target without its query, not percent-decoded);
// a later registration for the same path replaces the earlier one; an unknown path gets
// "404 Not Found". A 200 body set with SetReply/SetBody (without faults) and a file of ServeDir
// honour "Range: bytes=N-": 206 with the rest and its Content-Range, or 416 when N is at or past
// the end; other range forms get the whole body. Handlers run on a server thread and should return promptly. Stalled replies
// hold their connection until the client goes away or the server is destroyed; the destructor
// stops everything and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The servers speak TLS through OpenSSL, which the MinGW build does not have: there they serve
// plain HTTP and WebSocket only, and asking for TLS throws std::runtime_error(kNoTls).
#ifndef LAUNCHER_TEST_TLS
#ifdef _WIN32
#define LAUNCHER_TEST_TLS 0
#else
#define LAUNCHER_TEST_TLS 1
#endif
#endif

namespace testing_support {

inline constexpr bool kServersHaveTls = LAUNCHER_TEST_TLS != 0;
// Why a TLS test is skipped where kServersHaveTls is false.
inline constexpr const char* kNoTls = "no TLS test servers in this build: OpenSSL is not available for MinGW here";

// A self-signed certificate (EC P-256, SHA-256, valid from an hour ago for a week) naming
// "127.0.0.1" and "localhost" in its subjectAltName, usable as its own trust anchor.
struct TestCertificate {
  std::string CertPem;
  std::string KeyPem;
  std::filesystem::path CertFile;  // the certificate as PEM: the file a client trusts
  std::filesystem::path KeyFile;   // the private key as PEM
};
// Makes a new certificate and writes both PEM files into dir.
TestCertificate MakeTestCertificate(const std::filesystem::path& dir);
// One certificate per test process, made on first use in a temporary directory that is removed
// when the process exits. HTTPS servers of this fixture present it.
const TestCertificate& SharedTestCertificate();

struct HttpRequestInfo {
  std::string Method;
  std::string Target;  // as received: path and query
  std::string Path;    // the target before "?"
  std::string Query;   // the target after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> Headers;
  // The first header of that name (letters in any case); empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpReply {
  int Status = 200;
  std::string Reason;  // empty: the usual phrase of the status ("Not Found")
  std::string ContentType = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers
  std::string Body;

  // Pacing.
  std::chrono::milliseconds HeaderDelay{0};  // wait before sending anything
  std::size_t ChunkSize = 0;                 // send the body in pieces of this size (0: whole)
  std::chrono::milliseconds ChunkPause{0};   // pause before each piece after the first

  // Faults. A stalled reply sends nothing more and keeps the connection open; unless
  // contentLength is set it declares no length, so even an empty body leaves the client waiting.
  enum class StallPoint {
    None,
    BeforeHeaders,  // the request is read, nothing is ever answered
    AfterHeaders,   // the status line and headers, then nothing
    AfterBytes,     // headers and the first stallAfter bytes of the body, then nothing
  };
  StallPoint Stall = StallPoint::None;
  std::size_t StallAfter = 0;
  // Declared Content-Length when it should differ from the body (a longer one makes a truncated
  // body: the connection is closed after the bytes that exist).
  std::optional<std::uint64_t> ContentLength;
  bool Chunked = false;  // Transfer-Encoding: chunked (the pieces become chunks)
  bool Close = false;    // close the connection after this reply

  // Chainable setters, for callers that prefer them to designated initialisers (which GCC 12
  // warns about under -Wextra when members are left out).
  HttpReply& WithStatus(int s, std::string r = {}) { Status = s; Reason = std::move(r); return *this; }
  HttpReply& WithBody(std::string b, std::string type = "application/octet-stream") {
    Body = std::move(b);
    ContentType = std::move(type);
    return *this;
  }
  HttpReply& Header(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  HttpReply& Delay(std::chrono::milliseconds d) { HeaderDelay = d; return *this; }
  HttpReply& Paced(std::size_t size, std::chrono::milliseconds pause) {
    ChunkSize = size;
    ChunkPause = pause;
    return *this;
  }
  HttpReply& Stalled(StallPoint s, std::size_t afterBytes = 0) {
    Stall = s;
    StallAfter = afterBytes;
    return *this;
  }
  HttpReply& DeclaredLength(std::uint64_t n) { ContentLength = n; return *this; }
  HttpReply& ChunkedEncoding() { Chunked = true; return *this; }
  HttpReply& Closing() { Close = true; return *this; }
};

using HttpHandler = std::function<HttpReply(const HttpRequestInfo&)>;

class HttpServer {
 public:
  struct Options {
    bool Tls = false;
    int Threads = 4;
    // 0: a port chosen by the system.
    std::uint16_t Port = 0;
    // PEM files of the certificate chain and key to present; empty: SharedTestCertificate().
    std::filesystem::path CertFile{}, KeyFile{};
  };
  HttpServer();
  explicit HttpServer(Options opts);
  // HttpServer srv(HttpServer::kTls): HTTPS with the default options otherwise.
  static constexpr struct TlsTag {} kTls{};
  explicit HttpServer(TlsTag);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string BaseURL() const;
  // BaseURL() followed by pathAndQuery ("/files/a.bin?x=1").
  std::string URL(std::string_view pathAndQuery) const;
  // The PEM file a client must trust to reach the HTTPS server (empty without TLS servers).
  std::filesystem::path CaFile() const;

  // Routes.
  void SetReply(const std::string& path, HttpReply reply);
  void SetBody(const std::string& path, std::string body, std::string contentType = "application/octet-stream");
  void SetStatus(const std::string& path, int status, std::string reason = {}, std::string body = {});
  void SetRedirect(const std::string& path, std::string location, int status = 302);
  void SetHandler(const std::string& path, HttpHandler handler);
  // Serves every path that starts with prefix from the files under dir (the rest of the path
  // percent-decoded; "." and ".." elements refused with 403, a missing file 404). Files are
  // streamed from disk, so size does not matter. pacing supplies chunkSize/chunkPause/headerDelay.
  void ServeDir(const std::string& prefix, std::filesystem::path dir, HttpReply pacing = {});
  void Remove(const std::string& path);
  // true: every range request gets the whole body with 200, as from a server without ranges.
  void IgnoreRanges(bool ignore);

  // Request log.
  std::vector<HttpRequestInfo> Requests() const;
  int Count(std::string_view path) const;
  // Waits until Count(path) >= n; false after the timeout.
  bool WaitForCount(std::string_view path, int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void ClearLog();
  // TCP connections accepted so far (shows whether a client kept its connection alive).
  int Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
