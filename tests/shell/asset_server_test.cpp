// The asset server against a real HTTP client over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

// Binary mode keeps the bytes unchanged on Windows. A file that cannot be opened gives an empty
// string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ContentLength is the header's value, kept apart from Body because a HEAD reply has a length but
// no body.
struct Reply {
  int Status = 0;
  std::string ContentType, CacheControl, Body;
  std::uint64_t ContentLength = 0;
};

// One request on a connection of its own.
Reply Request(const std::string& baseURL, http::verb method, const std::string& target, std::string body = {}) {
  // Failures in this function throw instead of giving a Reply: a bad URL here, a host that is no
  // numeric address, or a refused connection below.
  auto u = boost::urls::parse_uri(baseURL).value();
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address(u.host()), static_cast<unsigned short>(u.port_number())));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, u.host());
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment above. A PUT without a
  // body is sent with a length of 0.
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Raises Beast's default limit for a response body to 64 MiB; it has to be set before the read.
  p.body_limit(64 << 20);
  // A HEAD reply announces a length but sends no body; without the skip the read would wait for
  // bytes that never come.
  p.skip(method == http::verb::head);
  http::read(sock, buf, p);
  auto res = p.release();
  Reply r;
  r.Status = res.result_int();
  r.ContentType = std::string(res[http::field::content_type]);
  r.CacheControl = std::string(res[http::field::cache_control]);
  // stoull throws on an empty string, so a reply without Content-Length fails the test here.
  r.ContentLength = std::stoull(std::string(res[http::field::content_length]));
  r.Body = std::move(res.body());
  return r;
}

class AssetServer : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all the AssetServer tests share one server
  // through url_.
  static void SetUpTestSuite() {
    auto u = shell::StartAssetServer();
    ASSERT_TRUE(u) << u.error().Text();
    url_ = *u;
  }
  static std::string url_;
};
std::string AssetServer::url_;

// port_number gives 0 when the URL names no port, so the check for more than 0 also proves that
// one is there.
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
  // Builds the expected page from the files on disk, independently of the embedded copy.
  std::string page = Slurp(kPageDir / "index.html");
  auto put = [&](const std::string& link, const std::string& inlined) {
    auto at = page.find(link);
    // A link that is not spelled exactly as below, attributes and quotes included, stays in the
    // page unreplaced.
    if (at == std::string::npos) return;
    page.replace(at, link.size(), inlined);
  };
  put("<link rel=\"stylesheet\" href=\"page.css\">", "<style>\n" + Slurp(kPageDir / "page.css") + "</style>");
  put("<script src=\"page.js\"></script>", "<script>\n" + Slurp(kPageDir / "page.js") + "</script>");
  return page;
}

// Only "/" and exact asset names are answered. The query is ignored, and the page comes back for
// POST and PUT as well. Names are percent-decoded, so bg%2Ejpg finds bg.jpg, but dot segments are
// not resolved: /assets/fonts/../bg.jpg is a 404 although bg.jpg exists. Folders, doubled slashes
// and broken escapes such as %zz are 404 too.
TEST_F(AssetServer, ResponsesTable) {
  const std::string page = ServedPage();
  // Slurp hides a missing file, so an empty page has to stop the test here.
  ASSERT_FALSE(page.empty());
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  const std::string notFound = "404 page not found\n";
  struct Case {
    http::verb Method;
    std::string Target;
    int Status;
    std::string Type;
    std::string Body;  // expected body
    bool NoStore;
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
    SCOPED_TRACE(std::string(http::to_string(c.Method)) + " " + c.Target);
    Reply r = Request(url_, c.Method, c.Target, c.Method == http::verb::post ? "a=1" : "");
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.ContentType, c.Type);
    EXPECT_EQ(r.Body.size(), c.Body.size());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing a whole image; the size
    // check above gives the useful numbers.
    EXPECT_TRUE(r.Body == c.Body);
    // An absent header reads as "", so the assets and the 404 replies must carry no Cache-Control
    // at all.
    EXPECT_EQ(r.CacheControl, c.NoStore ? "no-store" : "");
  }
}

