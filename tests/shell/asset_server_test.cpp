// The asset server against a real HTTP client over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "shell/asset_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

const fs::path kPageDir = PAGE_DIR;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Reply {
  int status = 0;
  std::string contentType, cacheControl, body;
  std::uint64_t contentLength = 0;
};

// One request on a connection of its own.
Reply Request(const std::string& baseURL, http::verb method, const std::string& target, std::string body = {}) {
  auto u = boost::urls::parse_uri(baseURL).value();
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address(u.host()), static_cast<unsigned short>(u.port_number())));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, u.host());
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  p.skip(method == http::verb::head);
  http::read(sock, buf, p);
  auto res = p.release();
  Reply r;
  r.status = res.result_int();
  r.contentType = std::string(res[http::field::content_type]);
  r.cacheControl = std::string(res[http::field::cache_control]);
  r.contentLength = std::stoull(std::string(res[http::field::content_length]));
  r.body = std::move(res.body());
  return r;
}

class AssetServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto u = shell::startAssetServer();
    ASSERT_TRUE(u) << u.error().text();
    url_ = *u;
  }
  static std::string url_;
};
std::string AssetServer::url_;

TEST_F(AssetServer, URLIsLoopbackWithSystemPort) {
  auto u = boost::urls::parse_uri(url_);
  ASSERT_TRUE(u) << url_;
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->host(), "127.0.0.1");
  EXPECT_GT(u->port_number(), 0);
  EXPECT_EQ(u->path(), "/");
  EXPECT_EQ(url_, "http://127.0.0.1:" + std::to_string(u->port_number()) + "/");
}

// The page as served: index.html with its style sheet and script put inline where it links them.
std::string ServedPage() {
  std::string page = Slurp(kPageDir / "index.html");
  auto put = [&](const std::string& link, const std::string& inlined) {
    auto at = page.find(link);
    if (at == std::string::npos) return;
    page.replace(at, link.size(), inlined);
  };
  put("<link rel=\"stylesheet\" href=\"page.css\">", "<style>\n" + Slurp(kPageDir / "page.css") + "</style>");
  put("<script src=\"page.js\"></script>", "<script>\n" + Slurp(kPageDir / "page.js") + "</script>");
  return page;
}

TEST_F(AssetServer, ResponsesTable) {
  const std::string page = ServedPage();
  ASSERT_FALSE(page.empty());
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  const std::string notFound = "404 page not found\n";
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string type;
    std::string body;  // expected body
    bool noStore;
  } cases[] = {
      {http::verb::get, "/", 200, html, page, true},
      {http::verb::get, "/?lang=en&x=1", 200, html, page, true},
      {http::verb::post, "/", 200, html, page, true},
      {http::verb::put, "/?q", 200, html, page, true},
      {http::verb::get, "/assets/favicon.svg", 200, "image/svg+xml", Slurp(kPageDir / "assets/favicon.svg"), false},
      {http::verb::get, "/assets/bg.jpg", 200, "image/jpeg", Slurp(kPageDir / "assets/bg.jpg"), false},
      {http::verb::get, "/assets/bg.jpg?v=2", 200, "image/jpeg", Slurp(kPageDir / "assets/bg.jpg"), false},
      {http::verb::get, "/assets/favicon.svg", 200, "image/svg+xml", Slurp(kPageDir / "assets/favicon.svg"), false},
      {http::verb::get, "/assets/fonts/inter-latin-400-normal.woff2", 200, "font/woff2",
       Slurp(kPageDir / "assets/fonts/inter-latin-400-normal.woff2"), false},
      {http::verb::get, "/assets/fonts/OFL.txt", 200, "application/octet-stream",
       Slurp(kPageDir / "assets/fonts/OFL.txt"), false},
      // percent-encoded names are the same names
      {http::verb::get, "/assets/bg%2Ejpg", 200, "image/jpeg", Slurp(kPageDir / "assets/bg.jpg"), false},
      {http::verb::get, "/index.html", 404, text, notFound, false},
      {http::verb::get, "/assets/missing.png", 404, text, notFound, false},
      {http::verb::get, "/assets/", 404, text, notFound, false},
      {http::verb::get, "/assets", 404, text, notFound, false},
      {http::verb::get, "/assets/fonts", 404, text, notFound, false},
      {http::verb::get, "/assets/BG.PNG", 404, text, notFound, false},
      {http::verb::get, "/assets/../index.html", 404, text, notFound, false},
      {http::verb::get, "/assets/fonts/../bg.jpg", 404, text, notFound, false},
      {http::verb::get, "/assets/%2e%2e/index.html", 404, text, notFound, false},
      {http::verb::get, "/assets//bg.jpg", 404, text, notFound, false},
      {http::verb::get, "//", 404, text, notFound, false},
      {http::verb::get, "/favicon.ico", 404, text, notFound, false},
      {http::verb::get, "/%zz", 404, text, notFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    Reply r = Request(url_, c.method, c.target, c.method == http::verb::post ? "a=1" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, c.type);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
    EXPECT_EQ(r.cacheControl, c.noStore ? "no-store" : "");
  }
}

