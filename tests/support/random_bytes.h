// Reproducible random content for large test files: a pack of many megabytes in a few
// milliseconds, the same for the same seed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace testing_support {

// Random bytes, eight at a time.
inline std::string FastRandom(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// s with n bytes from at replaced by random ones.
inline std::string Overwrite(std::string s, std::size_t at, std::size_t n, unsigned seed) {
  s.replace(at, n, FastRandom(n, seed));
  return s;
}

}  // namespace testing_support