// The announced length must be that of the file a GET would send.
TEST_F(AssetServer, HeadGivesHeadersWithoutBody) {
  const std::string bg = Slurp(kPageDir / "assets/bg.jpg");
  Reply r = Request(url_, http::verb::head, "/assets/bg.jpg");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "image/jpeg");
  EXPECT_EQ(r.ContentLength, bg.size());
  EXPECT_TRUE(r.Body.empty());
}

// Every file under src/shell/page/assets is served byte for byte: the build embedded all of them.
TEST_F(AssetServer, EveryAssetFileIsEmbeddedUnchanged) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kPageDir / "assets")) {
    if (!e.is_regular_file()) continue;
    // generic_string gives forward slashes on every platform, as the URL needs. The name goes into
    // the target unescaped, so asset file names must use characters that a URL path takes as they
    // are.
    const std::string rel = fs::relative(e.path(), kPageDir / "assets").generic_string();
    SCOPED_TRACE(rel);
    Reply r = Request(url_, http::verb::get, "/assets/" + rel);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, std::string(shell::AssetContentType(rel)));
    EXPECT_TRUE(r.Body == Slurp(e.path()));
    ++files;
  }
  // The loop finds files on disk that are not served; equal counts also rule out embedded entries
  // whose file is gone.
  EXPECT_EQ(static_cast<size_t>(files), shell::EmbeddedAssets().size());
  EXPECT_EQ(shell::EmbeddedPage(), ServedPage());
  // Nothing the first paint needs is a second request.
  EXPECT_EQ(shell::EmbeddedPage().find("href=\"page.css\""), std::string_view::npos);
  EXPECT_EQ(shell::EmbeddedPage().find("src=\"page.js\""), std::string_view::npos);
  // The window's colour before the first paint is the page's own.
  char bg[32];
  // The style sheet must spell the colour in just this way, with six lowercase digits: 0x0a0b0c
  // would be looked for as "--bg-0: #0a0b0c;".
  std::snprintf(bg, sizeof bg, "--bg-0: #%06x;", shell::kPageBackground);
  EXPECT_NE(shell::EmbeddedPage().find(bg), std::string_view::npos) << bg;
}

TEST_F(AssetServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto u = boost::urls::parse_uri(url_).value();
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(u.port_number())));
  // Shared by all the reads, because a read may take in bytes past the end of one response and
  // they belong to the next.
  beast::flat_buffer buf;
  for (const char* target : {"/", "/assets/favicon.svg", "/nope", "/"}) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), std::string_view(target) == "/nope" ? 404 : 200) << target;
    // A 404 must leave the connection open too, or the request after /nope would fail.
    EXPECT_TRUE(res.keep_alive()) << target;
  }
}

// Eight threads make five requests each, every one on its own connection, so 40 matching bodies
// are expected. The threads only count matches; the check itself is made after the join.
TEST_F(AssetServer, ConcurrentClientsAllGetTheirFiles) {
  const std::string bg = Slurp(kPageDir / "assets/bg.jpg");
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (Request(url_, http::verb::get, "/assets/bg.jpg").Body == bg) ++good;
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
  // static keeps the array alive after the test returns, since nothing here stops the servers. The
  // binary entry needs its explicit length of 3: it begins with a zero byte, and a view made from
  // the bare literal would be empty.
  static const shell::EmbeddedFile files[] = {{"a.svg", "<svg/>"}, {"b/c.bin", std::string_view("\0\1\2", 3)}};
  auto a = shell::StartAssetServer(shell::AssetSet{"page one", files});
  auto b = shell::StartAssetServer(shell::AssetSet{"page two", {}});
  ASSERT_TRUE(a && b);
  // Both servers are running at this point, so neither may have taken over the other's port.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Request(*a, http::verb::get, "/").Body, "page one");
  EXPECT_EQ(Request(*b, http::verb::get, "/").Body, "page two");
  Reply bin = Request(*a, http::verb::get, "/assets/b/c.bin");
  EXPECT_EQ(bin.Body, std::string("\0\1\2", 3));
  // An extension without a known type falls back to the generic binary type.
  EXPECT_EQ(bin.ContentType, "application/octet-stream");
  // a.svg belongs to the first set only, so a 404 from the second server shows that the sets are
  // kept apart.
  EXPECT_EQ(Request(*b, http::verb::get, "/assets/a.svg").Status, 404);
}

}  // namespace
