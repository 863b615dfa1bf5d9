/*
 * Signs in over a WebSocket that lives for one Login: dial, send the login frame, read a single
 * reply, decode it and close. The decoded server list is stored in lastServers_, and ListServers
 * answers from there without using the network, so it has nothing to give until a Login has
 * succeeded.
 */
#include "auth/online_client.h"

#include <optional>

#include "auth/frames.h"
#include "core/format.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/websocket.h"

namespace auth {

namespace {

// Closes the connection with 1000 on every way out of Login, within the caller's context: the
// closing handshake is part of the sign-in's time, not extra.
struct CloseOnExit {
  // Both are references: the socket and the context must outlive this object. Login declares it
  // after ws, so it is destroyed first.
  platform::WebSocket& Ws;
  const core::Context& Ctx;
  ~CloseOnExit() { Ws.Close(Ctx, 1000, ""); }
};

}  // namespace

core::Result<Session> WSClient::Login(const core::Context& ctx, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return core::Fail(ErrInvalidCredentials());
  if (AuthURL.empty()) return core::Fail("auth URL is not configured");

  platform::WsDialOptions opts;
  opts.MaxMessageBytes = kMaxMessageBytes;
  opts.ExtraCaFile = ExtraCAFile;
  std::unique_ptr<platform::WebSocket> ws;
  {
    core::ScopedContext dialCtx(ctx.WithTimeout(DialTimeout.count() ? DialTimeout : kDefaultDialTimeout));
    auto dialed = platform::DialWebSocket(dialCtx, AuthURL, opts);
    if (!dialed) return core::Wrap(core::Sprintf("dial %s", core::RedactURL(AuthURL)), dialed.error());
    ws = std::move(*dialed);
  }
  // Placed after the dial has succeeded, as ws is null until then.
  CloseOnExit closer{*ws, ctx};

  auto frame = BuildLoginFrame(user, password);
  if (!frame) return core::Fail(frame.error());

  // Applied to the send and the read in turn: with the defaults, dialling, sending and reading may
  // take 10 + 15 + 15 = 40 seconds unless ctx ends sooner.
  const Duration limit = Timeout.count() ? Timeout : kDefaultTimeout;
  {
    core::ScopedContext sendCtx(ctx.WithTimeout(limit));
    if (auto st = ws->SendBinary(sendCtx, *frame); !st) return core::Wrap("send login", st.error());
  }
  platform::WsMessage reply;
  {
    core::ScopedContext readCtx(ctx.WithTimeout(limit));
    auto msg = ws->Read(readCtx);
    if (!msg) return core::Wrap("read login response", msg.error());
    reply = std::move(*msg);
  }
  if (!reply.Binary) return core::Failf("unexpected ws message type: %v", "MessageText");

  auto in = ParseIncomingFrame(reply.Data);
  if (!in) return core::Wrap("parse server frame", in.error());
  if (in->Action != kActionLogin) return core::Failf("unexpected action id from server: %d", in->Action);
  auto resp = ParseServerListBody(in->Body);
  if (!resp) return core::Wrap("parse server list", resp.error());

  // The server's own message is reported unless it is blank. Returning here leaves the list from
  // an earlier sign-in in place.
  if (resp->SessionID.empty()) {
    std::string why(core::Trim(resp->Msg, core::Spaces::Unicode));
    return core::Fail(why.empty() ? std::string("сервер отклонил вход") : why);
  }
  {
    // Locked only for the move, so ListServers never waits on the network.
    std::lock_guard l(mu_);
    lastServers_ = std::move(resp->Servers);
  }
  return Session{resp->SessionID, user};
}

core::Result<std::vector<Server>> WSClient::ListServers(const core::Context&, const std::string&) {
  std::lock_guard l(mu_);
  return lastServers_;
}

}  // namespace auth
