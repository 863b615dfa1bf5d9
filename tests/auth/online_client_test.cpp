// The WebSocket sign-in client against a real loopback WebSocket server.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "auth/frames.h"
#include "auth/online_client.h"
#include "services/http_server.h"
#include "services/ws_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::EncodeLoginReply;
using testing_support::EncodeRawServerFrame;
using testing_support::EncodeServerFrame;
using testing_support::FakeGameServer;
using testing_support::LoginReplyBody;
using testing_support::WsReceived;
using testing_support::WsReply;
using testing_support::WsServer;
using Clock = std::chrono::steady_clock;

const char* const kUser = "alice";
// Distinctive enough to search for: the failure tests look for this text in every error they get
// and expect not to find it.
const char* const kPassword = "s3cr3t-pw";
const char* const kSession = "sess-7f3a";

const std::vector<FakeGameServer> kListA = {{7, "127.0.0.1", 30101, "Velmor", 1}, {-5, "10.0.0.9", 30102, "Дурнаск", 2}};
const std::vector<auth::Server> kWantA = {{"7", "Velmor", "", "127.0.0.1:30101", 0, "online"},
                                          {"-5", "Дурнаск", "", "10.0.0.9:30102", 0, "maintenance"}};
// Covers the state that list A lacks: 0 reads "offline". It shares no entry with list A, so a test
// can tell which reply the client kept.
const std::vector<FakeGameServer> kListB = {{1, "192.168.1.1", 1, "B", 0}};
const std::vector<auth::Server> kWantB = {{"1", "B", "", "192.168.1.1:1", 0, "offline"}};

// A successful reply is one that carries a session id. The message does not decide it: "ok" here
// and the empty message in the 64 KiB case of Replies both sign in.
WsReply Welcome(const std::vector<FakeGameServer>& servers, bool compress = false) {
  return WsReply::Binary(EncodeServerFrame(101, EncodeLoginReply({"ok", "vc", servers, kSession}), compress));
}

// The empty session id is what makes this a refusal. Servers can still be passed, to check that a
// refused sign-in does not store them.
WsReply Refuse(std::string msg, std::vector<FakeGameServer> servers = {}) {
  return WsReply::Binary(EncodeServerFrame(101, EncodeLoginReply({std::move(msg), "", std::move(servers), ""})));
}

// ASSERT macros cannot be used in a function that returns a value, so a failed call is recorded
// with EXPECT and an empty list is returned, which keeps the error result from being dereferenced.
std::vector<auth::Server> Listed(auth::WSClient& c) {
  auto l = c.ListServers(core::Context::Background(), "");
  EXPECT_TRUE(l);
  return l ? *l : std::vector<auth::Server>{};
}

// A port on which nothing listens.
std::uint16_t ClosedPort() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The number is read while the acceptor is open, and
  // the acceptor closes on return, so a later connect to that port is refused.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs the whole exchange with a plain and with a compressed reply; what the client returns and
// what the server saw must be the same for both.
TEST(WSClient, SignsInAndKeepsTheServerList) {
  for (bool compress : {false, true}) {
    WsServer srv;
    srv.SetHandler(testing_support::LoginResponder(
        {.Accounts = {{kUser, kPassword, kSession}}, .Servers = kListA, .Compress = compress}));
    // The query string is here for the Target check below: it has to reach the server unchanged in
    // the upgrade request.
    auth::WSClient c(srv.URL("/auth?v=1"));
    EXPECT_TRUE(Listed(c).empty());  // before any sign-in

    auto s = c.Login(core::Context::Background(), kUser, kPassword);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Token, kSession);
    EXPECT_EQ(s->UserName, kUser);
    EXPECT_EQ(Listed(c), kWantA);

    // Exactly one binary message, the login frame; no subprotocol; closed normally.
    auto msgs = srv.Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].Binary);
    // Compares bytes, so building the login frame twice from the same user and password has to
    // give the same result.
    EXPECT_EQ(msgs[0].Data, *auth::BuildLoginFrame(kUser, kPassword));
    auto hs = srv.Handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].Target, "/auth?v=1");
    EXPECT_EQ(hs[0].Host, "127.0.0.1:" + std::to_string(srv.Port()));
    EXPECT_EQ(hs[0].Subprotocol, "");
    // The server sees the end of the connection on its own side, so wait for it before comparing
    // close codes. 1000 is WebSocket's normal closure.
    ASSERT_TRUE(srv.WaitForEnded(1));
    EXPECT_EQ(srv.CloseCodes(), std::vector<int>{1000});
  }
}

