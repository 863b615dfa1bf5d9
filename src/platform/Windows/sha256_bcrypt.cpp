// SHA-256 through the system's CNG (BCrypt) provider.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace platform {

namespace {

// The algorithm provider is opened once per process and kept: opening it is the expensive part.
BCRYPT_ALG_HANDLE Provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE Hash = nullptr;
  Impl() { Begin(); }
  ~Impl() {
    if (Hash) ::BCryptDestroyHash(Hash);
  }
  void Begin() {
    // Without a hash object there is no digest to give; only a broken system fails here.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(Provider(), &Hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  constexpr std::size_t kChunk = 1u << 30;
  while (!data.empty()) {
    const std::size_t n = data.size() < kChunk ? data.size() : kChunk;
    ::BCryptHashData(impl_->Hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(n), 0);
    data.remove_prefix(n);
  }
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> out{};
  ::BCryptFinishHash(impl_->Hash, out.data(), static_cast<ULONG>(out.size()), 0);
  // A finished hash object cannot be used again: start a fresh one, as after construction.
  ::BCryptDestroyHash(impl_->Hash);
  impl_->Hash = nullptr;
  impl_->Begin();
  return out;
}

}  // namespace platform
