// The sign-in frame protocol, server side: what the test servers and the frame tests send and
// read. Written independently of the launcher's own codec so that tests compare two
// implementations. Needs no sockets, so it builds wherever the frame tests do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct FakeGameServer {
  std::int32_t Id = 0;
  std::string Ip;
  std::int32_t Port = 0;
  std::string Name;
  std::int8_t State = 1;  // 0 offline, 1 online, other values maintenance
};

struct LoginReplyBody {
  std::string Msg;
  std::string Vcode;
  std::vector<FakeGameServer> Servers;
  std::string SessionId;  // empty: the sign-in is refused
};

// "00 0a ff" → the three bytes; characters that are not hexadecimal digits are skipped.
std::string Unhex(std::string_view hex);

// The reply body: msg, vcode, count, the server records, the session id.
std::string EncodeLoginReply(const LoginReplyBody& body);
// A whole server frame: length, flag, then action id and body (zlib-compressed when compress).
std::string EncodeServerFrame(std::int32_t action, std::string_view body, bool compress = false);
// A frame with an arbitrary flag byte and payload (the payload as given, action id included).
std::string EncodeRawServerFrame(std::uint8_t flag, std::string_view payload);

struct LoginAttempt {
  std::string User;
  std::string Password;
};
// Reads a client's login frame (action 101, two string fields); nothing for anything else.
std::optional<LoginAttempt> DecodeLoginFrame(std::string_view frame);

}  // namespace testing_support