TEST(WSClient, EmptyCredentialsMakeNoConnection) {
  WsServer srv;
  auth::WSClient c(srv.URL("/auth"));
  // One field is empty at a time, so a check that looked at only one of them would fail here.
  for (auto [user, password] : {std::pair{"", "pw"}, std::pair{"user", ""}}) {
    auto s = c.Login(core::Context::Background(), user, password);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), auth::ErrInvalidCredentials().Text());
    EXPECT_TRUE(s.error().Is(core::Errc::InvalidCredentials));
  }
  // A client without a URL. The credentials are filled in this time, so the error is about the URL
  // and not about them.
  auth::WSClient unset;
  auto s = unset.Login(core::Context::Background(), kUser, kPassword);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "auth URL is not configured");
  EXPECT_EQ(srv.Connections(), 0);
}

// Each case: a first sign-in succeeds with list A, then the second gets the case's reply.
TEST(WSClient, Replies) {
  // The session id is a single byte so that the tail has a known size. Dropping four bytes removes
  // the session field and the state of the last server, index 1, which is why the expected error
  // names server[1].
  std::string cutBeforeState = EncodeLoginReply({"", "", kListA, "s"});
  cutBeforeState.resize(cutBeforeState.size() - 2 - 1 - 1);  // session id field, its byte, the state byte
  std::string fits = EncodeServerFrame(101, EncodeLoginReply({"", "", kListB, kSession}));
  // 65536 bytes is the largest message the client accepts; another case sends 65537 and is
  // rejected. The padding follows a complete frame, so the sign-in still succeeds and stores list
  // B.
  fits.resize(65536, 'z');  // bytes past the frame are ignored

  // The raw counts are hexadecimal: 00002711 is 10001, and fffffff6 is read as a signed 32-bit
  // number, giving -10 and not a huge positive count.
  struct Case {
    const char* Name;
    WsReply Reply;
    std::string WantErr;                // empty: success
    std::vector<auth::Server> WantList;  // ListServers afterwards when successful
    // Close codes the server records, the first sign-in's first. Most cases end with a normal
    // close even after a bad reply. An oversized message is answered with 1009, message too big,
    // and when the server closes first only the first sign-in's code is listed.
    std::vector<int> WantCloses = {1000, 1000};
  } cases[] = {
      {"refusal with a message", Refuse(" \t Неверный пароль \n"), "Неверный пароль", {}},
      {"refusal, Unicode white space only", Refuse("\u00a0 \u3000\u2003\n\t"), "сервер отклонил вход", {}},
      {"refusal, empty message", Refuse(""), "сервер отклонил вход", {}},
      {"refusal listing servers keeps the old list", Refuse("нет", kListB), "нет", {}},
      {"action 102", WsReply::Binary(EncodeServerFrame(102, EncodeLoginReply({"", "", {}, kSession}))),
       "unexpected action id from server: 102", {}},
      {"negative action", WsReply::Binary(EncodeServerFrame(-1, "")), "unexpected action id from server: -1", {}},
      {"text message", WsReply::Text("hello"), "unexpected ws message type: MessageText", {}},
      {"count 10001", WsReply::Binary(EncodeServerFrame(101, testing_support::Unhex("0000 0000 00002711"))),
       "parse server list: server count out of range: 10001", {}},
      {"count with the top bit set", WsReply::Binary(EncodeServerFrame(101, testing_support::Unhex("0000 0000 fffffff6"))),
       "parse server list: server count out of range: -10", {}},
      {"second record ends before its state", WsReply::Binary(EncodeServerFrame(101, cutBeforeState)),
       "parse server list: server[1] state: EOF", {}},
      {"frame too short", WsReply::Binary("abc"), "parse server frame: frame too short: 3 bytes", {}},
      {"compressed flag on plain bytes", WsReply::Binary(EncodeRawServerFrame(1, "not zlib at all")),
       "parse server frame: decompress payload: zlib: incorrect header check", {}},
      {"server closes instead", WsReply::Close(4000, "bye"), "read login response: received close frame: code 4000, reason \"bye\"",
       {}, {1000}},
      {"message over 64 KiB", WsReply::Binary(std::string(65537, '\0')), "read login response: message larger than 65536 bytes",
       {}, {1000, 1009}},
      {"message of exactly 64 KiB", WsReply::Binary(fits), "", kWantB},
      {"compressed reply", Welcome(kListB, true), "", kWantB},
      {"no servers", Welcome({}), "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WsServer srv;
    // Connections are numbered from 1 and each case has its own server, so connection 1 is the
    // preparing sign-in and connection 2 gets the reply under test.
    srv.SetHandler([&](const WsReceived& m) { return m.Connection == 1 ? Welcome(kListA) : c.Reply; });
    auth::WSClient client(srv.URL("/auth"));
    ASSERT_TRUE(client.Login(core::Context::Background(), kUser, kPassword));
    // Without this check, the later comparison with list A could not show that a failed sign-in
    // left the list alone.
    ASSERT_EQ(Listed(client), kWantA);

    auto s = client.Login(core::Context::Background(), kUser, kPassword);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->Token, kSession);
      // A success replaces the list even when the reply has no servers: list A gives way to an
      // empty one.
      EXPECT_EQ(Listed(client), c.WantList);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.WantErr);
      EXPECT_EQ(s.error().Text().find(kPassword), std::string::npos);
      // Whatever the failure, list A stays, also after the refusal that carried list B.
      EXPECT_EQ(Listed(client), kWantA);
    }
    ASSERT_TRUE(srv.WaitForEnded(2));
    EXPECT_EQ(srv.CloseCodes(), c.WantCloses);
  }
}

