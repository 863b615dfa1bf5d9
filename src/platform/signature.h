// Ed25519 signature verification (RFC 8032, the pure variant), for signed releases.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"

namespace platform {

// Succeeds only when sig is a valid signature of message under publicKey; otherwise the error
// "signature does not match". Refused as well: a key that is not the encoding of a curve point,
// a weak key or R (IsWeakEd25519Point), and a signature whose scalar half is not reduced (S at or
// above the group order), so that a signature has one form only.
core::Status VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::string_view message,
                           std::span<const std::uint8_t, 64> sig);

// Whether a point's encoding (a public key, or a signature's R) is one of a point of small order,
// or has its y at or above the field's prime. A key of small order verifies forged signatures
// (the all-zero key takes R the neutral point and S = 0 for any message); no key made by a
// signer is one, nor is any R that a signer makes.
bool IsWeakEd25519Point(std::span<const std::uint8_t, 32> point);

}  // namespace platform
