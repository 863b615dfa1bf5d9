// A release served the way studios serve it: `publish --tree` writes the static tree, the real
// nginx serves it with the shipped site (deploy/nginx), and the launcher's updater installs and
// then updates a game from it over TLS. The site is the shipped one with only its listen
// addresses, certificate, root and log paths swapped for the test's: its locations, content types,
// cache rules, compression and keep-alive are what is tested.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base64.h"
#include "core/context.h"
#include "core/fs.h"
#include "core/text.h"
#include "platform/http.h"
#include "services/http_server.h"
#include "support/random_bytes.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/x_session.h"
#include "window_player.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using window_test::Child;
using window_test::ReadText;
using window_test::SpawnSpec;

const fs::path kPublish = PUBLISH_EXE;
const fs::path kShippedSite = NGINX_SITE;
const fs::path kLauncher = LAUNCHER_EXE;

std::string NginxProgram() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return window_test::HaveProgram("nginx") ? "nginx" : "";
}

using testing_support::WaitFor;

// A port that nothing listens on right now (nginx binds it a moment later; a start that loses the
// race is retried with new ports).
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Replaces every line of text whose trimmed content matches pattern by replacement (indentation
// kept). The shipped site must have exactly `times` such lines: a changed site fails here instead
// of being tested half-way.
std::string SwapLines(const std::string& text, const std::string& pattern, const std::string& replacement,
                      int times) {
  const std::regex re(pattern);
  std::istringstream in(text);
  std::string out, line;
  int found = 0;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start != std::string::npos && std::regex_match(line.substr(start), re)) {
      ++found;
      if (!replacement.empty()) out += line.substr(0, start) + replacement + "\n";
      continue;
    }
    out += line + "\n";
  }
  EXPECT_EQ(found, times) << "lines of the shipped site matching " << pattern;
  return out;
}

// One request as the access log recorded it (log_format "release").
struct Logged {
  std::string Connection;
  int RequestNo = 0;
  std::string Path;
  int Status = 0;
  long long BytesSent = 0;  // headers and body, as nginx wrote them to the connection
};