// One client signs in three times: refused, then list A, then list B. The final list is B alone,
// so a new list replaces the old one and is not added to it.
TEST(WSClient, ConsecutiveSignInsKeepTheLastList) {
  WsServer srv;
  srv.SetHandler([](const WsReceived& m) {
    switch (m.Connection) {
      case 1: return Refuse("no");
      case 2: return Welcome(kListA);
      default: return Welcome(kListB);
    }
  });
  auth::WSClient c(srv.URL("/"));
  ASSERT_FALSE(c.Login(core::Context::Background(), kUser, kPassword));
  EXPECT_TRUE(Listed(c).empty());  // a refusal with no success before it
  ASSERT_TRUE(c.Login(core::Context::Background(), kUser, kPassword));
  ASSERT_TRUE(c.Login(core::Context::Background(), kUser, kPassword));
  EXPECT_EQ(Listed(c), kWantB);
}

// The reply on connection 1 is held back for 400 ms while connection 2 is answered at once. The
// second sign-in therefore stores list B first, and the earlier one overwrites it with list A when
// it finishes.
TEST(WSClient, OverlappingSignInsTheLastToFinishDecides) {
  WsServer srv;
  srv.SetHandler([](const WsReceived& m) { return m.Connection == 1 ? Welcome(kListA).After(400ms) : Welcome(kListB); });
  auth::WSClient c(srv.URL("/"));
  // Written by the slow thread and polled by this one, hence atomic. It is set only after Login
  // has returned, so once it reads true list A is already stored.
  std::atomic<bool> firstDone{false};
  std::thread slow([&] {
    EXPECT_TRUE(c.Login(core::Context::Background(), kUser, kPassword));
    firstDone = true;
  });
  while (srv.Messages().empty()) std::this_thread::sleep_for(5ms);
  // The server already holds the slow sign-in's message, so that one is sure to be connection 1
  // and this one gets the immediate reply.
  ASSERT_TRUE(c.Login(core::Context::Background(), kUser, kPassword));
  // Proves that the two really overlapped: the slow sign-in must still be waiting when the second
  // is done.
  EXPECT_FALSE(firstDone.load());
  while (!firstDone) Listed(c);  // readers run alongside the sign-in
  slow.join();
  EXPECT_EQ(Listed(c), kWantA);
}

