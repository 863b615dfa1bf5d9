// Test data for the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sha256.h"

namespace bench {

// Writes size bytes of varied content (a different sequence for each seed) and gives the digest.
inline std::string WriteData(const std::filesystem::path& p, std::uint64_t size, std::uint64_t seed) {
  std::filesystem::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  platform::Sha256 h;
  std::string buf(std::min<std::uint64_t>(size, 1 << 20), '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t done = 0; done < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&buf[i], &x, 8);
    }
    std::fwrite(buf.data(), 1, n, f);
    h.Update(std::string_view(buf.data(), n));
    done += n;
  }
  std::fclose(f);
  return h.FinishHex();
}

}  // namespace bench
