// Local game services for demos and end-to-end runs: the update manifest and game files, the
// server status feed, the news feed with its pictures (one HTTP server) and the sign-in WebSocket
// (a second server), all on 127.0.0.1, all from one folder.
//
//   game_services --dir FOLDER [--port N] [--ws-port N] [--settings FILE] [--write-config DIR]
//                 [--cert PEM --key PEM]
//
// FOLDER holds services.json (the settings, below), the manifest (default manifest.json, as the
// publish tool writes it), the release files (default release/) and the news pictures (default
// images/). Routes:
//   /launcher/v1/manifest         the manifest file, read at each request (republishing needs no restart)
//   /launcher/v1/manifest.sig     its signature beside it, when the release was signed
//   /launcher/v1/files/<path>     release files
//   /launcher/v1/servers          {"items":[{"id","name","online","status"}]}
//   /launcher/v1/news?limit=N     {"items":[...]} (the first N items)
//   /launcher/images/<key>        pictures
//   ws(s)://.../auth              the sign-in frame protocol
//
// services.json:
//   {"accounts": [{"user": "alice", "password": "secret", "session": "sess-1"}],
//    "servers":  [{"id": 1, "ip": "127.0.0.1", "port": 30101, "name": "Velmor", "state": 1,
//                  "online": 120, "status": "up"}],
//    "news":     [{"id": "n1", "title": "...", "body": "...", "author": "...",
//                  "image_key": "n1.jpg", "published_at": "2025-03-05T12:00:00Z"}],
//    "refusal": "неверный логин или пароль", "welcome": "ok",
//    "manifest": "manifest.json", "release_dir": "release", "images_dir": "images",
//    "tls": {"cert": "cert.pem", "key": "key.pem"}}
// A server's feed status defaults to "down" for state 0 and "up" otherwise. Relative paths are
// taken from FOLDER. With a certificate both servers speak TLS (https, wss).
//
// Prints the URLs and the launcher.config.json that points at them, then serves until SIGINT or
// SIGTERM. Exit codes: 0 after a signal, 1 when the services cannot start, 2 on wrong usage.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/error.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "services/http_server.h"
#include "services/ws_server.h"

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ts = testing_support;

