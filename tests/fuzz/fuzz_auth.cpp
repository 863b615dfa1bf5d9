// libFuzzer target: a message from the authentication server goes through the frame layer and,
// when that accepts it, through the login reply decoder; the raw bytes also go straight to the
// decoder so that it sees bodies the frame layer would never hand it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto frame = auth::ParseIncomingFrame(in)) {
    if (auto reply = auth::ParseServerListBody(frame->Body)) {
      // Touch every decoded field so that a bad length shows up as a bad read here.
      std::size_t n = reply->Msg.size() + reply->VCode.size() + reply->SessionID.size();
      for (const auto& s : reply->Servers) n += s.ID.size() + s.Name.size() + s.Host.size() + s.Status.size();
      if (n == static_cast<std::size_t>(-1)) return 1;
    }
  }
  (void)auth::ParseServerListBody(in);
  return 0;
}
