// The saved login and password: "launcher.credentials.bin", encrypted for the current OS user.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace secrets {

inline constexpr const char* kCredentialsFileName = "launcher.credentials.bin";

struct Credentials {
  std::string Login;
  std::string Password;
  bool Found = false;
};

core::Status Save(const std::filesystem::path& baseDir, const std::string& login, const std::string& password);
// A missing file: found false, no error. A file that cannot be decrypted or decoded is deleted.
core::Result<Credentials> Load(const std::filesystem::path& baseDir);
core::Status Clear(const std::filesystem::path& baseDir);

}  // namespace secrets