// The real nginx in the foreground (daemon off), with a prefix, configuration and logs of its own
// in a temporary folder, serving root with the shipped site.
class Nginx {
 public:
  Nginx(const TempDir& dir, const fs::path& root, const testing_support::TestCertificate& cert)
      : prefix_(dir / "nginx") {
    fs::create_directories(prefix_ / "temp");
    const std::string shipped = ReadText(kShippedSite.string());
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      tlsPort_ = FreePort();
      httpPort_ = FreePort();
      std::string site = shipped;
      site = SwapLines(site, R"(listen 80;)", "listen 127.0.0.1:" + std::to_string(httpPort_) + ";", 1);
      site = SwapLines(site, R"(listen 443 ssl http2;)",
                       "listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl http2;", 1);
      site = SwapLines(site, R"(listen \[::\]:.*;)", "", 2);
      site = SwapLines(site, R"(ssl_certificate .*;)", "ssl_certificate " + cert.CertFile.string() + ";", 1);
      site = SwapLines(site, R"(ssl_certificate_key .*;)", "ssl_certificate_key " + cert.KeyFile.string() + ";", 1);
      site = SwapLines(site, R"(root .*;)", "root " + root.string() + ";", 1);
      site = SwapLines(site, R"(access_log .*;)", "access_log " + AccessLog().string() + " release;", 1);
      site = SwapLines(site, R"(error_log .*;)", "error_log " + ErrorLog().string() + " info;", 1);
      WriteText(prefix_ / "site.conf", site);

      std::string main = "daemon off;\nworker_processes 1;\n";
      // As root the workers run as the web server's user, as on a real server: the tree must be
      // readable by it.
      if (::geteuid() == 0) main += std::string("user ") + (::getpwnam("www-data") ? "www-data" : "nobody") + ";\n";
      main += "pid " + (prefix_ / "nginx.pid").string() + ";\n" + "error_log " + ErrorLog().string() + " info;\n" +
              "events { worker_connections 64; }\n"
              "http {\n"
              "  include /etc/nginx/mime.types;\n"
              "  default_type application/octet-stream;\n";
      for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        main += std::string("  ") + t + "_temp_path " + (prefix_ / "temp" / t).string() + ";\n";
      main +=
          "  log_format release '$connection $connection_requests \"$request\" $status $bytes_sent';\n"
          "  include " + (prefix_ / "site.conf").string() + ";\n}\n";
      WriteText(prefix_ / "nginx.conf", main);

      SpawnSpec run;
      run.Argv = {NginxProgram(), "-p", prefix_.string(), "-c", (prefix_ / "nginx.conf").string(), "-e",
                   ErrorLog().string()};
      run.StderrFile = (prefix_ / "stderr.log").string();
      auto c = Child::Start(run);
      if (!c) {
        ADD_FAILURE() << "start nginx: " << c.error().Text();
        return;
      }
      bool up = WaitFor([&] { return Accepts(tlsPort_) || (*c)->Wait(0ms).has_value(); }, 10s);
      if (up && Accepts(tlsPort_) && Accepts(httpPort_)) child_ = std::move(*c);
    }
    if (!child_)
      ADD_FAILURE() << "nginx did not start:\n"
                    << ReadText((prefix_ / "stderr.log").string()) << ReadText(ErrorLog().string());
  }
  ~Nginx() {
    if (child_) child_->Stop();
  }
  bool Running() const { return child_ != nullptr; }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tlsPort_) + path; }
  std::string PlainURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
  }
  fs::path AccessLog() const { return prefix_ / "access.log"; }
  fs::path ErrorLog() const { return prefix_ / "error.log"; }

  std::vector<Logged> Requests() const {
    static const std::regex line(R"re((\d+) (\d+) "GET ([^ ]+) [^"]*" (\d+) (\d+))re");
    std::vector<Logged> out;
    std::istringstream in(ReadText(AccessLog().string()));
    std::string l;
    std::smatch m;
    while (std::getline(in, l))
      if (std::regex_search(l, m, line)) out.push_back({m[1], std::stoi(m[2]), m[3], std::stoi(m[4]), std::stoll(m[5])});
    return out;
  }

 private:
  static void WriteText(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(core::WriteFile(p, text, fs::perms(0644)));
  }
  fs::path prefix_;
  int tlsPort_ = 0, httpPort_ = 0;
  std::unique_ptr<Child> child_;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

using Files = std::map<std::string, std::string>;  // published path -> content

// Runs publish with args; its standard error when it fails.
std::string Publish(const TempDir& dir, std::vector<std::string> args) {
  SpawnSpec run;
  run.Argv = {kPublish.string()};
  run.Argv.insert(run.Argv.end(), args.begin(), args.end());
  run.StderrFile = (dir / "publish.err").string();
  auto c = Child::Start(run);
  if (!c) return "start publish: " + c.error().Text();
  auto code = (*c)->Wait(60s);
  return code == 0 ? "" : "publish exited with " + std::to_string(code.value_or(-1)) + ": " + dir.Read("publish.err");
}

// Lays out a release folder with exactly these files.
void WriteRelease(const TempDir& dir, const std::string& name, const Files& files) {
  fs::remove_all(dir / name);
  for (const auto& [path, content] : files) dir.Write(fs::path(name) / path, content);
}

class NginxRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NginxProgram().empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    cert_ = testing_support::MakeTestCertificate(dir_.Path());
    dir_.Write("news.json", R"({"items":[{"id":"n1","title":"Autumn patch","body":")" + std::string(600, 'x') +
                                R"(","author":"team","published_at":"2025-03-05T12:00:00Z"}]})");
    dir_.Write("servers.json", R"({"items":[{"id":"1","name":"Velmor","online":1287,"status":"up"}]})");
    dir_.Write("images/news1.png", "\x89PNG pretend");
  }

  std::string PublishTree(const std::string& version, const Files& files) {
    WriteRelease(dir_, "release-" + version, files);
    return Publish(dir_, {"--dir", (dir_ / ("release-" + version)).string(), "--version", version, "--tree",
                          (dir_ / "www").string(), "--news", (dir_ / "news.json").string(), "--servers",
                          (dir_ / "servers.json").string(), "--images", (dir_ / "images").string()});
  }

  updater::Updater MakeUpdater(const Nginx& nginx) const {
    updater::Updater u;
    u.BaseDir = dir_ / "install";
    u.ManifestURL = nginx.URL("/launcher/v1/manifest");
    u.VersionFile = "version.txt";
    u.ManifestFile = "manifest.local.json";
    u.LauncherManifestName = "launcher.exe";
    u.Client = platform::NewHttpClient(cert_.CertFile.string());
    return u;
  }

  TempDir dir_{"nginx"};
  testing_support::TestCertificate cert_;
};

