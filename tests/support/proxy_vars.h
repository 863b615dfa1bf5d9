// Sets the proxy variables of one test (every other one of them unset) and puts the previous
// values back afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

class ProxyEnv {
 public:
  explicit ProxyEnv(const std::map<std::string, std::string>& vars) {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                          "NO_PROXY"}) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      else saved_[n] = std::nullopt;
      Set(n, std::nullopt);
    }
    for (const auto& [n, v] : vars) Set(n, v);
  }
  ~ProxyEnv() {
    for (const auto& [n, v] : saved_) Set(n, v);
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
#endif
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support