TEST(WSClient, DialFailures) {
  testing_support::HttpServer http;
  // A plain HTTP server that answers the upgrade request with 404, so the error has a status to
  // name.
  http.SetStatus("/auth", 404);
  // The TLS cases need the TLS servers (not in every build).
  std::optional<WsServer> tls, otherName;
  if (testing_support::kServersHaveTls) {
    tls.emplace(WsServer::Options{.Tls = true});
    // Listens on an address that the test certificate does not cover. Its CA is supplied in that
    // case, so only the name can make verification fail.
    otherName.emplace(WsServer::Options{.Tls = true, .Address = "127.0.0.2"});
  }
  const std::string closedPort = std::to_string(ClosedPort());
  const std::string refused = "ws://127.0.0.1:" + closedPort + "/auth";
#ifdef _WIN32
  const std::string refusal = "cannot connect";  // WinHTTP's cause
#else
  const std::string refusal = "Connection refused";
#endif

  struct Case {
    const char* Name;
    std::string Url;
    std::string ExtraCa;
    // Compared as a prefix because the rest, such as the resolver's or the system's own wording,
    // differs between machines.
    std::string WantPrefix;  // after "dial <url>: "
    bool NeedsTls = false;
  } cases[] = {
      {"refused", refused, "", "connect 127.0.0.1:" + closedPort + ": " + refusal},
      {"unknown host", "ws://nonexistent.invalid/auth", "", "lookup nonexistent.invalid: "},
      {"not a WebSocket server", "ws://127.0.0.1:" + std::to_string(http.Port()) + "/auth", "",
       "websocket handshake: server answered 404 Not Found"},
      {"unsupported scheme", "ftp://127.0.0.1/auth", "", "unsupported url scheme \"ftp\""},
      {"not a URL", "::not a url", "", "invalid url: "},
      {"no host", "ws:///auth", "", "invalid url: missing host"},
      {"TLS without the test CA", tls ? tls->URL("/auth") : "", "", "tls handshake: certificate verify failed", true},
      {"TLS, name not in the certificate", otherName ? otherName->URL("/auth") : "",
       otherName ? otherName->CaFile().string() : "", "tls handshake: certificate verify failed", true},
      {"TLS, unreadable CA file", tls ? tls->URL("/auth") : "", "/nonexistent/ca.pem", "tls setup: load /nonexistent/ca.pem: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without TLS servers these cases hold an empty URL, so they must not run.
    if (c.NeedsTls && !tls) continue;
    auth::WSClient client(c.Url);
    client.ExtraCAFile = c.ExtraCa;
    client.DialTimeout = 5s;
    auto s = client.Login(core::Context::Background(), kUser, kPassword);
    ASSERT_FALSE(s);
    std::string want = "dial " + c.Url + ": " + c.WantPrefix;
    EXPECT_EQ(s.error().Text().find(kPassword), std::string::npos);
    EXPECT_EQ(s.error().Text().substr(0, want.size()), want) << s.error().Text();
  }
  if (tls) {
    // Still 0 although two cases got as far as the TLS handshake: a rejected certificate ends the
    // attempt before a WebSocket connection exists.
    EXPECT_EQ(tls->Connections(), 0);
    EXPECT_EQ(otherName->Connections(), 0);
  }
}

TEST(WSClient, PasswordInTheURLIsMaskedInErrors) {
  auth::WSClient c("ws://user:hunter2@127.0.0.1:" + std::to_string(ClosedPort()) + "/auth");
  auto s = c.Login(core::Context::Background(), kUser, kPassword);
  ASSERT_FALSE(s);
  // The mask is five characters for a seven-letter password, so it does not give away the length.
  // The user name stays readable.
  EXPECT_TRUE(s.error().Text().starts_with("dial ws://user:xxxxx@127.0.0.1:")) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("hunter2"), std::string::npos);
}

TEST(WSClient, SignsInOverTLS) {
  if (!testing_support::kServersHaveTls) GTEST_SKIP() << testing_support::kNoTls;
  WsServer srv({.Tls = true});
  srv.SetHandler(testing_support::LoginResponder({.Accounts = {{kUser, kPassword, kSession}}, .Servers = kListB}));
  // The certificate has to be valid for both the address and the host name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auth::WSClient c("wss://" + host + ":" + std::to_string(srv.Port()) + "/auth");
    c.ExtraCAFile = srv.CaFile().string();
    auto s = c.Login(core::Context::Background(), kUser, kPassword);
    ASSERT_TRUE(s) << host << ": " << s.error().Text();
    EXPECT_EQ(Listed(c), kWantB);
  }
  ASSERT_TRUE(srv.WaitForEnded(2));
  EXPECT_EQ(srv.CloseCodes(), (std::vector<int>{1000, 1000}));
}

