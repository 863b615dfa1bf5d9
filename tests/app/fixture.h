// Helpers shared by the controller tests: a release published on the loopback server, a
// configuration without the online services, and reading the states the page received.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/sha256.h"

namespace app_test {

inline std::string Sha(std::string_view s) {
  platform::Sha256 h;
  h.Update(s);
  return h.FinishHex();
}

// The manifest of a release of the given files (path, content), as the update server sends it.
inline std::string ManifestJSON(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files) {
  boost::json::array arr;
  for (const auto& [path, content] : files)
    arr.push_back(boost::json::object{{"path", path}, {"size", content.size()}, {"sha256", Sha(content)}});
  return boost::json::serialize(boost::json::object{{"version", version}, {"files", arr}});
}

// The defaults with the update server at updateURL, the offline sign-in and no feeds.
inline config::Config OfflineConfig(const std::string& updateURL) {
  config::Config cfg = config::Default();
  cfg.UpdateURL = updateURL;
  cfg.AuthURL.clear();  // the offline client
  cfg.NewsURL.clear();
  cfg.ServersURL.clear();
  return cfg;
}

// A text member of a pushed state; "" when it is left out.
inline std::string Str(const boost::json::object& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() ? "" : std::string(it->value().as_string());
}
inline bool Bool(const boost::json::object& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->value().as_bool();
}

}  // namespace app_test
