// Ed25519 verification through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <memory>

#include "platform/signature.h"

namespace platform {

core::Status VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::string_view message,
                           std::span<const std::uint8_t, 64> sig) {
  // OpenSSL takes keys and R of small order, and with them forgeries.
  if (IsWeakEd25519Point(publicKey) || IsWeakEd25519Point(sig.first<32>()))
    return core::Fail("signature does not match");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  if (!key) return core::Fail("not an Ed25519 public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return core::Fail("cannot start Ed25519 verification");
  // One-shot: Ed25519 hashes the message twice, so OpenSSL takes it whole rather than in pieces.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
    return core::Fail("signature does not match");
  return {};
}

}  // namespace platform
