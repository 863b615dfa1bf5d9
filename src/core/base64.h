// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

std::string Base64Encode(std::string_view bytes);
// Only the canonical form: no white space, padding to a multiple of four, no bits set in the
// padding. Anything else is refused, so that one value has exactly one spelling.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace core