// Checks for an update and applies it; the check's changed paths.
std::vector<std::string> Update(const updater::Updater& u) {
  fs::create_directories(u.BaseDir);
  auto ctx = core::Context::Background().WithTimeout(60s);
  auto res = u.Check(ctx, nullptr);
  if (!res) {
    ADD_FAILURE() << "check: " << res.error().Text();
    return {};
  }
  auto st = u.Apply(ctx, *res, nullptr);
  EXPECT_TRUE(st) << "apply: " << st.error().Text();
  std::vector<std::string> changed;
  for (const auto& e : res->Changed) changed.push_back(e.Path);
  return changed;
}

void ExpectInstalled(const fs::path& install, const Files& files, const std::string& version) {
  for (const auto& [path, content] : files) {
    auto got = core::ReadFile(install / path);
    ASSERT_TRUE(got) << path << ": " << got.error().Text();
    EXPECT_TRUE(*got == content) << path << " differs from the release (" << got->size() << " bytes, want "
                                 << content.size() << ")";
  }
  auto installed = updater::LoadLocalVersion(install / "version.txt");
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(*installed, version);
}

TEST_F(NginxRelease, UpdatesAnInstallationOverTlsWithOneKeptAliveConnectionPerUpdate) {
  // Names the URL rules must escape (a space, Cyrillic), nested folders, an empty file, a file
  // larger than the client's buffers and one whose name would make it JSON to a web server.
  Files v1 = {{"data/world.pak", RandomBytes(3 * 1024 * 1024 + 5, 1)},
              {"data/config.json", R"({"difficulty":"normal"})"},
              {"maps/Old Town/север.map", "карта старого города\n"},
              {"empty.txt", ""}};
  for (int i = 0; i < 24; ++i) v1["assets/tex" + std::to_string(i) + ".bin"] = RandomBytes(4096 + i, 100 + i);
  ASSERT_EQ(PublishTree("1.0.0", v1), "");

  Nginx nginx(dir_, dir_ / "www", cert_);
  ASSERT_TRUE(nginx.Running());
  auto u = MakeUpdater(nginx);

  EXPECT_EQ(Update(u).size(), v1.size());
  ExpectInstalled(u.BaseDir, v1, "1.0.0");

  // The check and every file, each answered in full, all on one connection: the manifest first.
  const size_t firstRequests = v1.size() + 1;
  ASSERT_TRUE(WaitFor([&] { return nginx.Requests().size() >= firstRequests; }, 5s))
      << ReadText(nginx.AccessLog().string());
  auto log = nginx.Requests();
  ASSERT_EQ(log.size(), firstRequests) << ReadText(nginx.AccessLog().string());
  EXPECT_EQ(log.front().Path, "/launcher/v1/manifest");
  std::set<std::string> connections;
  for (const auto& r : log) {
    EXPECT_EQ(r.Status, 200) << r.Path;
    connections.insert(r.Connection);
  }
  EXPECT_EQ(connections.size(), 1u) << ReadText(nginx.AccessLog().string());
  EXPECT_EQ(log.back().RequestNo, static_cast<int>(firstRequests));

  // The next release is published over the tree while nginx serves it: two files change, one
  // goes, one comes. The update fetches the manifest and only those.
  Files v2 = v1;
  v2["data/world.pak"] = RandomBytes(2 * 1024 * 1024, 2);
  v2["maps/Old Town/север.map"] = "новая карта\n";
  v2.erase("assets/tex3.bin");
  v2["maps/harbour.map"] = "harbour\n";
  ASSERT_EQ(PublishTree("1.1.0", v2), "");
  EXPECT_FALSE(fs::exists(dir_ / "www/launcher/v1/files/assets/tex3.bin"));

  auto changed = Update(u);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"data/world.pak", "maps/Old Town/север.map", "maps/harbour.map"}));
  ExpectInstalled(u.BaseDir, v2, "1.1.0");

  ASSERT_TRUE(WaitFor([&] { return nginx.Requests().size() >= firstRequests + 4; }, 5s));
  log = nginx.Requests();
  ASSERT_EQ(log.size(), firstRequests + 4) << ReadText(nginx.AccessLog().string());
  connections.clear();
  for (size_t i = firstRequests; i < log.size(); ++i) {
    EXPECT_EQ(log[i].Status, 200) << log[i].Path;
    connections.insert(log[i].Connection);
  }
  EXPECT_EQ(connections.size(), 1u) << ReadText(nginx.AccessLog().string());
}

