/*
 * Builds the login message and decodes the reply to it. On the way out, BuildLoginFrame encodes
 * both strings with WriteUtf and puts length and action id in front. On the way in,
 * ParseIncomingFrame checks the declared length, unpacks the payload and splits off the action id;
 * ParseServerListBody then decodes what follows. The Read helpers share one ByteReader, whose
 * position moves forward only, so fields must be read in exactly their wire order. Failures come
 * back as error results, not exceptions, and gain the field's name on the way up.
 */
#include "auth/frames.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/format.h"

namespace auth {

namespace {

// Shifting rather than copying memory gives the same order on every host: 0x0102 is appended as 01
// 02.
void PutU16(std::string& w, std::uint16_t v) {
  w.push_back(static_cast<char>(v >> 8));
  w.push_back(static_cast<char>(v & 0xFF));
}

void PutU32(std::string& w, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) w.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The caller guarantees at least four bytes. Going through unsigned char keeps a byte such as 0xFF
// from being sign-extended over its neighbours.
std::uint32_t GetU32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) | (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

core::Result<std::string_view> ByteReader::Read(std::size_t n) {
  // Must come before the end-of-data test: reading nothing succeeds even when the buffer is used
  // up.
  if (n == 0) return std::string_view{};
  if (Remaining() == 0) return core::Fail("EOF");
  if (Remaining() < n) return core::Fail("unexpected EOF");
  // A view into the caller's buffer, not a copy, so it is valid only as long as that buffer is.
  auto out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

core::Status WriteUtf(std::string& w, std::string_view text) {
  // Tested before anything is appended, because the cast below would wrap: 65,536 bytes would be
  // announced as 0.
  if (text.size() > std::numeric_limits<std::uint16_t>::max())
    return core::Failf("string too long for writeUTF: %d bytes", text.size());
  PutU16(w, static_cast<std::uint16_t>(text.size()));
  w.append(text);
  return core::Ok();
}

// The length is consumed before the text, so a failure in the text leaves the reader two bytes
// further on. If no byte follows a non-zero length, the error is "EOF", not "unexpected EOF".
core::Result<std::string> ReadUtf(ByteReader& r) {
  auto head = r.Read(2);
  if (!head) return core::Fail(head.error());
  std::size_t n = (std::size_t{static_cast<unsigned char>((*head)[0])} << 8) | static_cast<unsigned char>((*head)[1]);
  if (n == 0) return std::string{};
  auto text = r.Read(n);
  if (!text) return core::Fail(text.error());
  return std::string(*text);
}

core::Result<std::int32_t> ReadInt32(ByteReader& r) {
  auto b = r.Read(4);
  if (!b) return core::Fail(b.error());
  return static_cast<std::int32_t>(GetU32(*b));
}

core::Result<std::int8_t> ReadByte(ByteReader& r) {
  auto b = r.Read(1);
  if (!b) return core::Fail(b.error());
  return static_cast<std::int8_t>(static_cast<unsigned char>((*b)[0]));
}

core::Result<std::string> BuildLoginFrame(std::string_view user, std::string_view password) {
  std::string body;
  if (auto st = WriteUtf(body, user); !st) return core::Wrap("encode username", st.error());
  if (auto st = WriteUtf(body, password); !st) return core::Wrap("encode password", st.error());
  std::string frame;
  frame.reserve(8 + body.size());
  // The length leaves out its own four bytes: user "ab" and password "xyz" make a body of 4 + 5 =
  // 9 bytes, a length of 13 and a frame of 17 bytes.
  PutU32(frame, static_cast<std::uint32_t>(4 + body.size()));
  PutU32(frame, static_cast<std::uint32_t>(kActionLogin));
  frame.append(body);
  return frame;
}

// Each pass tops up the input if needed, enlarges the output and calls inflate once, until the
// stream ends or fails. Every return after inflateInit has to call inflateEnd, or zlib's internal
// state leaks.
core::Result<std::string> ZlibInflate(std::string_view data, std::size_t maxBytes) {
  // Go-style end-of-data wording: nothing at all is "EOF", a cut-off stream "unexpected EOF".
  if (data.empty()) return core::Fail("EOF");
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return core::Fail("zlib: cannot initialise inflater");
  std::string out;
  // One byte of room past the bound tells a stream that ends exactly at it from a longer one.
  const std::size_t room = maxBytes < std::numeric_limits<std::size_t>::max() ? maxBytes + 1 : maxBytes;
  std::size_t fedIn = 0;
  int rc = Z_OK;
  for (;;) {
    // A new slice is handed over only when the last one is used up; zs remembers its place in
    // between.
    if (zs.avail_in == 0 && fedIn < data.size()) {  // inflate takes at most uInt bytes at a time
      std::size_t slice = std::min<std::size_t>(data.size() - fedIn, std::numeric_limits<uInt>::max());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fedIn));
      zs.avail_in = static_cast<uInt>(slice);
      fedIn += slice;
    }
    // The room is full and the stream has not ended. Stopping here also keeps the growth below at
    // one byte or more.
    if (out.size() >= room) {
      inflateEnd(&zs);
      return core::Failf("zlib: inflated data exceeds %d bytes", maxBytes);
    }
    // Grow geometrically, never past the room; inflate takes at most uInt bytes at a time.
    std::size_t have = out.size();
    // While the output fills up, its size goes 16 KiB, 32 KiB, 64 KiB and so on.
    std::size_t grow = std::min({std::max<std::size_t>(have, 16 * 1024), room - have,
                                 std::size_t{std::numeric_limits<uInt>::max()}});
    // Inflate straight into the string's new room, without zero-filling it first.
    out.resize_and_overwrite(have + grow, [&](char* p, std::size_t) {
      zs.next_out = reinterpret_cast<Bytef*>(p + have);
      zs.avail_out = static_cast<uInt>(grow);
      rc = inflate(&zs, Z_NO_FLUSH);
      // Only bytes really produced count towards the size, so out.size() is the exact output so
      // far and the next pass appends right after it.
      return have + (grow - zs.avail_out);
    });
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Inflate had room to write but made no progress, and all input has been consumed: the stream
    // is cut off.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fedIn == data.size()) {
      inflateEnd(&zs);
      return core::Fail("unexpected EOF");
    }
    if (rc == Z_BUF_ERROR) continue;  // no progress possible with this much room; grow and retry
    std::string why = rc == Z_NEED_DICT ? "invalid dictionary" : rc == Z_MEM_ERROR ? "out of memory" : zs.msg ? zs.msg : "corrupt input";
    inflateEnd(&zs);
    return core::Fail("zlib: " + why);
  }
  inflateEnd(&zs);
  // A stream may end on the one extra byte: with maxBytes 10 the room is 11, so an 11-byte result
  // gets here and is refused, while 10 bytes pass.
  if (out.size() > maxBytes) return core::Failf("zlib: inflated data exceeds %d bytes", maxBytes);
  return out;
}