TEST_F(AssetServer, HeadGivesHeadersWithoutBody) {
  const std::string bg = Slurp(kPageDir / "assets/bg.jpg");
  Reply r = Request(url_, http::verb::head, "/assets/bg.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/jpeg");
  EXPECT_EQ(r.contentLength, bg.size());
  EXPECT_TRUE(r.body.empty());
}

// Every file under src/shell/page/assets is served byte for byte: the build embedded all of them.
TEST_F(AssetServer, EveryAssetFileIsEmbeddedUnchanged) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kPageDir / "assets")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), kPageDir / "assets").generic_string();
    SCOPED_TRACE(rel);
    Reply r = Request(url_, http::verb::get, "/assets/" + rel);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, std::string(shell::assetContentType(rel)));
    EXPECT_TRUE(r.body == Slurp(e.path()));
    ++files;
  }
  EXPECT_EQ(static_cast<size_t>(files), shell::embeddedAssets().size());
  EXPECT_EQ(shell::embeddedPage(), ServedPage());
  // Nothing the first paint needs is a second request.
  EXPECT_EQ(shell::embeddedPage().find("href=\"page.css\""), std::string_view::npos);
  EXPECT_EQ(shell::embeddedPage().find("src=\"page.js\""), std::string_view::npos);
}

TEST_F(AssetServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto u = boost::urls::parse_uri(url_).value();
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(u.port_number())));
  beast::flat_buffer buf;
  for (const char* target : {"/", "/assets/favicon.svg", "/nope", "/"}) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), std::string_view(target) == "/nope" ? 404 : 200) << target;
    EXPECT_TRUE(res.keep_alive()) << target;
  }
}

TEST_F(AssetServer, ConcurrentClientsAllGetTheirFiles) {
  const std::string bg = Slurp(kPageDir / "assets/bg.jpg");
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (Request(url_, http::verb::get, "/assets/bg.jpg").body == bg) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(AssetServer, OnlyLoopbackAddressListens) {
  auto u = boost::urls::parse_uri(url_).value();
  asio::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), static_cast<unsigned short>(u.port_number())), ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
}

TEST(AssetServerSet, ServesAGivenSetAndEachStartGetsItsOwnPort) {
  static const shell::EmbeddedFile files[] = {{"a.svg", "<svg/>"}, {"b/c.bin", std::string_view("\0\1\2", 3)}};
  auto a = shell::startAssetServer(shell::AssetSet{"page one", files});
  auto b = shell::startAssetServer(shell::AssetSet{"page two", {}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Request(*a, http::verb::get, "/").body, "page one");
  EXPECT_EQ(Request(*b, http::verb::get, "/").body, "page two");
  Reply bin = Request(*a, http::verb::get, "/assets/b/c.bin");
  EXPECT_EQ(bin.body, std::string("\0\1\2", 3));
  EXPECT_EQ(bin.contentType, "application/octet-stream");
  EXPECT_EQ(Request(*b, http::verb::get, "/assets/a.svg").status, 404);
}

}  // namespace
