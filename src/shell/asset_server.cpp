/*
 * Serves one page at "/" and its files under "/assets/" over loopback HTTP. StartAssetServer opens
 * the listening socket, queues the first accept and hands the Server to a detached thread. Each
 * accepted socket gets a Session that alternates between reading a request and writing what
 * Respond builds, until an error or a request without keep-alive ends it. All handlers run on that
 * one thread, so sessions read the shared AssetSet without locks.
 */
#include "shell/asset_server.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "core/format.h"
#include "core/log.h"

namespace shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kAssetsPrefix = "/assets/";
constexpr std::string_view kNotFound = "404 page not found\n";
// A page never posts anything; a larger request body just ends the connection.
constexpr std::uint64_t kBodyLimit = 1 << 20;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const EmbeddedFile* FindAsset(std::span<const EmbeddedFile> assets, std::string_view name) {
  // The binary search relies on the assets being sorted by name. It yields the first name not less
  // than the wanted one, which may be a different file: "b.png" among "a.png" and "c.png" lands on
  // "c.png", hence the equality check.
  auto it = std::lower_bound(assets.begin(), assets.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.Name < n; });
  if (it == assets.end() || it->Name != name) return nullptr;
  return &*it;
}

// The request's path, percent-decoded; the query plays no part. Nothing for a target that does not
// parse.
std::optional<std::string> RequestPath(std::string_view target) {
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) return std::nullopt;
  return std::string(u->path());
}

http::message_generator Respond(const AssetSet& set, const http::request<http::string_body>& req) {
  // Starts out as the 404 answer; an unparsable target, an unknown path and a missing asset all
  // fall through with it unchanged.
  std::string_view body = kNotFound;
  std::string_view type = "text/plain; charset=utf-8";
  http::status status = http::status::not_found;
  bool page = false;

  if (auto path = RequestPath(req.target())) {
    if (*path == "/") {
      body = set.Page;
      type = "text/html; charset=utf-8";
      status = http::status::ok;
      page = true;
    } else if (path->starts_with(kAssetsPrefix)) {
      // The prefix is cut off to match the stored names: "/assets/bg.jpg" looks up "bg.jpg".
      if (const EmbeddedFile* f = FindAsset(set.Assets, std::string_view(*path).substr(kAssetsPrefix.size()))) {
        body = f->Data;
        type = AssetContentType(f->Name);
        status = http::status::ok;
      }
    }
  }

  auto fill = [&](auto& res) {
    res.set(http::field::content_type, type);
    if (page) res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
  };
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{status, req.version()};
    fill(res);
    // HEAD must announce the length a GET would have, which the empty body cannot supply.
    res.content_length(body.size());
    return res;
  }
  http::response<http::span_body<const char>> res{status, req.version()};
  fill(res);
  // The span points into the embedded data without copying, so that data must stay alive until the
  // write has finished.
  res.body() = boost::beast::span<const char>(body.data(), body.size());
  res.prepare_payload();
  return res;
}

// Owned only by its pending operation: each handler captures a shared_ptr to the session, and once
// no further read or write is started the last one frees it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, const AssetSet& set) : sock_(std::move(sock)), set_(set) {}

  void Read() {
    // A parser handles a single message, so each request needs a new one. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(sock_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    // Also the normal end, when the client closes the connection between requests.
    if (ec) return Close();
    auto req = parser_->release();
    // Read now because req is gone by the time the write completes.
    bool keep = req.keep_alive();
    beast::async_write(sock_, Respond(set_, req),
                       [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
                         if (ec || !keep) return self->Close();
                         self->Read();
                       });
  }

  void Close() {
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    sock_.close(ignored);
  }

  tcp::socket sock_;
  const AssetSet& set_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Lives for the rest of the process: the server is never stopped.
struct Server {
  // Declared before Acceptor, which is constructed from it. The hint 1 states that a single thread
  // runs it.
  asio::io_context Ioc{1};
  tcp::acceptor Acceptor{Ioc};
  AssetSet Set;

  void Accept() {
    Acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: keep serving the connections that work.
        core::Logf("[assets] accept failed: %s", ec.message());
      } else {
        std::make_shared<Session>(std::move(sock), Set)->Read();
      }
      // Queued again after a failure too; a pending accept is also what keeps run() from returning
      // when no connection is open.
      Accept();
    });
  }

  void Serve() {
    // An exception from a handler leaves run(), which may be called again to carry on with the
    // remaining work.
    for (;;) {
      try {
        Ioc.run();
        return;
      } catch (const std::exception& e) {
        core::Logf("[assets] serving failed: %s", e.what());
      }
    }
  }
};

}  // namespace

std::string_view AssetContentType(std::string_view name) {
  if (EndsWith(name, ".png")) return "image/png";
  if (EndsWith(name, ".jpg")) return "image/jpeg";
  if (EndsWith(name, ".svg")) return "image/svg+xml";
  if (EndsWith(name, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

core::Result<std::string> StartAssetServer() { return StartAssetServer(AssetSet{EmbeddedPage(), EmbeddedAssets()}); }

core::Result<std::string> StartAssetServer(AssetSet set) {
  auto srv = std::make_unique<Server>();
  srv->Set = set;
  const tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), 0);
  beast::error_code ec;
  // Reads ec by reference, so it reports the error of the step that has just failed.
  auto fail = [&](std::string_view op) {
    return core::Failf("listen loopback: %s 127.0.0.1:0: %s", op, ec.message());
  };
  if (srv->Acceptor.open(want.protocol(), ec); ec) return fail("socket");
  if (srv->Acceptor.bind(want, ec); ec) return fail("bind");
  if (srv->Acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  // Binding to port 0 lets the system choose, so the real port is known only from the bound
  // socket.
  const auto port = srv->Acceptor.local_endpoint(ec).port();
  if (ec) return fail("address of");

  // Must come before the thread starts: run() returns at once when there is no work.
  srv->Accept();
  // Ownership is given up only after every failing step, so earlier returns still free the server.
  // From here it is never deleted, because sessions hold a reference to its Set.
  Server* s = srv.release();
  std::thread([s] { s->Serve(); }).detach();
  return core::Sprintf("http://127.0.0.1:%d/", port);
}

}  // namespace shell
