// A loopback WebSocket server for tests (Boost.Beast over Asio, 127.0.0.1, a port chosen by the
// system), running on its own thread from construction to destruction. It records what clients
// send and answers each message the way the test says.
//
//   testing_support::WsServer srv;                             // ws://127.0.0.1:PORT
//   srv.SetReply(WsReply::Binary(frameBytes));                 // every message gets these bytes
//   srv.SetHandler([](const WsReceived& m) { return WsReply::Text("hello"); });
//   auth::WSClient c(srv.URL("/auth"));
//   ... c.Login(...) ...
//   srv.WaitForEnded(1);                                       // the client's close has arrived
//   EXPECT_EQ(srv.CloseCodes(), std::vector<int>{1000});
//
//   testing_support::WsServer tls({.Tls = true});              // wss with SharedTestCertificate()
//   c.ExtraCAFile = tls.CaFile().string();
//
// The sign-in protocol, answered from a table of accounts (also used by the local game services):
//
//   srv.SetHandler(LoginResponder({.Accounts = {{"alice", "secret", "sess-1"}},
//                                  .servers = {{7, "127.0.0.1", 30101, "Velmor", 1}}}));
//
// Replies:
//   Binary / Text  send one message of that type, then keep reading;
//   Close          send a close frame with the code and reason (the connection then ends);
//   Silent         answer nothing but keep reading, so a client's close is still echoed;
//   Stall          answer nothing and stop reading: the connection hangs until the server goes.
// Any reply may wait `delay` first. A connection with no handler set is Silent.
//
// Handlers run on the server's thread, one message at a time, and should return promptly. The
// destructor stops the server, drops every connection and joins its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/auth_frames.h"

namespace testing_support {

struct WsReceived {
  int Connection = 0;  // 1 for the first accepted upgrade, 2 for the next, ...
  bool Binary = true;
  std::string Data;
};

struct WsReply {
  enum class Type { Binary, Text, Close, Silent, Stall };
  Type Kind = Type::Silent;
  std::string Data;                // Binary, Text
  std::uint16_t CloseCode = 1000;  // Close
  std::string CloseReason;         // Close
  std::chrono::milliseconds Delay{0};

  static WsReply Binary(std::string bytes) { return Of(Type::Binary, std::move(bytes)); }
  static WsReply Text(std::string text) { return Of(Type::Text, std::move(text)); }
  static WsReply Close(std::uint16_t code = 1000, std::string reason = {}) {
    WsReply r = Of(Type::Close);
    r.CloseCode = code;
    r.CloseReason = std::move(reason);
    return r;
  }
  static WsReply Silent() { return {}; }
  static WsReply Stall() { return Of(Type::Stall); }
  WsReply After(std::chrono::milliseconds d) && {
    Delay = d;
    return std::move(*this);
  }

 private:
  static WsReply Of(Type k, std::string data = {}) {
    WsReply r;
    r.Kind = k;
    r.Data = std::move(data);
    return r;
  }
};

using WsHandler = std::function<WsReply(const WsReceived&)>;

// The HTTP upgrade request of one connection.
struct WsHandshake {
  std::string Target;       // path and query as received
  std::string Host;         // the Host header
  std::string Subprotocol;  // Sec-WebSocket-Protocol, empty when absent
};

class WsServer {
 public:
  struct Options {
    bool Tls = false;
    // Accept TCP connections (and TLS, when on) but never answer the upgrade request.
    bool StallHandshake = false;
    // The loopback address to listen on (another 127.x address gives a host the test
    // certificate does not name).
    std::string Address = "127.0.0.1";
    // 0: a port chosen by the system.
    std::uint16_t Port = 0;
    // PEM files of the certificate chain and key to present; empty: SharedTestCertificate().
    std::filesystem::path CertFile{}, KeyFile{};
  };
  WsServer();
  explicit WsServer(Options opts);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t Port() const;
  // "ws://ADDRESS:PORT" or "wss://ADDRESS:PORT" followed by path.
  std::string URL(std::string_view path = "/") const;
  // The PEM file a client must trust to reach the wss server (empty without TLS servers).
  std::filesystem::path CaFile() const;

  void SetHandler(WsHandler handler);
  void SetReply(WsReply reply);  // the same reply to every message

  // Every message received, in order of arrival.
  std::vector<WsReceived> Messages() const;
  std::vector<WsHandshake> Handshakes() const;
  // Close codes received from clients, in order (a close frame without a code is not listed).
  std::vector<int> CloseCodes() const;
  // Upgrades completed, and connections that have ended since (any way, either side).
  int Connections() const;
  int Ended() const;
  // Waits until Ended() >= n; false after the timeout.
  bool WaitForEnded(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The sign-in protocol answered from a table of accounts; the frames themselves are in
// services/auth_frames.h.

struct Account {
  std::string User;
  std::string Password;
  std::string SessionId;
};

struct LoginResponderOptions {
  std::vector<Account> Accounts;
  std::vector<FakeGameServer> Servers;  // sent with every successful sign-in
  std::string Welcome = "ok";           // msg of a successful reply
  std::string Refusal = "неверный логин или пароль";  // msg of a refused one
  bool Compress = false;
};
// Answers each login frame: a known user with the right password gets its session id and the
// servers; anyone else gets the refusal and no session. A message that is not a login frame
// is answered with a close frame (1002).
WsHandler LoginResponder(LoginResponderOptions opts);

}  // namespace testing_support
