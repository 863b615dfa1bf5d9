// The binary frame protocol of the authentication server: the login frame sent by the client,
// the frames the server answers with, and the body of the login reply.
//
// Wire rules: integers are big-endian; a string field is an unsigned 16-bit byte count followed by
// that many raw bytes. The client's frame is length (u32, counts action id + body), action id
// (u32), body. The server's frame is length (i32, counts flag + payload, at least 1), flag byte
// (1: payload is one zlib stream), payload = action id (i32) + body. One frame is one binary
// WebSocket message; bytes after the declared frame are ignored.
//
// Running out of data reads "EOF" when nothing at all was left and "unexpected EOF" when only
// part of a field was there; callers prefix the field's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "core/error.h"

namespace auth {

inline constexpr std::int32_t kActionLogin = 101;

// Consumes bytes from a buffer it does not own.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  ByteReader(std::string&&) = delete;  // would outlive the bytes it reads
  // Exactly n bytes: "EOF" when no byte is left, "unexpected EOF" when fewer than n are.
  // Nothing is consumed on failure.
  core::Result<std::string_view> Read(std::size_t n);
  std::size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Appends one string field to w; a text over 65,535 bytes fails and writes nothing.
core::Status WriteUtf(std::string& w, std::string_view text);
// Reads one string field; the bytes are taken as they are (no UTF-8 check).
core::Result<std::string> ReadUtf(ByteReader& r);
core::Result<std::int32_t> ReadInt32(ByteReader& r);
core::Result<std::int8_t> ReadByte(ByteReader& r);

// The whole login frame for one binary message.
core::Result<std::string> BuildLoginFrame(std::string_view user, std::string_view password);

struct IncomingFrame {
  std::int32_t Action = 0;
  std::string Body;  // the payload after the action id; may be empty
};
// Splits one message received from the server, inflating the payload when its flag is 1.
core::Result<IncomingFrame> ParseIncomingFrame(std::string_view msg);

// The largest payload ZlibInflate produces. A 64 KiB message (the client's limit) of deflate data
// inflates to at most about 66 MB, so this bound is never the one a real reply meets; it keeps
// direct callers (fuzzing, tools) from unbounded growth.
inline constexpr std::size_t kMaxInflatedBytes = std::size_t{128} << 20;

// Inflates one whole zlib stream (RFC 1950), checking its Adler-32 trailer; bytes after the
// stream's end are ignored. More than maxBytes of output is an error.
core::Result<std::string> ZlibInflate(std::string_view data, std::size_t maxBytes = kMaxInflatedBytes);

// The decoded body of the login reply; an empty SessionID means the sign-in was refused.
struct ServerListResponse {
  std::string Msg;
  std::string VCode;
  std::vector<Server> Servers;
  std::string SessionID;
};

inline constexpr std::int32_t kMaxServerCount = 10000;

core::Result<ServerListResponse> ParseServerListBody(std::string_view body);

// 0 → "offline", 1 → "online", anything else → "maintenance".
std::string MapServerState(std::int8_t state);

}  // namespace auth
