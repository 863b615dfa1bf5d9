// Digests and manifest rows for the updater tests; needs neither a server nor a child process.
#pragma once

#include <cstdint>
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

inline updater::FileEntry Entry(std::string path, std::string_view content, std::string url = {}) {
  return updater::FileEntry{std::move(path), static_cast<std::int64_t>(content.size()), Sha(content), std::move(url)};
}

}  // namespace updater_test
