#include "secrets/secrets.h"

namespace secrets {

// Placeholder until the encrypted store lands: nothing is ever saved.
core::Status Save(const std::filesystem::path&, const std::string&, const std::string&) { return {}; }
core::Result<Credentials> Load(const std::filesystem::path&) { return Credentials{}; }
core::Status Clear(const std::filesystem::path&) { return {}; }

}  // namespace secrets