namespace {

struct ServerRow {
  ts::FakeGameServer Game;
  std::int64_t Online = 0;
  std::string Status;  // the feed's word
};

struct NewsRow {
  std::string Id, Title, Body, Author, ImageKey, ImageUrl, PublishedAt;
};

struct Settings {
  std::vector<ts::Account> Accounts;
  std::vector<ServerRow> Servers;
  std::vector<NewsRow> News;
  std::string Refusal = "неверный логин или пароль";
  std::string Welcome = "ok";
  fs::path Manifest = "manifest.json", ReleaseDir = "release", ImagesDir = "images";
  fs::path Cert, Key;
};

struct Options {
  fs::path Dir, Settings, WriteConfig, Cert, Key;
  std::uint16_t Port = 0, WsPort = 0;
};

int Usage(const std::string& why) {
  std::cerr << "game_services: " << why << "\n"
            << "usage: game_services --dir FOLDER [--port N] [--ws-port N] [--settings FILE]\n"
            << "                     [--write-config DIR] [--cert PEM --key PEM]\n";
  return 2;
}

core::Result<std::uint16_t> ParsePort(const std::string& s) {
  try {
    size_t used = 0;
    long v = std::stol(s, &used);
    if (used == s.size() && v >= 0 && v <= 65535) return static_cast<std::uint16_t>(v);
  } catch (const std::exception&) {
  }
  return core::Failf("bad port %s", core::Quote(s));
}

core::Status ReadServer(const bj::value& v, ServerRow& row) {
  std::int64_t id = 0, port = 0, state = 1;
  core::json::ObjectReader r(v, "server");
  r.Int("id", id).Str("ip", row.Game.Ip).Int("port", port).Str("name", row.Game.Name).Int("state", state);
  r.Int("online", row.Online).Str("status", row.Status);
  if (!r.Outcome()) return r.Outcome();
  if (id < INT32_MIN || id > INT32_MAX) return core::Failf("server id %d out of range", id);
  if (port < 0 || port > 65535) return core::Failf("server port %d out of range", port);
  if (state < -128 || state > 127) return core::Failf("server state %d out of range", state);
  row.Game.Id = static_cast<std::int32_t>(id);
  row.Game.Port = static_cast<std::int32_t>(port);
  row.Game.State = static_cast<std::int8_t>(state);
  if (row.Status.empty()) row.Status = state == 0 ? "down" : "up";
  return {};
}

core::Result<Settings> LoadSettings(const fs::path& file, const fs::path& dir) {
  auto text = core::ReadFile(file);
  if (!text) return core::Wrap("read settings", text.error());
  auto doc = core::json::Parse(*text);
  if (!doc) return core::Wrap(core::Sprintf("parse %s", file.string()), doc.error());

  Settings s;
  std::string manifest, releaseDir, imagesDir, cert, key;
  core::json::ObjectReader r(*doc, "settings");
  r.Array<ts::Account>("accounts", s.Accounts, [](const bj::value& v, ts::Account& a) {
    core::json::ObjectReader ar(v, "account");
    ar.Str("user", a.User).Str("password", a.Password).Str("session", a.SessionId);
    return ar.Outcome();
  });
  r.Array<ServerRow>("servers", s.Servers, ReadServer);
  r.Array<NewsRow>("news", s.News, [](const bj::value& v, NewsRow& n) {
    core::json::ObjectReader nr(v, "news item");
    nr.Str("id", n.Id).Str("title", n.Title).Str("body", n.Body).Str("author", n.Author);
    nr.Str("image_key", n.ImageKey).Str("image_url", n.ImageUrl).Str("published_at", n.PublishedAt);
    return nr.Outcome();
  });
  r.Str("refusal", s.Refusal).Str("welcome", s.Welcome);
  r.Str("manifest", manifest).Str("release_dir", releaseDir).Str("images_dir", imagesDir);
  r.Custom("tls", [&](const bj::value& v) {
    core::json::ObjectReader tr(v, "tls");
    tr.Str("cert", cert).Str("key", key);
    return tr.Outcome();
  });
  if (!r.Outcome()) return core::Wrap(core::Sprintf("parse %s", file.string()), r.Outcome().error());
  for (const auto& a : s.Accounts)
    if (a.SessionId.empty()) return core::Failf("account %s has no session", core::Quote(a.User));

  auto resolve = [&](const std::string& p, const fs::path& dflt) { return dir / (p.empty() ? dflt : fs::path(p)); };
  s.Manifest = resolve(manifest, s.Manifest);
  s.ReleaseDir = resolve(releaseDir, s.ReleaseDir);
  s.ImagesDir = resolve(imagesDir, s.ImagesDir);
  if (!cert.empty() || !key.empty()) {
    if (cert.empty() || key.empty()) return core::Fail("tls needs both cert and key");
    s.Cert = dir / cert;
    s.Key = dir / key;
  }
  return s;
}

std::string ServersFeed(const Settings& s) {
  bj::array items;
  for (const auto& row : s.Servers)
    items.push_back(bj::object{{"id", std::to_string(row.Game.Id)},
                               {"name", row.Game.Name},
                               {"online", row.Online},
                               {"status", row.Status}});
  return core::json::Compact(bj::object{{"items", std::move(items)}});
}

// The "limit" parameter of a query ("a=1&limit=3"); nothing when absent or not a number.
std::optional<size_t> LimitOf(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    if (part.starts_with("limit=")) {
      try {
        long v = std::stol(std::string(part.substr(6)));
        if (v >= 0) return static_cast<size_t>(v);
      } catch (const std::exception&) {
      }
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string NewsFeed(const Settings& s, std::optional<size_t> limit) {
  bj::array items;
  for (const auto& n : s.News) {
    if (limit && items.size() >= *limit) break;
    bj::object o{{"id", n.Id}, {"title", n.Title}, {"body", n.Body}, {"author", n.Author}};
    if (!n.ImageKey.empty()) o["image_key"] = n.ImageKey;
    if (!n.ImageUrl.empty()) o["image_url"] = n.ImageUrl;
    if (!n.PublishedAt.empty()) o["published_at"] = n.PublishedAt;
    items.push_back(std::move(o));
  }
  return core::json::Compact(bj::object{{"items", std::move(items)}});
}

// One line per feed or manifest request, so that a watcher can follow the launcher's traffic.
void Note(const ts::HttpRequestInfo& req) {
  std::cout << ("game_services: " + req.Method + " " + req.Target + "\n") << std::flush;
}

struct Running {
  std::unique_ptr<ts::HttpServer> Http;
  std::unique_ptr<ts::WsServer> Ws;
};

// The fixtures report a port that cannot be bound or a bad certificate by throwing; this is the
// one place where that becomes an error value.
core::Result<Running> Start(const Settings& s, const Options& o) {
  Running run;
  const bool tls = !s.Cert.empty();
  try {
    run.Http = std::make_unique<ts::HttpServer>(
        ts::HttpServer::Options{.Tls = tls, .Threads = 4, .Port = o.Port, .CertFile = s.Cert, .KeyFile = s.Key});
  } catch (const std::exception& e) {
    return core::Failf("start http server on port %d: %s", o.Port, e.what());
  }
  try {
    run.Ws = std::make_unique<ts::WsServer>(ts::WsServer::Options{
        .Tls = tls, .StallHandshake = false, .Address = "127.0.0.1", .Port = o.WsPort, .CertFile = s.Cert, .KeyFile = s.Key});
  } catch (const std::exception& e) {
    return core::Failf("start websocket server on port %d: %s", o.WsPort, e.what());
  }

  const fs::path manifest = s.Manifest;
  run.Http->SetHandler("/launcher/v1/manifest", [manifest](const ts::HttpRequestInfo& req) {
    Note(req);
    auto body = core::ReadFile(manifest);
    if (!body) return ts::HttpReply().WithStatus(404).WithBody(body.error().Text() + "\n", "text/plain; charset=utf-8");
    return ts::HttpReply().WithBody(std::move(*body), "application/json");
  });
  // A signed release's signature, written by publish beside the manifest; 404 when unsigned.
  run.Http->SetHandler("/launcher/v1/manifest.sig", [sig = core::WithSuffix(manifest, ".sig")](const ts::HttpRequestInfo& req) {
    Note(req);
    auto body = core::ReadFile(sig);
    if (!body) return ts::HttpReply().WithStatus(404).WithBody(body.error().Text() + "\n", "text/plain; charset=utf-8");
    return ts::HttpReply().WithBody(std::move(*body), "text/plain");
  });
  run.Http->ServeDir("/launcher/v1/files/", s.ReleaseDir);
  run.Http->SetHandler("/launcher/v1/servers", [feed = ServersFeed(s)](const ts::HttpRequestInfo& req) {
    Note(req);
    return ts::HttpReply().WithBody(feed, "application/json");
  });
  run.Http->SetHandler("/launcher/v1/news", [s](const ts::HttpRequestInfo& req) {
    Note(req);
    return ts::HttpReply().WithBody(NewsFeed(s, LimitOf(req.Query)), "application/json");
  });
  run.Http->ServeDir("/launcher/images/", s.ImagesDir);

  ts::LoginResponderOptions login;
  login.Accounts = s.Accounts;
  for (const auto& row : s.Servers) login.Servers.push_back(row.Game);
  login.Refusal = s.Refusal;
  login.Welcome = s.Welcome;
  // The outcome of each sign-in goes to the output too (never the password).
  run.Ws->SetHandler([respond = ts::LoginResponder(login), accounts = login.Accounts](const ts::WsReceived& m) {
    auto attempt = m.Binary ? ts::DecodeLoginFrame(m.Data) : std::nullopt;
    bool ok = attempt && std::any_of(accounts.begin(), accounts.end(), [&](const ts::Account& a) {
                return a.User == attempt->User && a.Password == attempt->Password;
              });
    std::cout << core::Sprintf("game_services: sign-in %s: %s\n", attempt ? core::Quote(attempt->User) : "(no login frame)",
                               ok ? "accepted" : "refused")
              << std::flush;
    return respond(m);
  });
  return run;
}

bj::object LauncherConfig(const Running& run) {
  const std::string base = run.Http->BaseURL();
  return bj::object{{"update_url", base + "/launcher/v1/manifest"},
                    {"auth_url", run.Ws->URL("/auth")},
                    {"news_url", base + "/launcher/v1/news"},
                    {"servers_url", base + "/launcher/v1/servers"},
                    {"image_base", base + "/launcher/images/"}};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage("unknown or incomplete option " + a);
    std::string v = argv[++i];
    if (a == "--dir") o.Dir = v;
    else if (a == "--settings") o.Settings = v;
    else if (a == "--write-config") o.WriteConfig = v;
    else if (a == "--cert") o.Cert = v;
    else if (a == "--key") o.Key = v;
    else if (a == "--port" || a == "--ws-port") {
      auto p = ParsePort(v);
      if (!p) return Usage(a + ": " + p.error().Text());
      (a == "--port" ? o.Port : o.WsPort) = *p;
    } else return Usage("unknown option " + a);
  }
  if (o.Dir.empty()) return Usage("--dir is required");
  std::error_code ec;
  if (!fs::is_directory(o.Dir, ec)) return Usage("not a directory: " + o.Dir.string());
  o.Dir = fs::absolute(o.Dir);
  if (o.Settings.empty()) o.Settings = o.Dir / "services.json";
  if (o.Cert.empty() != o.Key.empty()) return Usage("--cert and --key go together");

  auto settings = LoadSettings(o.Settings, o.Dir);
  if (!settings) {
    std::cerr << "game_services: " << settings.error().Text() << "\n";
    return 1;
  }
  if (!o.Cert.empty()) {
    settings->Cert = fs::absolute(o.Cert);
    settings->Key = fs::absolute(o.Key);
  }

  // Block the stop signals before any server thread exists, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto run = Start(*settings, o);
  if (!run) {
    std::cerr << "game_services: " << run.error().Text() << "\n";
    return 1;
  }
  const bj::object config = LauncherConfig(*run);
  const std::string configText = core::json::Indented(config);
  if (!o.WriteConfig.empty()) {
    // Written only once both servers listen, so that a script may wait for the file.
    const fs::path target = o.WriteConfig / "launcher.config.json";
    auto st = core::ReplaceFile(target, configText + "\n",
                                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    if (!st) {
      std::cerr << "game_services: write " << target.string() << ": " << st.error().Cause.Text() << "\n";
      return 1;
    }
  }

  std::cout << "game_services: http " << run->Http->BaseURL() << " (port " << run->Http->Port() << ")\n"
            << "game_services: auth " << run->Ws->URL("/auth") << " (port " << run->Ws->Port() << ")\n"
            << "game_services: " << settings->Accounts.size() << " accounts, " << settings->Servers.size()
            << " servers, " << settings->News.size() << " news items, release from "
            << settings->ReleaseDir.string() << "\n";
  if (!settings->Cert.empty()) std::cout << "game_services: clients must trust " << settings->Cert.string() << "\n";
  std::cout << "launcher.config.json:\n" << configText << "\n";
  if (!o.WriteConfig.empty())
    std::cout << "game_services: wrote " << (o.WriteConfig / "launcher.config.json").string() << "\n";
  std::cout << "game_services: serving until SIGINT or SIGTERM" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  std::cout << "game_services: " << (sig == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
  run->Ws.reset();
  run->Http.reset();
  return 0;
}
