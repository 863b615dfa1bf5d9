// How a Windows directory entry counts for ListDirectory, open to tests.
#pragma once

#include <windows.h>

#include "platform/dirlist.h"

namespace platform::win {

// attributes and reparseTag as FindFirstFileExW gives them (the tag is meaningful only with
// FILE_ATTRIBUTE_REPARSE_POINT). Only symbolic links and junctions (mount points) lead elsewhere
// and count as links; other reparse points are the file or folder itself with a filter driver's
// tag on it (OneDrive's placeholders, deduplicated or tiered files) and count as what they are.
EntryKind EntryKindOf(DWORD attributes, DWORD reparseTag);

}  // namespace platform::win
