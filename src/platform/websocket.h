// A WebSocket client connection (ws:// and wss://) for the sign-in exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace platform {

struct WsMessage {
  bool Binary = true;
  std::string Data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one binary message; ctx bounds the send.
  virtual core::Status SendBinary(const core::Context& ctx, std::string_view data) = 0;
  // Reads one whole message; ctx bounds the wait. A message larger than the connection's limit,
  // a close by the peer and a cancelled or expired ctx are errors.
  virtual core::Result<WsMessage> Read(const core::Context& ctx) = 0;
  // Sends a close frame with the code and reason (best effort) and shuts the connection down.
  // ctx bounds the closing handshake as well: it waits for the peer's answer at most one second
  // and never past ctx's end; once ctx is done the frame is only written if the connection takes
  // it at once, and nothing is awaited.
  virtual void Close(const core::Context& ctx, std::uint16_t code, std::string_view reason) = 0;
};

struct WsDialOptions {
  std::size_t MaxMessageBytes = 65536;
  std::string ExtraCaFile;  // extra PEM certificate to trust (tests); empty for none
};

// Opens a connection; ctx bounds the whole handshake (TCP, TLS, upgrade). A proxy is taken from
// the environment the way the HTTP client takes it (https_proxy for wss, http_proxy for ws, else
// all_proxy; no_proxy names the hosts reached directly) and crossed with an HTTP CONNECT tunnel.
core::Result<std::unique_ptr<WebSocket>> DialWebSocket(const core::Context& ctx, std::string_view url,
                                                       const WsDialOptions& opts = {});

}  // namespace platform
