#include "platform/error_text.h"

namespace platform {

// strerror's text, in the C library's own wording: no code page is involved.
std::string ErrorCodeText(const std::error_code& ec) { return ec.message(); }

}  // namespace platform
