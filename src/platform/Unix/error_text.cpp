#include "core/os.h"

namespace core::os {

// strerror's text, in the C library's own wording: no code page is involved.
std::string ErrorCodeText(const std::error_code& ec) { return ec.message(); }

}  // namespace core::os
