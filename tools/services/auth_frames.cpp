/*
 * Builds and reads the length-prefixed binary frames of the sign-in protocol, all integers
 * big-endian. A server frame passes through up to three layers: EncodeLoginReply makes the body,
 * EncodeServerFrame puts the action id before it and may compress both, and EncodeRawServerFrame
 * adds length and flag. DecodeLoginFrame goes the other way for a client's frame, which has no
 * flag byte.
 */
#include "services/auth_frames.h"

#include <zlib.h>

#include <stdexcept>

namespace testing_support {

namespace {

void Put16(std::string& w, std::uint16_t v) {
  w.push_back(static_cast<char>(v >> 8));
  w.push_back(static_cast<char>(v));
}

void Put32(std::string& w, std::uint32_t v) {
  w.push_back(static_cast<char>(v >> 24));
  w.push_back(static_cast<char>(v >> 16));
  w.push_back(static_cast<char>(v >> 8));
  w.push_back(static_cast<char>(v));
}

// The length takes two bytes, so "abc" becomes 00 03 61 62 63; a longer string throws instead of
// being cut.
void PutStr(std::string& w, std::string_view s) {
  if (s.size() > 0xFFFF) throw std::length_error("string field over 65535 bytes");
  Put16(w, static_cast<std::uint16_t>(s.size()));
  w.append(s);
}

// Reads four bytes without a bounds check, so the caller must have checked the size. The unsigned
// casts stop bytes from 0x80 up from sign-extending.
std::uint32_t Get32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

std::string Unhex(std::string_view hex) {
  std::string out;
  // The pending high digit, or -1. Separators do not reset it, and an unpaired last digit is
  // dropped.
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string EncodeLoginReply(const LoginReplyBody& body) {
  std::string w;
  PutStr(w, body.Msg);
  PutStr(w, body.Vcode);
  Put32(w, static_cast<std::uint32_t>(body.Servers.size()));
  for (const auto& s : body.Servers) {
    Put32(w, static_cast<std::uint32_t>(s.Id));
    PutStr(w, s.Ip);
    Put32(w, static_cast<std::uint32_t>(s.Port));
    PutStr(w, s.Name);
    w.push_back(static_cast<char>(s.State));
  }
  PutStr(w, body.SessionId);
  return w;
}

std::string EncodeRawServerFrame(std::uint8_t flag, std::string_view payload) {
  std::string f;
  // The length counts the flag but not its own four bytes: a 10-byte payload gives 11.
  Put32(f, static_cast<std::uint32_t>(1 + payload.size()));
  f.push_back(static_cast<char>(flag));
  f.append(payload);
  return f;
}

std::string EncodeServerFrame(std::int32_t action, std::string_view body, bool compress) {
  std::string payload;
  Put32(payload, static_cast<std::uint32_t>(action));
  payload.append(body);
  if (!compress) return EncodeRawServerFrame(0, payload);
  uLongf n = compressBound(payload.size());
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(payload.data()), payload.size(),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("compress2 failed");
  // compressBound gave only an upper limit; n now holds the real size.
  z.resize(n);
  return EncodeRawServerFrame(1, z);
}

std::optional<LoginAttempt> DecodeLoginFrame(std::string_view f) {
  // Exactly one whole frame is accepted.
  if (f.size() < 8 || Get32(f, 0) != f.size() - 4 || Get32(f, 4) != 101) return std::nullopt;
  std::size_t at = 8;
  auto field = [&](std::string& out) {
    // at never passes f.size(), so the subtraction cannot wrap.
    if (f.size() - at < 2) return false;
    std::size_t n = (std::size_t(static_cast<unsigned char>(f[at])) << 8) | static_cast<unsigned char>(f[at + 1]);
    at += 2;
    if (f.size() - at < n) return false;
    out.assign(f.substr(at, n));
    at += n;
    return true;
  };
  LoginAttempt a;
  if (!field(a.User) || !field(a.Password) || at != f.size()) return std::nullopt;
  return a;
}

}  // namespace testing_support