// A signed release from nginx: the check fetches the signature beside the manifest and takes the
// release; a part of the large file that an earlier, broken-off update left is continued with a
// range request, which nginx answers with 206, and the result is whole.
TEST_F(NginxRelease, ASignedReleaseAndAKeptPartContinuedWithARange) {
  ASSERT_EQ(Publish(dir_, {"--keygen", "--key-out", (dir_ / "release.pem").string()}), "");
  auto key = core::Base64Decode(core::Trim(dir_.Read("release.pem.pub"), core::Spaces::Ascii));
  ASSERT_TRUE(key) << key.error().Text();

  Files v1 = {{"data/world.pak", RandomBytes(3 * 1024 * 1024 + 7, 5)}, {"readme.txt", "Morvenhal\n"}};
  WriteRelease(dir_, "release-signed", v1);
  ASSERT_EQ(Publish(dir_, {"--dir", (dir_ / "release-signed").string(), "--version", "1.0.0", "--tree",
                           (dir_ / "www").string(), "--sign-key", (dir_ / "release.pem").string()}),
            "");
  ASSERT_TRUE(fs::exists(dir_ / "www/launcher/v1/manifest.sig"));

  Nginx nginx(dir_, dir_ / "www", cert_);
  ASSERT_TRUE(nginx.Running());
  auto u = MakeUpdater(nginx);
  u.PublicKey = *key;
  const size_t kept = 1024 * 1024;
  dir_.Write("install/data/world.pak.new", v1["data/world.pak"].substr(0, kept));

  EXPECT_EQ(Update(u).size(), v1.size());
  ExpectInstalled(u.BaseDir, v1, "1.0.0");
  EXPECT_FALSE(fs::exists(u.BaseDir / "data/world.pak.new"));

  ASSERT_TRUE(WaitFor([&] { return nginx.Requests().size() >= 4; }, 5s)) << ReadText(nginx.AccessLog().string());
  std::map<std::string, int> status;
  for (const auto& r : nginx.Requests()) status[r.Path] = r.Status;
  EXPECT_EQ(status["/launcher/v1/manifest.sig"], 200) << ReadText(nginx.AccessLog().string());
  EXPECT_EQ(status["/launcher/v1/files/data/world.pak"], 206) << ReadText(nginx.AccessLog().string());
  EXPECT_EQ(status["/launcher/v1/files/readme.txt"], 200);
}

