// The digest as text, the same on every system.
#include "platform/sha256.h"

namespace platform {

std::string Sha256::FinishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  auto d = Finish();
  std::string s;
  s.reserve(64);
  for (auto b : d) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

}  // namespace platform
