#include "platform/system_version.h"

namespace platform {

// Any system the launcher builds for runs it.
bool SupportedSystem() { return true; }

}  // namespace platform