// Every wait ends by its own limit or by the caller's context, with the context's kind kept.
TEST(WSClient, DeadlinesAndCancellation) {
  // The three kinds of silence stop a sign-in at different points: this server never answers the
  // upgrade, the silent one reads but sends no reply, and the stalled one stops reading too.
  WsServer noUpgrade({.StallHandshake = true});
  WsServer silent;
  silent.SetReply(WsReply::Silent());
  WsServer stalled;
  stalled.SetReply(WsReply::Stall());
  std::optional<WsServer> silentTls;
  if (testing_support::kServersHaveTls) {
    silentTls.emplace(WsServer::Options{.Tls = true});
    silentTls->SetReply(WsReply::Silent());
  }

  // Each row sets just the one limit or cancellation that should end its sign-in and leaves the
  // others at 0, so the error can be traced to it.
  struct Case {
    const char* Name;
    WsServer* Srv;
    std::chrono::milliseconds DialTimeout, Timeout;
    std::chrono::milliseconds CallerTimeout;  // 0: none
    std::chrono::milliseconds CancelAfter;    // 0: never
    // A suffix, because handshake errors begin with "dial" and a URL whose port changes from run
    // to run.
    std::string WantSuffix;
    core::Errc Kind;
  } cases[] = {
      {"upgrade never answered", &noUpgrade, 200ms, 0ms, 0ms, 0ms, ": websocket handshake: context deadline exceeded",
       core::Errc::DeadlineExceeded},
      {"reply never comes", &silent, 0ms, 300ms, 0ms, 0ms, "read login response: context deadline exceeded",
       core::Errc::DeadlineExceeded},
      {"peer stops reading", &stalled, 0ms, 300ms, 0ms, 0ms, "read login response: context deadline exceeded",
       core::Errc::DeadlineExceeded},
      {"caller's deadline is shorter", &silent, 0ms, 0ms, 300ms, 0ms, "read login response: context deadline exceeded",
       core::Errc::DeadlineExceeded},
      {"caller cancels while waiting", &silent, 0ms, 0ms, 0ms, 200ms, "read login response: context canceled",
       core::Errc::Canceled},
      {"caller cancels during the handshake", &noUpgrade, 0ms, 0ms, 0ms, 200ms, ": websocket handshake: context canceled",
       core::Errc::Canceled},
      {"TLS reply never comes", silentTls ? &*silentTls : nullptr, 0ms, 300ms, 0ms, 0ms,
       "read login response: context deadline exceeded", core::Errc::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Srv) continue;  // a TLS server, where there is none
    auth::WSClient client(c.Srv->URL("/auth"));
    client.DialTimeout = c.DialTimeout;
    client.Timeout = c.Timeout;
    if (silentTls) client.ExtraCAFile = silentTls->CaFile().string();
    // Every row gets a cancellable context. A caller's timeout is layered on top of it, and the
    // cancelling thread works on its own copy, whose Cancel also reaches the context that Login
    // waits on.
    auto ctx = core::Context::Background().WithCancel();
    if (c.CallerTimeout.count()) ctx = ctx.WithTimeout(c.CallerTimeout);
    std::thread canceller;
    if (c.CancelAfter.count())
      canceller = std::thread([ctx, d = c.CancelAfter] {
        std::this_thread::sleep_for(d);
        ctx.Cancel();
      });
    auto start = Clock::now();
    auto s = client.Login(ctx, kUser, kPassword);
    auto took = Clock::now() - start;
    // Joined before the first ASSERT, which would return from the test, and destroying a thread
    // that is still joinable ends the program. The time is taken earlier, so the join does not
    // count.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(s);
    const auto& text = s.error().Text();
    EXPECT_TRUE(text.ends_with(c.WantSuffix)) << text;
    EXPECT_TRUE(s.error().Is(c.Kind)) << text;
    // The limit plus at most the one-second closing handshake, with room for a loaded machine.
    EXPECT_LT(took, 4s);
  }
  // The servers that kept reading saw a normal close from every sign-in.
  ASSERT_TRUE(silent.WaitForEnded(3));
  // Three rows use the silent server: the client's timeout, the caller's deadline and the
  // cancellation. Giving up on the reply still sends a normal close in each.
  EXPECT_EQ(silent.CloseCodes(), (std::vector<int>{1000, 1000, 1000}));
  if (silentTls) {
    ASSERT_TRUE(silentTls->WaitForEnded(1));
    EXPECT_EQ(silentTls->CloseCodes(), std::vector<int>{1000});
  }
}

// The context is cancelled before Login starts. The error keeps the usual dial prefix and the
// Canceled kind, and the server sees no connection.
TEST(WSClient, AlreadyCancelledContextDialsNothing) {
  WsServer srv;
  auth::WSClient c(srv.URL("/auth"));
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  auto s = c.Login(ctx, kUser, kPassword);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "dial " + srv.URL("/auth") + ": context canceled");
  EXPECT_TRUE(s.error().Is(core::Errc::Canceled));
  EXPECT_EQ(srv.Connections(), 0);
}

}  // namespace
