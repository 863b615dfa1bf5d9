// The flushes of a closed file and of a directory now live in core (core/fs.h). Kept so that the
// updater's calls build until they name core::SyncPath and core::SyncDirectory.
#pragma once

#include "core/fs.h"

namespace platform {

using core::SyncDirectory;
using core::SyncPath;

}  // namespace platform
