// SHA-256, computed incrementally.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::array<std::uint8_t, 32> Finish();
  // 64 lower-case hexadecimal characters.
  std::string FinishHex();

 private:
  // Impl is only declared here, so the destructor must be defined where it is complete. The
  // deleted copy operations leave the class without moves too.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
