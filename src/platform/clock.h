// Local time zone conversion (the C library's local time is not thread-safe everywhere).
#pragma once

#include <chrono>

namespace platform {

struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  int offsetSeconds = 0;  // east of UTC
};

// The moment in the machine's local time zone, with that zone's offset at that moment.
CivilTime ToLocal(std::chrono::system_clock::time_point t);

}  // namespace platform