// One answer of nginx as curl saw it.
struct Answer {
  int Status = 0;
  std::string Headers;  // the raw header block
  std::string Body;
  // The value of the first header of that name (any case), "" when absent.
  std::string Header(const std::string& name) const {
    std::istringstream in(Headers);
    std::string l;
    while (std::getline(in, l)) {
      auto colon = l.find(':');
      if (colon == std::string::npos || !core::EqualFold(l.substr(0, colon), name)) continue;
      auto v = l.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      return v;
    }
    return {};
  }
};

Answer Curl(const TempDir& dir, const fs::path& ca, const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", ca.string(), "-D", (dir / "curl.headers").string(),
                                   "-o", (dir / "curl.body").string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  fs::remove(dir / "curl.headers");
  fs::remove(dir / "curl.body");
  auto r = window_test::RunCommand(argv, "", 20s);
  Answer a;
  a.Status = r.Code == 0 ? std::atoi(r.Out.c_str()) : -1;
  a.Headers = dir.Read("curl.headers");
  a.Body = dir.Read("curl.body");
  return a;
}

TEST_F(NginxRelease, AnswersWithTheShippedTypesCacheRulesRangesAndCompression) {
  if (!window_test::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string big = RandomBytes(1 << 20, 7);
  ASSERT_EQ(PublishTree("1.0.0", {{"data/world.pak", big},
                                  {"data/config.json", std::string(2000, ' ') + "{}"},
                                  {"readme.txt", "Morvenhal 1.0.0\n"}}),
            "");
  Nginx nginx(dir_, dir_ / "www", cert_);
  ASSERT_TRUE(nginx.Running());
  const fs::path ca = cert_.CertFile;

  struct Case {
    std::string Path;
    std::string ContentType, CacheControl;
    bool Compressed;  // asked with Accept-Encoding: gzip
  };
  // The manifest and the feeds are JSON though their names have no extension, and are
  // compressed; game files are bytes whatever their names, never compressed, and revalidated
  // since a path keeps its name from one release to the next.
  const std::vector<Case> cases = {
      {"/launcher/v1/manifest", "application/json", "no-cache", true},
      {"/launcher/v1/servers", "application/json", "no-cache", false},  // too small to be worth it
      {"/launcher/v1/news?limit=3", "application/json", "public, max-age=60, must-revalidate", true},
      {"/launcher/v1/files/data/config.json", "application/octet-stream", "public, no-cache", false},
      {"/launcher/v1/files/data/world.pak", "application/octet-stream", "public, no-cache", false},
      {"/launcher/images/news1.png", "image/png", "public, max-age=3600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto a = Curl(dir_, ca, nginx.URL(c.Path), {"-H", "Accept-Encoding: gzip"});
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Header("Content-Type"), c.ContentType);
    EXPECT_EQ(a.Header("Cache-Control"), c.CacheControl);
    EXPECT_EQ(a.Header("Content-Encoding"), c.Compressed ? "gzip" : "");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  }

  // A byte range of a game file: 206 with exactly those bytes.
  auto part = Curl(dir_, ca, nginx.URL("/launcher/v1/files/data/world.pak"), {"-r", "1000-4999"});
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 1000-4999/" + std::to_string(big.size()));
  EXPECT_TRUE(part.Body == big.substr(1000, 4000)) << part.Body.size() << " bytes";
  // The rest from an offset, as a resumed download asks.
  auto rest = Curl(dir_, ca, nginx.URL("/launcher/v1/files/data/world.pak"), {"-r", "1048000-"});
  EXPECT_EQ(rest.Status, 206);
  EXPECT_TRUE(rest.Body == big.substr(1048000)) << rest.Body.size() << " bytes";

  // Revalidation by ETag: an unchanged file costs a 304 without a body.
  auto full = Curl(dir_, ca, nginx.URL("/launcher/v1/files/data/world.pak"));
  ASSERT_FALSE(full.Header("ETag").empty()) << full.Headers;
  EXPECT_FALSE(full.Header("Last-Modified").empty()) << full.Headers;
  auto again = Curl(dir_, ca, nginx.URL("/launcher/v1/files/data/world.pak"),
                    {"-H", "If-None-Match: " + full.Header("ETag")});
  EXPECT_EQ(again.Status, 304);

  // Only reading, only the tree's paths, and plain HTTP only points to HTTPS.
  auto post = Curl(dir_, ca, nginx.URL("/launcher/v1/manifest"), {"-X", "POST"});
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header("X-Content-Type-Options"), "nosniff");
  auto elsewhere = Curl(dir_, ca, nginx.URL("/nginx.conf"));
  EXPECT_EQ(elsewhere.Status, 404);
  EXPECT_EQ(elsewhere.Header("X-Content-Type-Options"), "nosniff");
  auto plain = Curl(dir_, ca, nginx.PlainURL("/launcher/v1/manifest"));
  EXPECT_EQ(plain.Status, 301);
  EXPECT_EQ(plain.Header("Location"), "https://127.0.0.1/launcher/v1/manifest");
}

