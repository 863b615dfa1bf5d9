// SHA-256 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace platform {

struct Sha256::Impl {
  EVP_MD_CTX* Ctx = nullptr;
  Impl() : Ctx(EVP_MD_CTX_new()) {
    // Only allocation can fail here; without a context there is no digest to give.
    if (!Ctx || EVP_DigestInit_ex(Ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Impl() { EVP_MD_CTX_free(Ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->Ctx, data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->Ctx, out.data(), &n);
  // Ready for another digest, so that a finished object is never left unusable.
  EVP_DigestInit_ex(impl_->Ctx, EVP_sha256(), nullptr);
  return out;
}

}  // namespace platform
