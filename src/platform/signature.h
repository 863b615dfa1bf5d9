// Ed25519 signature verification (RFC 8032, the pure variant), for signed releases.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"

namespace platform {

// Succeeds only when sig is a valid signature of message under publicKey; otherwise the error
// "signature does not match". Refused as well: a key that is not the encoding of a curve point,
// and a signature whose scalar half is not reduced (S at or above the group order), so that a
// signature has one form only.
core::Status VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::string_view message,
                           std::span<const std::uint8_t, 64> sig);

}  // namespace platform