// A cache in front of the site keeps a file with its validators and asks with them before each
// use. Two releases whose changed file has the same size and the same time (hard links keep the
// time a build gave them) must not look alike to it: the old validators get the new file, never a
// 304; an unchanged file still costs a 304.
TEST_F(NginxRelease, AChangedFileOfTheSameSizeAndTimeGetsNewValidators) {
  if (!window_test::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  const auto buildTime = fs::file_time_type::clock::now() - std::chrono::hours(24);
  auto publish = [&](const std::string& version, const Files& files) {
    WriteRelease(dir_, "release-" + version, files);
    for (const auto& [path, content] : files) fs::last_write_time(dir_ / ("release-" + version) / path, buildTime);
    return Publish(dir_, {"--dir", (dir_ / ("release-" + version)).string(), "--version", version, "--tree",
                          (dir_ / "www").string()});
  };
  ASSERT_EQ(publish("1.0.0", {{"data/world.pak", RandomBytes(65536, 1)}, {"readme.txt", "same\n"}}), "");
  Nginx nginx(dir_, dir_ / "www", cert_);
  ASSERT_TRUE(nginx.Running());
  const fs::path ca = cert_.CertFile;
  const std::string pak = nginx.URL("/launcher/v1/files/data/world.pak");
  const std::string readme = nginx.URL("/launcher/v1/files/readme.txt");
  auto cachedPak = Curl(dir_, ca, pak), cachedReadme = Curl(dir_, ca, readme);
  ASSERT_EQ(cachedPak.Status, 200);
  ASSERT_FALSE(cachedPak.Header("ETag").empty()) << cachedPak.Headers;

  const std::string next = RandomBytes(65536, 2);
  ASSERT_EQ(publish("1.1.0", {{"data/world.pak", next}, {"readme.txt", "same\n"}}), "");
  for (const auto& [name, header, value] :
       {std::tuple{"ETag", "If-None-Match", cachedPak.Header("ETag")},
        std::tuple{"Last-Modified", "If-Modified-Since", cachedPak.Header("Last-Modified")}}) {
    SCOPED_TRACE(name);
    auto a = Curl(dir_, ca, pak, {"-H", std::string(header) + ": " + value});
    EXPECT_EQ(a.Status, 200) << "the cache would keep the old bytes";
    EXPECT_TRUE(a.Body == next);
    EXPECT_NE(a.Header(name), value);
  }
  EXPECT_EQ(Curl(dir_, ca, readme, {"-H", "If-None-Match: " + cachedReadme.Header("ETag")}).Status, 304);
}

}  // namespace

