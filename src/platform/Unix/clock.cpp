/*
 * Breaks a time point into local calendar fields and the UTC offset.
 */
#include "core/os.h"

#include <time.h>

namespace core::os {

CivilTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, not towards zero: 0.25 s before 1970 gives second -1 and 750000000 ns, so Nanos
  // is never negative.
  auto secs = floor<seconds>(t);
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  CivilTime c;
  c.Year = tm.tm_year + 1900;
  c.Month = tm.tm_mon + 1;
  c.Day = tm.tm_mday;
  c.Hour = tm.tm_hour;
  c.Minute = tm.tm_min;
  c.Second = tm.tm_sec;
  c.Nanos = static_cast<int>(duration_cast<nanoseconds>(t - secs).count());
  c.OffsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

}  // namespace core::os
