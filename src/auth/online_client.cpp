#include "auth/online_client.h"

#include <optional>

#include "auth/frames.h"
#include "core/format.h"
#include "core/url.h"
#include "platform/websocket.h"

namespace auth {

namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence that occupies exactly s; nothing for anything else.
std::optional<char32_t> decodeOne(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1) return b(0) < 0x80 ? std::optional<char32_t>(b(0)) : std::nullopt;
  if (s.size() < 2 || s.size() > 4) return std::nullopt;
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  static constexpr unsigned char kMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if ((b(0) & ~kMask[s.size()] & 0xFF) != kLead[s.size()]) return std::nullopt;
  char32_t c = b(0) & kMask[s.size()];
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  if (c < kMin[s.size()] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

std::size_t seqLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// White space as Unicode defines it, removed at both ends; bytes that are not valid UTF-8 stop
// the trimming like any other non-space character.
std::string trimUnicodeSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return {};
    std::size_t n = seqLen(static_cast<unsigned char>(s.front()));
    auto c = n && n <= s.size() ? decodeOne(s.substr(0, n)) : std::nullopt;
    if (!c || !isUnicodeSpace(*c)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto c = decodeOne(s.substr(start));
    if (!c || !isUnicodeSpace(*c)) break;
    s.remove_suffix(s.size() - start);
    if (s.empty()) return {};
  }
  return std::string(s);
}

// Closes the connection with 1000 on every way out of Login, within the caller's context: the
// closing handshake is part of the sign-in's time, not extra.
struct CloseOnExit {
  platform::WebSocket& ws;
  const core::Context& ctx;
  ~CloseOnExit() { ws.Close(ctx, 1000, ""); }
};

}  // namespace

core::Result<Session> WSClient::Login(const core::Context& ctx, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return core::Fail(ErrInvalidCredentials());
  if (AuthURL.empty()) return core::Fail("auth URL is not configured");

  platform::WsDialOptions opts;
  opts.maxMessageBytes = kMaxMessageBytes;
  opts.extraCaFile = ExtraCAFile;
  std::unique_ptr<platform::WebSocket> ws;
  {
    core::ScopedContext dialCtx(ctx.WithTimeout(DialTimeout.count() ? DialTimeout : kDefaultDialTimeout));
    auto dialed = platform::DialWebSocket(dialCtx, AuthURL, opts);
    if (!dialed) return core::Wrap(core::Sprintf("dial %s", core::RedactURL(AuthURL)), dialed.error());
    ws = std::move(*dialed);
  }
  CloseOnExit closer{*ws, ctx};

  auto frame = buildLoginFrame(user, password);
  if (!frame) return core::Fail(frame.error());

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
  if (!reply.binary) return core::Failf("unexpected ws message type: %v", "MessageText");

  auto in = parseIncomingFrame(reply.data);
  if (!in) return core::Wrap("parse server frame", in.error());
  if (in->action != actionLogin) return core::Failf("unexpected action id from server: %d", in->action);
  auto resp = parseServerListBody(in->body);
  if (!resp) return core::Wrap("parse server list", resp.error());

  if (resp->SessionID.empty()) {
    std::string why = trimUnicodeSpace(resp->Msg);
    return core::Fail(why.empty() ? std::string("сервер отклонил вход") : why);
  }
  {
    std::lock_guard l(mu);
    lastServers = std::move(resp->Servers);
  }
  return Session{resp->SessionID, user, 0, std::chrono::system_clock::now() + std::chrono::hours(2)};
}

core::Result<std::vector<Server>> WSClient::ListServers(const core::Context&, const std::string&) {
  std::lock_guard l(mu);
  return lastServers;
}

}  // namespace auth