namespace {

// Bytes nginx sent for the requests from the first'th on, and how many of them were ranges.
struct Sent {
  long long PackBytes = 0;  // the pack and its index
  int Ranges = 0;
  int Whole = 0;  // 200 answers for the pack itself
};
Sent SentSince(const Nginx& nginx, std::size_t first, const std::string& pack) {
  Sent s;
  auto log = nginx.Requests();
  for (std::size_t i = first; i < log.size(); ++i) {
    if (log[i].Path.rfind(pack, 0) == 0) s.PackBytes += log[i].BytesSent;
    if (log[i].Status == 206) ++s.Ranges;
    if (log[i].Path == pack && log[i].Status == 200) ++s.Whole;
  }
  return s;
}

using testing_support::FastRandom;
using testing_support::Overwrite;

// The launcher binary itself, trusting the test's certificate: it trusts only the system's CA
// bundle, so it runs in a mount namespace of its own in which that bundle has the certificate
// added. Empty when no private mount namespace can be made here.
std::vector<std::string> TrustingLauncher(const TempDir& dir, const fs::path& launcher, const fs::path& cert) {
  const fs::path system = "/etc/ssl/certs/ca-certificates.crt";
  if (!fs::exists(system) || !window_test::HaveProgram("unshare")) return {};
  if (window_test::RunCommand({"unshare", "-m", "true"}, "").Code != 0) return {};
  const fs::path bundle = dir / "trusted.pem";
  if (!core::WriteFile(bundle, ReadText(system.string()) + "\n" + ReadText(cert.string()), fs::perms(0644))) return {};
  return {"unshare", "-m", "sh", "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
          bundle.string(),   system.string(), launcher.string()};
}

// A game pack changed three ways between releases, each published by publish --tree with its
// block index and served by nginx; the real launcher, in its window on a private X server, finds
// each update and installs it when its update button is pressed: nginx sends the index's head, a
// few of its blocks and the changed ranges, and the file ends equal to the release. Then the
// launcher's --repair puts back a damaged pack mostly from its own blocks.
TEST_F(NginxRelease, DeltaUpdatesFetchAboutWhatChanged) {
  for (const char* tool : {"Xvfb", "xdotool"})
    if (!window_test::HaveProgram(tool)) GTEST_SKIP() << "needs Xvfb and xdotool";
  constexpr std::size_t kSize = 16 << 20;
  const std::string pack = "/launcher/v1/files/data/world.pak";
  Files release = {{"data/world.pak", FastRandom(kSize, 11)}, {"readme.txt", "Morvenhal\n"}};
  ASSERT_EQ(PublishTree("1.0.0", release), "");
  ASSERT_TRUE(fs::exists(dir_ / "www/launcher/v1/files/data/world.pak.blocks"));
  EXPECT_FALSE(fs::exists(dir_ / "www/launcher/v1/files/readme.txt.blocks")) << "small files have no index";
  Nginx nginx(dir_, dir_ / "www", cert_);
  ASSERT_TRUE(nginx.Running());
  auto u = MakeUpdater(nginx);
  Update(u);
  ExpectInstalled(u.BaseDir, release, "1.0.0");

  const fs::path inst = u.BaseDir;
  fs::copy_file(kLauncher, inst / "launcher");
  const auto launcher = TrustingLauncher(dir_, inst / "launcher", cert_.CertFile);
  if (launcher.empty()) GTEST_SKIP() << "no private mount namespace for the launcher's CA bundle";
  ASSERT_TRUE(core::WriteFile(inst / "launcher.config.json",
                              R"({"update_url":")" + nginx.URL("/launcher/v1/manifest") + R"(","news_url":")" +
                                  nginx.URL("/launcher/v1/news") + R"(","servers_url":")" +
                                  nginx.URL("/launcher/v1/servers") + R"(","image_base":")" +
                                  nginx.URL("/launcher/images/") + R"(","auth_url":"ws://127.0.0.1:9/auth"})",
                              fs::perms(0644)));
  auto x = window_test::XSession::Start(1200, 700, /*wm=*/false);
  ASSERT_TRUE(x) << x.error().Text();
  window_test::WindowPlayer player((*x)->Display());
  const fs::path log = inst / "launcher-debug.log";

  // Starts the launcher, presses its update button once the update is found and waits for the
  // version to be installed; the launcher is closed after.
  auto updateThroughTheWindow = [&](const std::string& version) {
    fs::remove(log);
    SpawnSpec run;
    run.Argv = launcher;
    run.Cwd = dir_.Path().string();
    run.StderrFile = (dir_ / "launcher.err").string();
    run.SetEnv = {"DISPLAY=" + (*x)->Display()};
    run.UnsetEnv = {"WAYLAND_DISPLAY"};
    auto child = Child::Start(run);
    ASSERT_TRUE(child) << child.error().Text();
    auto diagnostics = [&] { return "--- launcher log\n" + ReadText(log.string()) + ReadText(run.StderrFile); };
    ASSERT_TRUE(player.ClickUntilCalled(window_test::kUpdateButton, log, "goStartUpdate", 40s)) << diagnostics();
    ASSERT_TRUE(WaitFor([&] { return ReadText((inst / "version.txt").string()) == version + "\n"; }, 40s))
        << diagnostics();
  };

  struct Change {
    const char* Name;
    std::function<std::string(const std::string&)> Apply;
    long long Bound;  // bytes nginx may send for the pack: its index and the fetched ranges
  };
  const std::vector<Change> changes = {
      {"1 MiB overwritten in the middle", [](const std::string& s) { return Overwrite(s, s.size() / 2 + 12345, 1 << 20, 21); },
       (1 << 20) + 96 * 1024},
      {"4 KiB inserted near the start",
       [](const std::string& s) { return s.substr(0, 70000) + FastRandom(4096, 22) + s.substr(70000); }, 96 * 1024},
      {"ten scattered 64 KiB changes",
       [](const std::string& s) {
         std::string out = s;
         for (int i = 0; i < 10; ++i) out = Overwrite(out, 700000 + i * 1500000 + i * 777, 65536, 30 + i);
         return out;
       },
       10 * 65536 + 160 * 1024},
  };
  int minor = 1;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.Name);
    release["data/world.pak"] = c.Apply(release["data/world.pak"]);
    const std::string version = "1." + std::to_string(minor++) + ".0";
    ASSERT_EQ(PublishTree(version, release), "");
    ASSERT_TRUE(WaitFor([&] { return !nginx.Requests().empty(); }, 5s));
    const std::size_t mark = nginx.Requests().size();
    updateThroughTheWindow(version);
    ExpectInstalled(inst, release, version);
    WaitFor([&] { return nginx.Requests().size() > mark + 2; }, 5s);
    auto sent = SentSince(nginx, mark, pack);
    std::cout << "[ delta    ] " << c.Name << ": " << sent.PackBytes << " bytes of a " << kSize << "-byte pack in "
              << sent.Ranges << " range answers" << std::endl;
    EXPECT_LE(sent.PackBytes, c.Bound) << ReadText(nginx.AccessLog().string());
    EXPECT_EQ(sent.Whole, 0) << ReadText(nginx.AccessLog().string());
    EXPECT_GE(sent.Ranges, 2);
  }

  // launcher --repair: 100 KiB of the installed pack damaged; the repair fetches about that.
  {
    auto damaged = release["data/world.pak"];
    damaged.replace(5000000, 100000, std::string(100000, '\0'));
    ASSERT_TRUE(core::WriteFile(inst / "data/world.pak", damaged, fs::perms(0644)));
    const std::size_t mark = nginx.Requests().size();
    SpawnSpec run;
    run.Argv = launcher;
    run.Argv.push_back("--repair");
    run.StdoutFile = (dir_ / "repair.out").string();
    run.StderrFile = (dir_ / "repair.err").string();
    auto child = Child::Start(run);
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_EQ((*child)->Wait(60s), 0) << ReadText(run.StdoutFile) << ReadText(run.StderrFile);
    ExpectInstalled(inst, release, "1.3.0");
    WaitFor([&] { return nginx.Requests().size() > mark + 1; }, 5s);
    auto sent = SentSince(nginx, mark, pack);
    EXPECT_LE(sent.PackBytes, 100000 + 96 * 1024) << ReadText(nginx.AccessLog().string());
    EXPECT_EQ(sent.Whole, 0);
  }
}

}  // namespace
