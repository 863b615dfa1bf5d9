// Digests and manifest rows for the updater tests; needs neither a server nor a child process.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "platform/sha256.h"
#include "updater/updater.h"

namespace updater_test {

inline std::string Sha(std::string_view data) {
  platform::Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

// n bytes that are the same for the same seed.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline updater::FileEntry Entry(std::string path, std::string_view content, std::string url = {}) {
  return updater::FileEntry{std::move(path), static_cast<std::int64_t>(content.size()), Sha(content), std::move(url)};
}

}  // namespace updater_test