core::Result<IncomingFrame> ParseIncomingFrame(std::string_view msg) {
  // Four length bytes and the flag; this also keeps the reads of msg[0] to msg[4] in bounds.
  if (msg.size() < 5) return core::Failf("frame too short: %d bytes", msg.size());
  auto length = static_cast<std::int32_t>(GetU32(msg));
  if (length <= 0) return core::Failf("invalid frame len: %d", length);
  // 64-bit arithmetic: a length near 2^31 must not wrap.
  std::int64_t declared = std::int64_t{length} + 4;
  if (static_cast<std::int64_t>(msg.size()) < declared)
    return core::Failf("frame truncated: declared %d, have %d", declared, msg.size());
  unsigned char flag = static_cast<unsigned char>(msg[4]);
  // The length counts the flag byte, so a length of 6 leaves 5 stored bytes. The test for a
  // positive length keeps this subtraction from going below zero.
  std::string_view stored = msg.substr(5, static_cast<std::size_t>(length) - 1);
  std::string payload;
  if (flag == 1) {
    auto inflated = ZlibInflate(stored);
    if (!inflated) return core::Wrap("decompress payload", inflated.error());
    payload = std::move(*inflated);
  } else {
    payload.assign(stored);
  }
  // Can only be tested now, since the action id lies inside the data that may have been
  // compressed.
  if (payload.size() < 4) return core::Failf("payload too short for action id: %d", payload.size());
  IncomingFrame f;
  f.Action = static_cast<std::int32_t>(GetU32(payload));
  // In place, so a large inflated payload is not copied again.
  payload.erase(0, 4);
  f.Body = std::move(payload);
  return f;
}

std::string MapServerState(std::int8_t state) {
  switch (state) {
    case 0: return "offline";
    case 1: return "online";
    default: return "maintenance";
  }
}

// Any field that fails abandons the whole reply; a partial server list is not returned. Bytes
// after the session id are ignored.
core::Result<ServerListResponse> ParseServerListBody(std::string_view body) {
  ByteReader r(body);
  ServerListResponse out;
  auto msg = ReadUtf(r);
  if (!msg) return core::Wrap("read msg", msg.error());
  out.Msg = std::move(*msg);
  auto vcode = ReadUtf(r);
  if (!vcode) return core::Wrap("read vcode", vcode.error());
  out.VCode = std::move(*vcode);
  auto count = ReadInt32(r);
  if (!count) return core::Wrap("read server count", count.error());
  // Must precede the cast below, where a negative count would turn into a huge size.
  if (*count < 0 || *count > kMaxServerCount) return core::Failf("server count out of range: %d", *count);
  // A record takes at least 13 bytes, so a count the body cannot hold reserves no more than fits.
  out.Servers.reserve(std::min(static_cast<std::size_t>(*count), r.Remaining() / 13));
  for (std::int32_t i = 0; i < *count; ++i) {
    auto id = ReadInt32(r);
    if (!id) return core::Wrap(core::Sprintf("server[%d] id", i), id.error());
    auto ip = ReadUtf(r);
    if (!ip) return core::Wrap(core::Sprintf("server[%d] ip", i), ip.error());
    auto port = ReadInt32(r);
    if (!port) return core::Wrap(core::Sprintf("server[%d] port", i), port.error());
    auto name = ReadUtf(r);
    if (!name) return core::Wrap(core::Sprintf("server[%d] name", i), name.error());
    auto state = ReadByte(r);
    if (!state) return core::Wrap(core::Sprintf("server[%d] state", i), state.error());
    Server s;
    s.ID = std::to_string(*id);
    s.Name = std::move(*name);
    s.Host = *ip + ":" + std::to_string(*port);
    s.Status = MapServerState(*state);
    out.Servers.push_back(std::move(s));
  }
  // Found only by decoding every record first, since their strings vary in length.
  auto sid = ReadUtf(r);
  if (!sid) return core::Wrap("read sessionId", sid.error());
  out.SessionID = std::move(*sid);
  return out;
}

}  // namespace auth
